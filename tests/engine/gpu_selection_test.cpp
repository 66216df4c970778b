// Choosing the engine's devices for the fit.
#include <gtest/gtest.h>

#include "engine/gpu_selection.hpp"
#include "hardware/hardware.hpp"

namespace sx {
namespace {

Hardware two_gpus() {
  Hardware hw;
  hw.backend = "cuda";
  hw.gpus.resize(2);
  hw.gpus[0].name = "NVIDIA GeForce RTX 3060";
  hw.gpus[0].vram_bytes = 12ull << 30;
  hw.gpus[1].name = "NVIDIA GeForce RTX 4090";
  hw.gpus[1].vram_bytes = 24ull << 30;
  hw.primary_gpu = 0;
  return hw;
}

// Replaces the shared device list under its mutex. A nullopt means that no list is held at all,
// which is not the same as an empty list.
void set_devices(std::optional<std::vector<EngineDevice>> d) {
  std::lock_guard lk(engine_device_cache().mu);
  engine_device_cache().devices = std::move(d);
}

TEST(GpuSelection, ChosenDevicesBecomeOneGpu) {
  set_devices(std::vector<EngineDevice>{{"CUDA0", "NVIDIA GeForce RTX 4090", 24576},
                                        {"CUDA1", "NVIDIA GeForce RTX 3060", 12288}});
  auto hw = two_gpus();
  // An empty id list takes both devices: 24576 + 12288 = 36864 MiB, credited to the 4090, whose
  // name matches gpus[1].
  apply_gpu_selection(hw, {});
  EXPECT_EQ(hw.primary_gpu, 1u);
  EXPECT_EQ(hw.gpus[1].vram_bytes, 36864ull * 1048576);

  hw = two_gpus();
  hw.primary_gpu = 1;
  // Naming CUDA1 leaves 12288 MiB, and the primary index moves from 1 to the 3060 at index 0.
  apply_gpu_selection(hw, {"CUDA1"});
  EXPECT_EQ(hw.primary_gpu, 0u);
  EXPECT_EQ(hw.gpus[0].vram_bytes, 12288ull * 1048576);

  // No GPU name matches: the one that was primary gets the memory.
  set_devices(std::vector<EngineDevice>{{"Vulkan0", "Some Other Card", 1000}, {"Vulkan1", "x", 24}});
  hw = two_gpus();
  apply_gpu_selection(hw, {});
  EXPECT_EQ(hw.primary_gpu, 0u);
  EXPECT_EQ(hw.gpus[0].vram_bytes, 1024ull * 1048576);
}

// The record must stay as it was without a device list, with a list of one device, on metal, for
// an id that no device has, and when the reported memory adds up to zero.
TEST(GpuSelection, LeavesTheRecordAlone) {
  struct Case {
    std::optional<std::vector<EngineDevice>> devices;
    std::string backend;
    std::vector<std::string> ids;
  } cases[] = {
      {std::nullopt, "cuda", {}},
      {std::vector<EngineDevice>{{"CUDA0", "NVIDIA GeForce RTX 4090", 24576}}, "cuda", {}},
      {std::vector<EngineDevice>{{"MTL0", "Apple M2", 1}, {"MTL1", "Apple M2", 1}}, "metal", {}},
      {std::vector<EngineDevice>{{"CUDA0", "a", 1}, {"CUDA1", "b", 1}}, "cuda", {"CUDA7"}},
      {std::vector<EngineDevice>{{"CUDA0", "a", 0}, {"CUDA1", "b", 0}}, "cuda", {}},
  };
  for (auto& c : cases) {
    set_devices(c.devices);
    auto hw = two_gpus();
    hw.backend = c.backend;
    auto before = hw;
    apply_gpu_selection(hw, c.ids);
    EXPECT_EQ(hw, before);
  }
  // The cache outlives this test, so the last case's list is taken out for whatever runs next.
  set_devices(std::nullopt);
}

}  // namespace
}  // namespace sx
