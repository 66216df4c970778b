#pragma once
// The linked ComfyUI folder, read only: its models root and a cached index
// of the model files under its seven model folders.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sx {

// Lower-cased file name → the file's path (as text: a walk of thousands of
// files keeps plain strings).
using ComfyMap = std::unordered_map<std::string, std::string>;

// A diffusion file (under diffusion_models, unet or checkpoints) of the index
// and the model its name names (empty when none).
struct ComfyDiffusionFile {
  std::string name;
  std::filesystem::path path;
  std::string model_id;
};

// One walk of a models root; immutable once built, so every caller may hold
// it without a lock while the cache moves on.
struct ComfyIndexData {
  ComfyMap map;
  std::vector<ComfyDiffusionFile> diffusion;
};

// The models root of a linked ComfyUI folder: its "models" sub-folder when
// that is a folder, else the folder itself; nothing when it is gone.
std::optional<std::filesystem::path> comfy_models_root(const std::string& comfy_dir);
// The index of the root (rebuilt when older than the cache's life or built
// for another root); null when there is no models root.
std::shared_ptr<const ComfyIndexData> comfy_index(const std::string& comfy_dir);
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

// Walks `folder` into `map` down to three levels of sub-folders; the paths
// of the keys it adds go to `added` when given.
void scan_comfy_folder(const std::string& folder, int depth, ComfyMap& map,
                       std::vector<const std::string*>* added = nullptr);

// The clock and life of the cache; tests replace both.
struct ComfyCacheClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::seconds life{60};
};
void set_comfy_cache_clock(ComfyCacheClock c);

// True when `p` lies below `dir` (component by component, `dir` itself excluded).
bool path_is_below(const std::filesystem::path& p, const std::filesystem::path& dir);

}  // namespace sx
