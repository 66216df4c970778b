#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/settings.hpp"
#include "catalog/catalog.hpp"
#include "fit/fit.hpp"
#include "gguf/gguf.hpp"
#include "hardware/hardware.hpp"

namespace sx {

// One model file of the library, evaluated for this machine.
struct LocalModel {
  std::string path;
  std::string name;
  GgufInfo info;
  Plan plan;
  std::uint32_t best_ctx = 0;
  std::optional<std::string> mmproj;
  bool imported = false;
};

struct ScanEntry {
  std::filesystem::path path;
  bool imported = false;
};

// The model files of the models folder (three folder levels, not the image
// folder), then the imported files that still exist. Never fails.
std::vector<ScanEntry> scan_models_dir(const Settings& s);
// The catalog model whose folder holds `path`.
std::optional<CatalogModel> catalog_match(const std::filesystem::path& path);
// The fit's view of a model file, from its header and catalog entry.
FitInput local_fit_input(const GgufInfo& info, const std::optional<CatalogModel>& cat);
// Reads the header, matches the catalog, picks the best context and pairs the
// projector. Fails only when the header cannot be read.
std::expected<LocalModel, std::string> evaluate_model_file(const Hardware& hw,
                                                           const std::filesystem::path& path,
                                                           bool imported);
std::optional<std::string> find_installed_path(const std::filesystem::path& models_dir,
                                               const std::string& repo);
std::optional<std::string> repo_from_model_folder(const std::filesystem::path& path);

// The library: every scanned file evaluated (those that fail left out), in
// scan order, speeds corrected by the measured ones. Blocking; the headers
// are read by up to `threads` threads at once.
std::vector<LocalModel> list_local_models(const Hardware& hw, const Settings& s,
                                          unsigned threads = 0);

// est_tps corrected by the speed records (the model's own when `path` is
// given), capped at 400.
double calibrated_tps(double est_tps, std::optional<std::string_view> path);

nlohmann::ordered_json local_model_json(const LocalModel& m);

// "fast" 3, "ok" 2, "slow" 1, anything else 0.
int tier_rank(const std::string& tier);

}  // namespace sx
