#pragma once
// The linked ComfyUI folder, read only: its models root and a cached index
// of the model files under its seven model folders.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sx {

using ComfyMap = std::map<std::string, std::filesystem::path>;  // lower-cased name → path

// The models root of a linked ComfyUI folder: its "models" sub-folder when
// that is a folder, else the folder itself; nothing when it is gone.
std::optional<std::filesystem::path> comfy_models_root(const std::string& comfy_dir);
// A copy of the index of the root (rebuilt when older than the cache's life
// or built for another root); nothing when there is no models root.
std::optional<ComfyMap> comfy_index(const std::string& comfy_dir);
// The path of the first of `names` the index holds (full Unicode lower case).
std::optional<std::filesystem::path> find_in_comfy(const std::string& comfy_dir,
                                                   const std::vector<std::string>& names);
// A part file's copy in ComfyUI, under its own base name or a known alias.
std::optional<std::filesystem::path> find_part_in_comfy(const std::string& comfy_dir,
                                                        const std::string& part_file);
struct ComfyModelFile {
  std::string name;
  std::filesystem::path path;
  std::uint64_t size = 0;
};
// The ComfyUI diffusion files whose names identify the model, sorted.
std::vector<ComfyModelFile> comfy_model_files(const std::string& comfy_dir, const std::string& model_id);
// Empties the cached index.
void forget_comfy_index();

// Walks `folder` into `map` down to three levels of sub-folders.
void scan_comfy_folder(const std::filesystem::path& folder, int depth, ComfyMap& map);

// The clock and life of the cache; tests replace both.
struct ComfyCacheClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::seconds life{60};
};
void set_comfy_cache_clock(ComfyCacheClock c);

// True when `p` lies below `dir` (component by component, `dir` itself excluded).
bool path_is_below(const std::filesystem::path& p, const std::filesystem::path& dir);

}  // namespace sx
