/*
 * Checks how the model catalog is chosen between the text built into the program and a
 * catalog.json in the data directory. Most tests derive a stored file from the built-in text,
 * damage or change one thing, load it from a temporary directory and see which of the two wins.
 * Version and model count tell them apart: a derived file has two models, the built-in one
 * sixteen. The last test covers the process-wide cache behind the accessors, which has to be reset
 * before and after use.
 */
#include "catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using sx::test::TempDir;

// A catalog text derived from the built-in one, changed by `edit`.
std::string edited(std::uint64_t version, const std::function<void(nlohmann::ordered_json&)>& edit = {}) {
  // Going through the parser keeps the derived text in step with the built-in one, and the ordered
  // type preserves key order in the dump.
  auto j = nlohmann::ordered_json::parse(sx::builtin_catalog_text());
  j["version"] = version;
  auto& models = j["models"];
  models.erase(models.begin() + 2, models.end());  // two models: its own order shows
  std::swap(models[0], models[1]);
  // Runs last, so a case can override even the version, as the one with -1 does. Index 0 is by
  // then the model that was second in the built-in text.
  if (edit) edit(j);
  return j.dump();
}

// Binary mode keeps the bytes as given, which the later comparison of the file with its text
// relies on.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The version, counts and sample values are pinned, so a change to the built-in catalog has to be
// matched here and in the fallback checks below.
TEST(Catalog, BuiltIn) {
  auto c = sx::read_catalog_file(sx::builtin_catalog_text());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->version, 20261027u);
  ASSERT_EQ(c->models.size(), 16u);
  EXPECT_TRUE(sx::catalog_usable(*c));
  const auto& first = c->models.front();
  EXPECT_EQ(first.id, "qwen3.8-flash-next");
  EXPECT_EQ(first.org, "阿里 Qwen · unsloth");
  EXPECT_EQ(first.experts, 512u);
  EXPECT_EQ(first.size_gb.at("UD-Q4_K_XL"), 82.0);
  const auto& last = c->models.back();
  EXPECT_EQ(last.id, "gpt-oss-120b");
  EXPECT_EQ(last.active_b, 5.1);
  EXPECT_EQ(last.kv_layers, 0u);
  EXPECT_FALSE(last.vision);
  EXPECT_EQ(last.quants, (std::vector<std::string>{"Q4_K_M", "F16"}));
  // Keys absent from the built-in text take their defaults.
  const auto& devstral = c->models[13];
  EXPECT_EQ(devstral.id, "devstral-small-2-24b");
  EXPECT_EQ(devstral.experts, 0u);
  EXPECT_TRUE(devstral.size_gb.empty());
  std::size_t quants = 0;
  for (auto& m : c->models) quants += m.quants.size();
  EXPECT_EQ(quants, 73u);
}

// One bad field in one model rejects the whole stored file; nothing is merged or repaired. Unknown
// keys and trailing white space are accepted.
TEST(Catalog, StoredFileOnlyWhenStrictlyNewerAndUsable) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nothing: no file
    bool used;
  };
  using OJ = nlohmann::ordered_json;
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false},
      {"newer and valid", edited(20261028), true},
      {"equal version", edited(20261027), false},
      {"older version", edited(20260101), false},
      {"repo without a slash", edited(20261028, [](OJ& j) { j["models"][1]["repo"] = "noslash"; }), false},
      {"empty quants", edited(20261028, [](OJ& j) { j["models"][0]["quants"] = OJ::array(); }), false},
      {"layers 0", edited(20261028, [](OJ& j) { j["models"][0]["layers"] = 0; }), false},
      {"no models", edited(20261028, [](OJ& j) { j["models"] = OJ::array(); }), false},
      {"fractional layers", edited(20261028, [](OJ& j) { j["models"][0]["layers"] = 40.5; }), false},
      {"layers above 32 bits", edited(20261028, [](OJ& j) { j["models"][0]["layers"] = 4294967296ull; }), false},
      {"negative version", edited(20261028, [](OJ& j) { j["version"] = -1; }), false},
      {"string vision", edited(20261028, [](OJ& j) { j["models"][0]["vision"] = "true"; }), false},
      {"null release", edited(20261028, [](OJ& j) { j["models"][0]["release"] = nullptr; }), false},
      {"ctx_max missing", edited(20261028, [](OJ& j) { j["models"][0].erase("ctx_max"); }), false},
      {"duplicate key", [] {
         // A parsed object cannot hold a key twice, so the duplicate is spliced into the dumped
         // text. The 7 is the length of "name": with its quotes and colon, and the compact dump
         // has no spaces that would break the search.
         std::string t = edited(20261028);
         return t.replace(t.find("\"name\":"), 7, "\"id\":\"dup\",\"name\":");
       }(), false},
      {"duplicate size key", [] {
         std::string t = edited(20261028, [](OJ& j) { j["models"][0]["size_gb"] = {{"Q4_K_M", 1}}; });
         return t.replace(t.find("\"Q4_K_M\":1"), 10, "\"Q4_K_M\":1,\"Q4_K_M\":2");
       }(), false},
      {"trailing object", edited(20261028) + "{}", false},
      {"trailing space", edited(20261028) + " \n", true},
      {"not JSON", std::string("catalog"), false},
      {"unknown keys at both levels", edited(20261028, [](OJ& j) {
         j["extra"] = 1;
         j["models"][0]["extra"] = {1, 2};
       }), true},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    TempDir t;
    if (c.text) write(t / "catalog.json", *c.text);
    sx::CatalogFile got = sx::load_catalog(t.path());
    if (c.used) {
      EXPECT_EQ(got.version, 20261028u) << c.what;
      ASSERT_EQ(got.models.size(), 2u) << c.what;
      // The swapped order survives loading, which shows that the models come from the stored file
      // in its own order.
      EXPECT_EQ(got.models[0].id, "qwen3.8-27b") << c.what;
    } else {
      EXPECT_EQ(got.version, 20261027u) << c.what;
      EXPECT_EQ(got.models.size(), 16u) << c.what;
    }
    if (c.text) {
      std::ifstream in(t / "catalog.json", std::ios::binary);
      // A rejected file must stay on disk byte for byte, just like an accepted one.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.text) << c.what << ": file left alone";
    }
  }();
}

