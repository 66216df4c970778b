/*
 * Chooses the folder for LoRA files and lists its contents for the page. File system errors are
 * collected in error codes, so they lead to a shorter list and not to a failed call.
 */
#include "imagegen/lora_dir.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

fs::path lora_dir(const Settings& s) {
  std::error_code ec;
  if (auto root = comfy_models_root(s.comfy_dir); root && fs::is_directory(*root / "loras", ec))
    return *root / "loras";
  fs::path d = fs::path(s.models_dir) / "image" / "loras";
  // The result is ignored: the path is returned even if it could not be created.
  fs::create_directories(d, ec);
  return d;
}

nlohmann::ordered_json scan_lora_files(const fs::path& folder) {
  struct Entry {
    std::string key, name, file;
    std::uint64_t size;
  };
  std::vector<Entry> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string raw = it->path().filename().native();
      auto dot = raw.rfind('.');
      // Skips names without an extension and names like ".gguf"; "a.b.gguf" passes with the name
      // "a.b".
      if (dot == std::string::npos || dot == 0 || raw == "..") continue;
      std::string ext = to_lower_ascii(raw.substr(dot + 1));
      if (ext != "safetensors" && ext != "gguf" && ext != "ckpt" && ext != "pt") continue;
      std::error_code e2;
      if (!fs::is_regular_file(it->path(), e2)) continue;
      // A file whose size cannot be read stays in the list with size 0.
      auto size = fs::file_size(it->path(), e2);
      std::string name = utf8_lossy(raw.substr(0, dot));
      found.push_back({to_lower_unicode(name), name, utf8_lossy(raw), e2 ? 0 : size});
    }
  }
  // Being stable, the sort keeps equal names in directory order.
  std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  auto out = nlohmann::ordered_json::array();
  for (auto& e : found) out.push_back({{"name", e.name}, {"file", e.file}, {"size", e.size}});
  return out;
}

}  // namespace sx
