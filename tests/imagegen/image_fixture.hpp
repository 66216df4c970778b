#pragma once
// Sparse model files (a real GGUF or safetensors head, then a hole up to the
// size asked for), a models folder, a ComfyUI tree and a machine for tiers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/settings.hpp"
#include "hardware/hardware.hpp"
#include "hardware/hardware_info.hpp"
#include "imagegen/comfy_index.hpp"
#include "support/gguf_writer.hpp"
#include "support/test_app.hpp"

namespace sx::test {

inline constexpr std::uint64_t GiB = 1ULL << 30;

// A GGUF head with the diffusion architecture named, `size` bytes in all.
inline void sparse_gguf(const std::filesystem::path& p, std::uint64_t size, const std::string& arch = "flux") {
  std::filesystem::create_directories(p.parent_path());
  GgufWriter().str("general.architecture", arch).write(p);
  std::filesystem::resize_file(p, std::max<std::uint64_t>(size, 64));
}

// A safetensors head (length, then the JSON header), `size` bytes in all.
inline void sparse_safetensors(const std::filesystem::path& p, std::uint64_t size) {
  std::filesystem::create_directories(p.parent_path());
  std::string json = R"({"__metadata__":{}})";
  std::string out = le64(json.size()) + json;
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(out.data(), std::streamsize(out.size()));
  std::filesystem::resize_file(p, std::max<std::uint64_t>(size, out.size() + 1));
}

// A model file of either kind, by its name.
inline void sparse_model(const std::filesystem::path& p, std::uint64_t size) {
  if (p.extension() == ".safetensors") sparse_safetensors(p, size);
  else sparse_gguf(p, size);
}

inline void touch(const std::filesystem::path& p, const std::string& body = "x") {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << body;
}

// A machine with a manually declared GPU (0 = none) and RAM.
inline Hardware machine(double vram_gb, std::uint64_t ram_gib) {
  Hardware hw;
  hw.memory.total_bytes = ram_gib * GiB;
  if (vram_gb > 0) apply_gpu_override(hw, GpuOverride{"nvidia", "RTX 测试卡", vram_gb});
  return hw;
}

// A temporary models folder and data folder; the ComfyUI cache starts empty.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_comfy_index();
    set_comfy_cache_clock({});
    s = settings_default();
    s.models_dir = (dir / "models").string();
    s.comfy_dir = "";
  }
  void TearDown() override {
    forget_comfy_index();
    set_comfy_cache_clock({});
  }
  std::filesystem::path models() const { return dir / "models"; }
  std::filesystem::path img(const std::string& rest) const { return dir / "models" / "image" / rest; }

  TempDir dir;
  ScopedEnv xdg{"XDG_DATA_HOME", (dir / "xdg").string()};
  Settings s;
};

}  // namespace sx::test
