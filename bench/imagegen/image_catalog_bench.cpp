// The image model catalog over a ComfyUI folder of 20,000 files: once with
// the folder index built afresh (cold index) and once from the cached index
// (warm), beside `find <root> -maxdepth 4 -type f` on the same tree. The
// tree lives in a temporary folder that is removed at the end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "best_of.hpp"
#include "imagegen/comfy_index.hpp"
#include "imagegen/image_catalog.hpp"
#include "support/gguf_writer.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 20000;
const char* const kFolders[] = {"diffusion_models", "unet", "checkpoints", "text_encoders", "clip", "vae", "loras"};
const char* const kExts[] = {".safetensors", ".gguf", ".ckpt", ".pt", ".json"};

void model_file(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  sx::test::GgufWriter().str("general.architecture", "flux").write(p);
  fs::resize_file(p, size);
}

// Files spread over the seven folders at depths 1 to 3 below them (so the
// same files lie within `find -maxdepth 4` of the models root), a few named
// like real model and part files.
void build_tree(const fs::path& root) {
  for (int i = 0; i < kFiles; ++i) {
    const char* folder = kFolders[i % 7];
    fs::path d = root / folder;
    if (i % 3 >= 1) d /= "set" + std::to_string(i % 40);
    if (i % 3 == 2) d /= "v" + std::to_string(i % 5);
    fs::create_directories(d);
    std::ofstream(d / ("file_" + std::to_string(i) + kExts[i % 5]));
  }
  model_file(root / "unet/flux1-schnell-q4_k.gguf", 2 << 20);
  model_file(root / "diffusion_models/z_image_turbo-Q8_0.gguf", 2 << 20);
  model_file(root / "diffusion_models/my_qwen_image_tune.gguf", 2 << 20);
  model_file(root / "text_encoders/qwen_3_4b.safetensors", 2 << 20);
  model_file(root / "vae/ae.safetensors", 2 << 20);
  model_file(root / "clip/umt5-xxl-encoder-Q8_0.gguf", 2 << 20);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/sx-imgbench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path base = tmpl;
  fs::path root = base / "ComfyUI" / "models";
  build_tree(root);
  sx::Settings s;
  s.models_dir = (base / "models").string();
  s.comfy_dir = (base / "ComfyUI").string();
  sx::Hardware hw;
  hw.memory.total_bytes = 32ULL << 30;
  hw.gpus.push_back(sx::GpuInfo{"bench", "nvidia", 12ULL << 30});
  hw.primary_gpu = 0;

  std::size_t quants = 0;
  double cold = sx::bench::best_of(5, [&] {
    sx::forget_comfy_index();
    auto v = sx::scan_image_catalog(s, hw);
    quants = 0;
    for (auto& m : v) quants += m.quants.size();
    return v.size() == 13;
  });
  double walk = sx::bench::best_of(5, [&] {
    sx::forget_comfy_index();
    return sx::comfy_index(s.comfy_dir) != nullptr;
  });
  double warm = sx::bench::best_of(20, [&] { return sx::scan_image_catalog(s, hw).size() == 13; });
  std::string cmd = "find '" + root.string() + "' -maxdepth 4 -type f > /dev/null";
  double find = sx::bench::best_of(5, [&] { return std::system(cmd.c_str()) == 0; });
  auto idx = sx::comfy_index(s.comfy_dir);

  std::printf("image_catalog over a ComfyUI folder of %d files (%zu indexed, %zu quantisations listed)\n", kFiles + 6,
              idx ? idx->map.size() : 0, quants);
  std::printf("  cold index (walk + catalog): %8.2f ms\n", cold * 1000);
  std::printf("    of which the folder walk:  %8.2f ms\n", walk * 1000);
  std::printf("  warm cache (catalog only):   %8.2f ms   (target < 5 ms)\n", warm * 1000);
  std::printf("  find -maxdepth 4 -type f:    %8.2f ms   cold / find = %.2f (target <= 1.5)\n", find * 1000,
              cold / find);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
