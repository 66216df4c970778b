/*
 * Reads the model catalog from strict JSON, chooses between the stored and the built-in version,
 * and keeps the chosen one in memory for the whole process. The first query loads it through
 * load_catalog; later queries share the cached copy under a read lock and hand out copies, so no
 * caller holds a reference into the cache. Replacing or resetting the catalog takes the same lock
 * exclusively. Any problem with the stored file leads back to the built-in catalog, which
 * therefore has to parse.
 */
#include "catalog/catalog.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>

#include "util/atomic_file.hpp"
#include "util/json_strict.hpp"
#include "util/paths.hpp"

namespace sx {
namespace {

namespace js = jstrict;
using js::Read;
using js::Value;

// Unlike the settings' maps, a catalog object may not repeat a key anywhere.
Read<std::map<std::string, double>> read_sizes(const Value& v) {
  if (!v.is_object()) return std::unexpected(js::invalid_type(v, "a map"));
  std::map<std::string, double> out;
  for (auto& m : v.members()) {
    auto d = js::read_f64(m.value);
    if (!d) return std::unexpected(std::move(d.error()).within(js::key_segment(m.key)));
    // emplace leaves an existing entry alone and reports it, which is how a repeated key is
    // caught; assigning with [] would silently keep the last value.
    if (!out.emplace(m.key, *d).second)
      return std::unexpected(js::ReadError{js::key_segment(m.key), "duplicate field"});
  }
  return out;
}

// Errors are gathered in `f` and looked at once, after all fields. Keys read with optional may be
// absent, as active_b is for dense models. A new field belongs here and in catalog_model_json.
Read<CatalogModel> read_model(const Value& v) {
  CatalogModel m;
  js::Fields f(v, "struct CatalogModel");
  f.required("id", m.id, js::read_string);
  f.required("name", m.name, js::read_string);
  f.required("org", m.org, js::read_string);
  f.required("repo", m.repo, js::read_string);
  f.optional("release", m.release, js::read_string);
  f.required("desc", m.desc, js::read_string);
  f.required("tags", m.tags, js::read_strings);
  f.required("params_b", m.params_b, js::read_f64);
  f.optional("active_b", m.active_b, js::read_f64);
  f.required("layers", m.layers, js::read_int<std::uint32_t>);
  f.optional("kv_layers", m.kv_layers, js::read_int<std::uint32_t>);
  f.required("kv_heads", m.kv_heads, js::read_int<std::uint32_t>);
  f.required("head_dim", m.head_dim, js::read_int<std::uint32_t>);
  f.optional("experts", m.experts, js::read_int<std::uint32_t>);
  f.optional("experts_used", m.experts_used, js::read_int<std::uint32_t>);
  f.required("ctx_max", m.ctx_max, js::read_int<std::uint32_t>);
  f.optional("vision", m.vision, js::read_bool);
  f.required("quants", m.quants, js::read_strings);
  f.optional("size_gb", m.size_gb, read_sizes);
  if (!f.ok()) return std::unexpected(f.error());
  return m;
}

Read<CatalogFile> read_catalog(const Value& v) {
  CatalogFile c;
  js::Fields f(v, "struct CatalogFile");
  f.required("version", c.version, js::read_int<std::uint64_t>);
  f.required("models", c.models, [](const Value& x) { return js::read_array(x, read_model); });
  if (!f.ok()) return std::unexpected(f.error());
  return c;
}

// Parsed once, on first use. There is nothing further to fall back on, so a built-in text that
// does not parse ends the program.
const CatalogFile& builtin_catalog() {
  static const CatalogFile c = [] {
    auto r = read_catalog_file(builtin_catalog_text());
    if (!r) {
      std::fputs("catalog.json 格式错误\n", stderr);
      std::abort();
    }
    return std::move(*r);
  }();
  return c;
}

// `mu` guards `file`; an empty `file` means that nothing has been loaded yet.
struct CatalogCache {
  std::shared_mutex mu;
  std::optional<CatalogFile> file;
};

CatalogCache& cache() {
  static CatalogCache c;
  return c;
}

// Runs `use` on the catalog in memory under the read lock, filling the cache
// first when it is empty. The file is read without any lock held; a catalog
// stored meanwhile by another first use or by the refresh wins.
template <class F>
auto with_catalog(F use) {
  CatalogCache& c = cache();
  {
    std::shared_lock lk(c.mu);
    if (c.file) return use(*c.file);
  }
  CatalogFile loaded = load_catalog();
  std::unique_lock lk(c.mu);
  // Checked again, because another thread may have filled or replaced the cache between the two
  // locks; its catalog must not be overwritten by this possibly older one.
  if (!c.file) c.file = std::move(loaded);
  return use(*c.file);
}

}  // namespace

std::expected<CatalogFile, std::string> read_catalog_file(std::string_view text) {
  return js::read_text(text, read_catalog);
}

// One bad model rejects the whole catalog, so a damaged download is not used in part.
bool catalog_usable(const CatalogFile& c) {
  if (c.models.empty()) return false;
  for (const auto& m : c.models)
    if (m.repo.find('/') == std::string::npos || m.quants.empty() || m.layers == 0) return false;
  return true;
}

CatalogFile load_catalog(const std::filesystem::path& dir) {
  const CatalogFile& builtin = builtin_catalog();
  auto bytes = read_file(dir / "catalog.json");
  if (!bytes) return builtin;
  auto stored = read_catalog_file(*bytes);
  // An equal version also keeps the built-in catalog. A stored file thus stops applying once the
  // program ships with the same or a higher version.
  if (!stored || !catalog_usable(*stored) || stored->version <= builtin.version) return builtin;
  return std::move(*stored);
}

CatalogFile load_catalog() { return load_catalog(data_dir()); }

std::vector<CatalogModel> catalog_models() {
  return with_catalog([](const CatalogFile& f) { return f.models; });
}

std::uint64_t catalog_version() {
  return with_catalog([](const CatalogFile& f) { return f.version; });
}

// Changes memory only and compares no versions; the caller decides whether `c` is newer and stores
// it on disk. Before the first load this also fills the cache, so the stored file is then not
// read.
void replace_catalog(CatalogFile c) {
  std::unique_lock lk(cache().mu);
  cache().file = std::move(c);
}

nlohmann::ordered_json catalog_model_json(const CatalogModel& m) {
  using OJ = nlohmann::ordered_json;
  // JSON has no infinity or NaN, so these become an explicit null.
  auto num = [](double v) -> OJ {
    if (!std::isfinite(v)) return nullptr;
    return v;
  };
  // Starts as an object, so a model without sizes yields {} and not null.
  OJ sizes = OJ::object();
  for (auto& [k, v] : m.size_gb) sizes[k] = num(v);
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  OJ j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["org"] = m.org;
  j["repo"] = m.repo;
  j["release"] = m.release;
  j["desc"] = m.desc;
  j["tags"] = m.tags;
  j["params_b"] = num(m.params_b);
  j["active_b"] = num(m.active_b);
  j["layers"] = m.layers;
  j["kv_layers"] = m.kv_layers;
  j["kv_heads"] = m.kv_heads;
  j["head_dim"] = m.head_dim;
  j["experts"] = m.experts;
  j["experts_used"] = m.experts_used;
  j["ctx_max"] = m.ctx_max;
  j["vision"] = m.vision;
  j["quants"] = m.quants;
  j["size_gb"] = std::move(sizes);
  return j;
}

}  // namespace sx

namespace sx::catalog_detail {
void reset_catalog_cache() {
  std::unique_lock lk(cache().mu);
  cache().file.reset();
}
}  // namespace sx::catalog_detail
