// apis.json: the provider list, read record by record and written whole.
#include <nlohmann/json.hpp>

#include "apis/apis.hpp"
#include "util/atomic_file.hpp"
#include "util/json_strict.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

jstrict::Read<Provider> read_provider(const jstrict::Value& v) {
  Provider p;
  jstrict::Fields f(v, "struct Provider");
  f.required("id", p.id, jstrict::read_string);
  f.required("name", p.name, jstrict::read_string);
  f.required("base_url", p.base_url, jstrict::read_string);
  f.optional("key", p.key, jstrict::read_string);
  f.optional("models", p.models, jstrict::read_strings);
  f.optional("model", p.model, jstrict::read_string);
  if (!f.ok()) return std::unexpected(f.error());
  return p;
}

}  // namespace

ApiTimings& api_timings() {
  static ApiTimings t;
  return t;
}

fs::path apis_file() { return data_dir() / "apis.json"; }

ProviderFile read_providers_at(const fs::path& file) {
  ProviderFile out;
  std::error_code ec;
  // Only a regular file: a pipe in its place must not hang a command.
  if (!fs::exists(file, ec)) return out;
  out.present = true;
  out.clean = false;
  if (!fs::is_regular_file(file, ec)) return out;
  auto bytes = read_file(file);
  if (!bytes || !is_valid_utf8(*bytes)) return out;
  auto doc = jstrict::parse(*bytes);
  if (!doc || !doc->is_array()) return out;
  // One damaged record costs only itself, not every provider and key.
  out.clean = true;
  for (auto& item : doc->items()) {
    if (auto p = read_provider(item)) out.list.push_back(std::move(*p));
    else out.clean = false;
  }
  return out;
}

std::vector<Provider> load_providers() { return read_providers_at(apis_file()).list; }

nlohmann::ordered_json provider_json(const Provider& p) {
  nlohmann::ordered_json j;
  j["id"] = p.id;
  j["name"] = p.name;
  j["base_url"] = p.base_url;
  j["key"] = p.key;
  j["models"] = p.models;
  j["model"] = p.model;
  return j;
}

std::string providers_text(const std::vector<Provider>& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (auto& p : list) arr.push_back(provider_json(p));
  return jstrict::dump_pretty(arr);
}

std::expected<std::vector<Provider>, std::string> providers_from_json(const nlohmann::json& j) {
  return jstrict::read_json(j, [](const jstrict::Value& v) { return jstrict::read_array(v, read_provider); });
}

std::expected<void, std::string> save_providers(const std::vector<Provider>& list) {
  fs::path file = apis_file();
  ProviderFile cur = read_providers_at(file);
  if (cur.present && !cur.clean) {
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) {
      auto bytes = read_file(file);
      if (!bytes) return std::unexpected("保存失败：" + bytes.error());
      auto kept = write_file_atomic(file.parent_path() / "apis.broken.json", *bytes, {.mode = 0600});
      if (!kept) return std::unexpected("保存失败：" + kept.error());
    }
  }
  // Created owner-only from the first byte: the temporary file is opened
  // with that mode, so the key is never readable by others, not even briefly.
  auto r = write_file_atomic(file, providers_text(list), {.mode = 0600, .sync = true, .sync_dir = true});
  if (!r) return std::unexpected("保存失败：" + r.error());
  return {};
}

}  // namespace sx
