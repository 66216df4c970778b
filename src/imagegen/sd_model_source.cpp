#include "imagegen/sd_model_source.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

std::string base_name(const std::string& file) {
  auto slash = file.rfind('/');
  std::string b = slash == std::string::npos ? file : file.substr(slash + 1);
  return b.empty() ? file : b;
}

}  // namespace

// The built-in model table is not part of this module yet: until it joins,
// no model is found and files resolve to the program's own folders.
ImageModelSource default_image_model_source() {
  ImageModelSource src;
  src.find_model = [](const std::string&) -> std::optional<SdLaunchModel> { return std::nullopt; };
  src.find_quant = [](const Settings&, const SdLaunchModel&, const std::string&) -> std::optional<SdLaunchQuant> {
    return std::nullopt;
  };
  src.model_file = [](const Settings& s, const std::string& id, const std::string& file) {
    return fs::path(s.models_dir) / "image" / id / base_name(file);
  };
  src.high_noise_file = [](const Settings& s, const std::string& id,
                           const std::string& file) -> std::optional<fs::path> {
    if (file.empty()) return std::nullopt;
    return fs::path(s.models_dir) / "image" / id / base_name(file);
  };
  src.part_file = [](const Settings& s, const std::string& file) {
    return fs::path(s.models_dir) / "image" / "common" / base_name(file);
  };
  return src;
}

}  // namespace sx
