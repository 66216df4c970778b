#pragma once
// The engine's own device list and the user's choice among its devices.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sx {

struct Hardware;

// One device as the engine's --list-devices names it.
struct EngineDevice {
  std::string id;    // "CUDA0", "Vulkan1", …
  std::string name;  // its description
  std::uint64_t mib = 0;
};

// Absent until the engine's device listing was read in this process.
struct EngineDeviceCache {
  std::mutex mu;
  std::optional<std::vector<EngineDevice>> devices;
};
EngineDeviceCache& engine_device_cache();

// Plans for the chosen devices as one GPU with their summed memory: the GPU
// that matches the first chosen device becomes primary (else the primary one
// stays) and gets the sum. Does nothing without a list of two or more
// devices, on Metal, or when nothing (or no memory) is chosen.
void apply_gpu_selection(Hardware& hw, const std::vector<std::string>& ids);

}  // namespace sx
