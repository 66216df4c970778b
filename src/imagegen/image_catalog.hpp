#pragma once
// The image model list with install state, missing parts and fit tiers.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "hardware/hardware.hpp"
#include "imagegen/model_table.hpp"

namespace sx {

struct MissingFile {
  std::string file;
  std::string dir;
  std::string label;
  std::uint64_t size = 0;
};

struct ImageQuantView {
  std::string quant;
  std::uint64_t bytes = 0;
  std::uint64_t need_bytes = 0;
  std::string tier;
  std::string tier_label;
  bool installed = false;
  bool has_main = false;
  std::vector<MissingFile> missing;
};

struct ImageModelView {
  const ImageModelSpec* model = nullptr;
  std::vector<ImageQuantView> quants;
  std::string rec_quant;
};

inline constexpr std::uint64_t kImageMargin = 2ULL << 30;
inline constexpr std::uint64_t kVideoMargin = 5ULL << 30;

// The fit tier of a footprint `total` whose main file is `main` bytes.
std::string image_tier(const Hardware& hw, const std::string& kind, std::uint64_t total, std::uint64_t main);
const char* image_tier_label(const std::string& tier);
// The recommended quantisation: the last "fast", else the last "ok", else the first.
std::string rec_quant(const std::vector<ImageQuantView>& views);

bool part_is_present(const Settings& s, const ImagePart& p);
ImageQuantView quant_view(const Settings& s, const Hardware& hw, const ImageModelSpec& m,
                          std::uint64_t parts_total, std::uint64_t missing_total, const ImageQuant& q);
// Tidies the folders first. Blocking.
std::vector<ImageModelView> scan_image_catalog(const Settings& s, const Hardware& hw);
nlohmann::ordered_json image_catalog_json(const std::vector<ImageModelView>& views);

}  // namespace sx
