#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sx {

// One chat model the program recommends, with the shape the fit needs.
struct CatalogModel {
  std::string id;
  std::string name;
  std::string org;
  std::string repo;
  std::string release;
  std::string desc;
  std::vector<std::string> tags;
  double params_b = 0;
  double active_b = 0;
  std::uint32_t layers = 0;
  std::uint32_t kv_layers = 0;
  std::uint32_t kv_heads = 0;
  std::uint32_t head_dim = 0;
  std::uint32_t experts = 0;
  std::uint32_t experts_used = 0;
  std::uint32_t ctx_max = 0;
  bool vision = false;
  std::vector<std::string> quants;
  std::map<std::string, double> size_gb;
  bool operator==(const CatalogModel&) const = default;
};

struct CatalogFile {
  std::uint64_t version = 0;
  std::vector<CatalogModel> models;
  bool operator==(const CatalogFile&) const = default;
};

// The JSON text of the catalog compiled into the program.
std::string_view builtin_catalog_text();

// Strict: a repeated key, a missing required key, a wrong kind of value or
// text after the object rejects the whole catalog. The error is never shown.
std::expected<CatalogFile, std::string> read_catalog_file(std::string_view text);
// Fit to replace the built-in catalog: models, each with an owner/name
// repository, a quantisation and layers.
bool catalog_usable(const CatalogFile& c);

// The catalog that should be in use: the stored catalog.json of `dir` when it
// is usable and newer than the built-in one, else the built-in one.
CatalogFile load_catalog(const std::filesystem::path& dir);
CatalogFile load_catalog();

// Copies of the catalog in memory, loaded on first use.
std::vector<CatalogModel> catalog_models();
std::uint64_t catalog_version();
// Puts a newer catalog in place of the one in memory.
void replace_catalog(CatalogFile c);

// A model as JSON, every key present, in field order.
nlohmann::ordered_json catalog_model_json(const CatalogModel& m);

}  // namespace sx

namespace sx::catalog_detail {
// Empties the catalog in memory, so the next use loads again (tests only).
void reset_catalog_cache();
}  // namespace sx::catalog_detail
