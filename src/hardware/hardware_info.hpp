#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "hardware/detect.hpp"

namespace sx {

struct App;
struct AppState;
class Runtime;
struct ServerSlot;

struct HardwareOptions {
  HwEnv env;
  // A detection runs a few outside programs, each bounded by
  // env.program_limit; the whole wait is bounded too.
  std::chrono::milliseconds detect_limit{60000};
};

// The machine's picture: from the cache unless `refresh`, else detected on
// the blocking pool, the manual GPU applied and the result cached. Every copy
// handed out carries the VRAM baseline while a model server runs.
std::expected<Hardware, std::string> hardware_info(AppState& st, Runtime& rt, bool refresh,
                                                   std::stop_token stop = {},
                                                   const HardwareOptions& opt = {});
std::expected<Hardware, std::string> hardware_info(App& app, bool refresh,
                                                   std::stop_token stop = {},
                                                   const HardwareOptions& opt = {});

// Applies the GPU the user declared: it takes the declared size and becomes
// the primary GPU, appended when no detected GPU has a matching name.
void apply_gpu_override(Hardware& hw, const std::optional<GpuOverride>& ov);

// While the server slot holds a child, the primary NVIDIA GPU reports the
// memory that was in use just before the model started.
void apply_vram_baseline(ServerSlot& slot, Hardware& hw);

// The GPU memory in use just before the last model start (process-wide).
std::optional<std::uint64_t> vram_baseline();
void set_vram_baseline(std::uint64_t bytes);

// Memory figures of the moment.
struct LiveReading {
  std::optional<std::uint64_t> vram_used;  // of the primary GPU, when NVIDIA and listed
  std::uint64_t ram_total = 0;
  std::uint64_t ram_available = 0;
};

// Which nvidia-smi row describes the primary GPU of `hw`; nothing when the
// primary is not an NVIDIA GPU or no row can be told to be it.
std::optional<std::size_t> primary_nvidia_row(const Hardware& hw,
                                              const std::vector<NvidiaRow>& rows);

// Blocking: runs nvidia-smi once and reads main memory.
LiveReading live_reading(const Hardware& hw, const HwEnv& env = {}, std::stop_token stop = {});

}  // namespace sx