TEST(Catalog, DefaultsForMissingOptionalKeys) {
  TempDir t;
  write(t / "catalog.json", R"({"version": 20300000, "models": [
    {"id": "m", "name": "M", "org": "O", "repo": "o/m", "desc": "d", "tags": [],
     "params_b": 7, "layers": 32, "kv_heads": 8, "head_dim": 128, "ctx_max": 8192, "quants": ["Q4_K_M"]}]})");
  auto c = sx::load_catalog(t.path());
  // Stops here if the stored file was refused, since the checks below would otherwise look at a
  // built-in model.
  ASSERT_EQ(c.version, 20300000u);
  const auto& m = c.models.at(0);
  EXPECT_EQ(m.release, "");
  EXPECT_EQ(m.active_b, 0.0);
  EXPECT_EQ(m.kv_layers, 0u);
  EXPECT_EQ(m.experts, 0u);
  EXPECT_EQ(m.experts_used, 0u);
  EXPECT_FALSE(m.vision);
  EXPECT_TRUE(m.size_gb.empty());
  EXPECT_EQ(m.params_b, 7.0);
}

TEST(Catalog, AccessorsLoadOnceAndKeepAStoredCatalog) {
  TempDir t;
  // Has to be in place before the first accessor call, because that call looks up the data
  // directory and fills the cache.
  sx::test::ScopedEnv xdg("XDG_DATA_HOME", t.path().string());
  fs::create_directories(t / "Sarvenix");
  write(t / "Sarvenix" / "catalog.json", edited(20261030));
  // An earlier test in the same process may have filled the cache, which would hide the file just
  // written.
  sx::catalog_detail::reset_catalog_cache();
  std::vector<std::vector<sx::CatalogModel>> seen(4);
  {
    // Each thread writes its own slot, so the results need no lock. The inner block joins the
    // threads at its closing brace, before the slots are compared.
    std::vector<std::jthread> th;
    for (auto& s : seen) th.emplace_back([&s] { s = sx::catalog_models(); });
  }
  for (auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0].size(), 2u);
  EXPECT_EQ(sx::catalog_version(), 20261030u);
  // The file is read only while the cache is empty.
  fs::remove(t / "Sarvenix" / "catalog.json");
  EXPECT_EQ(sx::catalog_version(), 20261030u);
  // The directory does not exist, so this yields the built-in sixteen models, which the new
  // version number then marks as the replacement.
  auto newer = sx::load_catalog(t / "nowhere");
  newer.version = 20261031;
  sx::replace_catalog(newer);
  EXPECT_EQ(sx::catalog_version(), 20261031u);
  EXPECT_EQ(sx::catalog_models().size(), 16u);
  // Drops the replaced catalog so that later tests in the process do not see version 20261031.
  sx::catalog_detail::reset_catalog_cache();
}

}  // namespace
