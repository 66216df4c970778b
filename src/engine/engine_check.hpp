#pragma once
// The engine's self-test: which compute devices llama-server says it sees.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_info.hpp"

namespace sx {

struct App;

// One device line of the engine's listing.
struct EngineGpu {
  std::string id;    // "CUDA0", "Vulkan1", …
  std::string name;  // its description as printed
  std::uint64_t mib = 0;
  bool operator==(const EngineGpu&) const = default;
};

struct EngineCheck {
  std::vector<std::string> bad_arch;  // always empty on this system
  std::string devices;                // the cleaned output; empty after a failed run
  bool gpu_ok = false;
  bool unknown = true;                // no conclusion can be drawn
  std::vector<EngineGpu> gpus;
};

// The devices of the latest self-test in this process; nothing before the
// first one. Every run replaces it whole, a failed run with an empty list.
struct EngineGpuList {
  std::mutex mu;
  std::optional<std::vector<EngineGpu>> gpus;
};
EngineGpuList& engine_gpu_list();
std::optional<std::vector<EngineGpu>> engine_gpu_list_copy();

struct EngineCheckOptions {
  std::chrono::milliseconds limit{20000};
};

// A device line ("  CUDA0: NVIDIA … (24563 MiB, 23000 MiB free)"), or nothing.
std::optional<EngineGpu> parse_device_line(std::string_view line);
// The output without blank lines or trailing white space, lines joined by "\n".
std::string clean_device_text(std::string_view text);
// What the cleaned output says; `failed` for a run that never finished.
EngineCheck read_device_listing(const std::string& devices, bool failed);

// Runs the engine with --list-devices (bounded) and replaces engine_gpu_list.
// Never fails: a failure is `unknown` with nothing listed.
EngineCheck list_engine_devices(const EngineInfo& engine, const EngineCheckOptions& opt = {},
                                std::stop_token stop = {});

nlohmann::ordered_json engine_check_json(const EngineCheck& c);

// The body of the engine_check command: nothing when no engine is installed
// or the test job broke down.
std::optional<EngineCheck> engine_check(App& app, std::stop_token stop, const EngineCheckOptions& opt = {});

}  // namespace sx
