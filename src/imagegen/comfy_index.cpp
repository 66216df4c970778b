#include "imagegen/comfy_index.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "imagegen/family.hpp"
#include "imagegen/model_table.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

struct ComfyIndex {
  std::mutex mu;
  bool filled = false;
  fs::path dir;
  std::chrono::steady_clock::time_point time;
  ComfyMap map;
  ComfyCacheClock clock;
};

ComfyIndex& cache() {
  static ComfyIndex c;
  return c;
}

const char* const kComfyFolders[] = {"diffusion_models", "unet", "checkpoints", "text_encoders",
                                     "clip", "vae", "loras"};

// Further names a part may carry in a ComfyUI folder, by its lower-cased base name.
std::vector<std::string> part_aliases(const std::string& lower) {
  if (lower == "qwen_image-vae.safetensors") return {"qwen_image_vae.safetensors"};
  if (lower == "t5xxl_fp16.safetensors") return {"t5xxl_fp8_e4m3fn.safetensors"};
  if (lower == "umt5-xxl-encoder-q8_0.gguf")
    return {"umt5_xxl_fp16.safetensors", "umt5-xxl-encoder-Q6_K.gguf", "umt5-xxl-encoder-Q5_K_M.gguf"};
  if (lower == "qwen3-4b-q4_k_m.gguf" || lower == "qwen3-4b-instruct-2507-q4_k_m.gguf")
    return {"qwen_3_4b.safetensors"};
  return {};
}

}  // namespace

std::optional<fs::path> comfy_models_root(const std::string& comfy_dir) {
  std::string t = trim_unicode(comfy_dir);
  if (t.empty()) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(fs::path(t) / "models", ec)) return fs::path(t) / "models";
  if (fs::is_directory(fs::path(t), ec)) return fs::path(t);
  return std::nullopt;
}

void scan_comfy_folder(const fs::path& folder, int depth, ComfyMap& map) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    auto st = fs::status(p, ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      if (depth < 3) scan_comfy_folder(p, depth + 1, map);
      continue;
    }
    std::string key = to_lower_unicode(p.filename().native());
    if (!ends_with(key, ".gguf") && !ends_with(key, ".safetensors") && !ends_with(key, ".ckpt") &&
        !ends_with(key, ".pt"))
      continue;
    map.try_emplace(std::move(key), p);
  }
}

std::optional<ComfyMap> comfy_index(const std::string& comfy_dir) {
  auto root = comfy_models_root(comfy_dir);
  if (!root) return std::nullopt;
  auto& c = cache();
  // Held over the walk: concurrent callers wait for one build.
  std::lock_guard lk(c.mu);
  auto now = c.clock.now();
  if (c.filled && c.dir == *root && now - c.time < c.clock.life) return c.map;
  ComfyMap map;
  for (const char* sub : kComfyFolders) scan_comfy_folder(*root / sub, 0, map);
  c.filled = true;
  c.dir = *root;
  c.time = c.clock.now();
  c.map = std::move(map);
  return c.map;
}

std::optional<fs::path> find_in_comfy(const std::string& comfy_dir, const std::vector<std::string>& names) {
  auto idx = comfy_index(comfy_dir);
  if (!idx) return std::nullopt;
  for (const auto& n : names)
    if (auto it = idx->find(to_lower_unicode(n)); it != idx->end()) return it->second;
  return std::nullopt;
}

std::optional<fs::path> find_part_in_comfy(const std::string& comfy_dir, const std::string& part_file) {
  std::string base = base_name(part_file);
  std::vector<std::string> names{base};
  for (auto& a : part_aliases(to_lower_ascii(base))) names.push_back(a);
  return find_in_comfy(comfy_dir, names);
}

bool path_is_below(const fs::path& p, const fs::path& dir) {
  auto pi = p.begin();
  for (auto di = dir.begin(); di != dir.end(); ++di, ++pi) {
    if (di->empty() && std::next(di) == dir.end()) break;  // a trailing "/"
    if (pi == p.end() || *pi != *di) return false;
  }
  return pi != p.end();
}

std::vector<ComfyModelFile> comfy_model_files(const std::string& comfy_dir, const std::string& model_id) {
  std::vector<ComfyModelFile> out;
  auto root = comfy_models_root(comfy_dir);
  if (!root) return out;
  auto idx = comfy_index(comfy_dir);
  if (!idx) return out;
  const fs::path dirs[] = {*root / "diffusion_models", *root / "unet", *root / "checkpoints"};
  for (const auto& [key, path] : *idx) {
    if (std::none_of(std::begin(dirs), std::end(dirs), [&](const fs::path& d) { return path_is_below(path, d); }))
      continue;
    std::string name = utf8_lossy(path.filename().native());
    const ImageModelSpec* m = image_family_id(name);
    if (!m || m->id != model_id) continue;
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    out.push_back({name, path, ec ? 0 : size});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.path != b.path) return a.path.native() < b.path.native();
    return a.size < b.size;
  });
  return out;
}

void forget_comfy_index() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  c.filled = false;
  c.map.clear();
  c.dir.clear();
}

void set_comfy_cache_clock(ComfyCacheClock clk) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  c.clock = std::move(clk);
}

}  // namespace sx
