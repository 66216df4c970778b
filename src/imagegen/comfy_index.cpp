/*
 * Walks the model folders of a linked ComfyUI folder into one map from lower-cased file name to
 * path, and answers lookups from it. comfy_index builds the data under the cache's mutex, keeps it
 * for the clock's life and hands out shared pointers to const data, so a reader keeps its walk
 * even after the cache is emptied or rebuilt. The lookups by name, part and model go through it,
 * so none of them walks the disk while the data is fresh. Files of the three diffusion folders are
 * also listed with the model their name tells.
 */
#include "imagegen/comfy_index.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "imagegen/family.hpp"
#include "imagegen/model_table.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

// mu guards the other fields. A null data means that nothing is cached, whatever dir and time
// hold.
struct ComfyIndex {
  std::mutex mu;
  fs::path dir;
  std::chrono::steady_clock::time_point time;
  std::shared_ptr<const ComfyIndexData> data;
  ComfyCacheClock clock;
};

ComfyIndex& cache() {
  static ComfyIndex c;
  return c;
}

// The order ranks the folders: the map keeps the first path found for a name, so a file in
// diffusion_models hides one of the same name in checkpoints.
const char* const kComfyFolders[] = {"diffusion_models", "unet", "checkpoints", "text_encoders",
                                     "clip", "vae", "loras"};

// Further names a part may carry in a ComfyUI folder, by its lower-cased base name.
std::vector<std::string> part_aliases(const std::string& lower) {
  if (lower == "qwen_image-vae.safetensors") return {"qwen_image_vae.safetensors"};
  if (lower == "t5xxl_fp16.safetensors") return {"t5xxl_fp8_e4m3fn.safetensors"};
  // The aliases are tried in the order given. They may hold capitals, since find_in_comfy
  // lower-cases them before the lookup.
  if (lower == "umt5-xxl-encoder-q8_0.gguf")
    return {"umt5_xxl_fp16.safetensors", "umt5-xxl-encoder-Q6_K.gguf", "umt5-xxl-encoder-Q5_K_M.gguf"};
  if (lower == "qwen3-4b-q4_k_m.gguf" || lower == "qwen3-4b-instruct-2507-q4_k_m.gguf")
    return {"qwen_3_4b.safetensors"};
  return {};
}

}  // namespace

std::optional<fs::path> comfy_models_root(const std::string& comfy_dir) {
  std::string t = trim_unicode(comfy_dir);
  // A blank setting must stop here, or the test below would look for "models" in the working
  // directory.
  if (t.empty()) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(fs::path(t) / "models", ec)) return fs::path(t) / "models";
  if (fs::is_directory(fs::path(t), ec)) return fs::path(t);
  return std::nullopt;
}

namespace {

bool model_extension(const std::string& key) {
  return ends_with(key, ".gguf") || ends_with(key, ".safetensors") || ends_with(key, ".ckpt") || ends_with(key, ".pt");
}

// Full Unicode lower case, with a quick path for the usual ASCII names.
std::string lower_key(const char* name) {
  std::string out(name);
  for (char& c : out) {
    // One non-ASCII byte drops the partly lowered copy and lowers the original name as a whole.
    if (static_cast<unsigned char>(c) >= 0x80) return to_lower_unicode(name);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

void scan_comfy_folder(const std::string& folder, int depth, ComfyMap& map, std::vector<const std::string*>* added) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> subs;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    std::string p = folder + "/" + n;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems give no entry type, so those entries need a stat just as links do.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      // Links are followed; an entry whose metadata cannot be read is skipped.
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      // With loras at depth 0, loras/a/b/c is at depth 3: its files are read but its sub-folders
      // are not. The limit also ends a walk through links that form a loop.
      if (depth < 3) subs.push_back(std::move(p));
      continue;
    }
    std::string key = lower_key(n);
    if (!model_extension(key)) continue;
    auto [pos, inserted] = map.try_emplace(std::move(key), std::move(p));
    // The pointer stays good while the map grows, because a rehash of unordered_map does not move
    // its elements. A name already in the map is not reported.
    if (inserted && added) added->push_back(&pos->second);
  }
  ::closedir(d);
  // Sub-folders after the folder's own files, so no descriptor stays open
  // over the whole depth of the walk.
  for (const auto& sub : subs) scan_comfy_folder(sub, depth + 1, map, added);
}

std::shared_ptr<const ComfyIndexData> comfy_index(const std::string& comfy_dir) {
  auto root = comfy_models_root(comfy_dir);
  if (!root) return nullptr;
  auto& c = cache();
  // Held over the walk: concurrent callers wait for one build.
  std::lock_guard lk(c.mu);
  auto now = c.clock.now();
  // The limit is strict: with a life of 60 seconds, data 59 seconds old is reused and data 60
  // seconds old is rebuilt.
  if (c.data && c.dir == *root && now - c.time < c.clock.life) return c.data;
  auto data = std::make_shared<ComfyIndexData>();
  data->map.reserve(4096);
  std::vector<const std::string*> diffusion;
  for (const char* sub : kComfyFolders) {
    bool diff = std::string_view(sub) == "diffusion_models" || std::string_view(sub) == "unet" ||
                std::string_view(sub) == "checkpoints";
    scan_comfy_folder((*root / sub).string(), 0, data->map, diff ? &diffusion : nullptr);
  }
  // The family of each diffusion file is told once per walk, not per lookup.
  for (const std::string* p : diffusion) {
    std::string name = utf8_lossy(p->substr(p->rfind('/') + 1));
    const ImageModelSpec* m = image_family_id(name);
    data->diffusion.push_back({std::move(name), fs::path(*p), m ? m->id : std::string()});
  }
  c.dir = *root;
  // The clock is read again after the walk, so a slow walk does not use up the life of its own
  // result.
  c.time = c.clock.now();
  c.data = std::move(data);
  return c.data;
}

std::optional<fs::path> find_in_comfy(const std::string& comfy_dir, const std::vector<std::string>& names) {
  auto idx = comfy_index(comfy_dir);
  if (!idx) return std::nullopt;
  for (const auto& n : names)
    if (auto it = idx->map.find(to_lower_unicode(n)); it != idx->map.end()) return fs::path(it->second);
  return std::nullopt;
}

std::optional<fs::path> find_part_in_comfy(const std::string& comfy_dir, const std::string& part_file) {
  std::string base = base_name(part_file);
  std::vector<std::string> names{base};
  for (auto& a : part_aliases(to_lower_ascii(base))) names.push_back(a);
  return find_in_comfy(comfy_dir, names);
}

// Compares whole components without touching the disk: "/a/b/c" is below "/a/b", while "/a/bc" is
// not.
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
  auto idx = comfy_index(comfy_dir);
  if (!idx) return out;
  for (const auto& f : idx->diffusion) {
    if (f.model_id != model_id) continue;
    std::error_code ec;
    // A file that went away after the walk stays listed, with size 0.
    auto size = fs::file_size(f.path, ec);
    out.push_back({f.name, f.path, ec ? 0 : size});
  }
  // readdir promises no order, so sorting keeps the list the same from one walk to the next.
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
  c.data.reset();
  c.dir.clear();
}

void set_comfy_cache_clock(ComfyCacheClock clk) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  // Cached data is kept; its stored time is measured with the new clock at the next call.
  c.clock = std::move(clk);
}

}  // namespace sx
