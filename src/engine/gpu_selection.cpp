/*
 * Recasts the detected hardware so that planning sees the user's chosen devices as one GPU,
 * working from a copy of the cached device list so that the mutex is held only while copying.
 */
#include "engine/gpu_selection.hpp"

#include <algorithm>

#include "hardware/hardware.hpp"
#include "util/text.hpp"

namespace sx {

EngineDeviceCache& engine_device_cache() {
  static EngineDeviceCache c;
  return c;
}

void apply_gpu_selection(Hardware& hw, const std::vector<std::string>& ids) {
  std::vector<EngineDevice> list;
  {
    std::lock_guard lk(engine_device_cache().mu);
    if (!engine_device_cache().devices) return;
    list = *engine_device_cache().devices;
  }
  if (list.size() <= 1 || hw.backend == "metal") return;
  std::vector<EngineDevice> chosen;
  for (auto& d : list)
    if (ids.empty() || std::find(ids.begin(), ids.end(), d.id) != ids.end()) chosen.push_back(d);
  // Ids that match nothing in the list leave the hardware untouched.
  if (chosen.empty()) return;
  std::uint64_t sum = 0;
  for (auto& d : chosen) sum += d.mib;
  if (sum == 0) return;
  std::string want = to_lower_ascii(chosen.front().name);
  for (std::size_t k = 0; k < hw.gpus.size(); ++k) {
    std::string n = to_lower_ascii(hw.gpus[k].name);
    if (n == want || want.find(n) != std::string::npos || n.find(want) != std::string::npos) {
      hw.primary_gpu = k;
      break;
    }
  }
  // Devices of 8192 and 16384 MiB sum to 24576, so the primary GPU gets 25769803776 bytes.
  if (hw.primary_gpu && *hw.primary_gpu < hw.gpus.size()) hw.gpus[*hw.primary_gpu].vram_bytes = sum * 1048576;
}

}  // namespace sx
