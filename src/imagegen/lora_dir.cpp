#include "imagegen/lora_dir.hpp"

#include <system_error>

#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

std::optional<fs::path> comfy_models_root(const std::string& comfy_dir) {
  std::string t = trim_unicode(comfy_dir);
  if (t.empty()) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(fs::path(t) / "models", ec)) return fs::path(t) / "models";
  if (fs::is_directory(fs::path(t), ec)) return fs::path(t);
  return std::nullopt;
}

fs::path lora_dir(const Settings& s) {
  std::error_code ec;
  if (auto root = comfy_models_root(s.comfy_dir); root && fs::is_directory(*root / "loras", ec))
    return *root / "loras";
  fs::path d = fs::path(s.models_dir) / "image" / "loras";
  fs::create_directories(d, ec);
  return d;
}

}  // namespace sx
