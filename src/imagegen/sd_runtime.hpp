#pragma once
// The one sd-server: starting it for an image or video model (after the chat
// model is stopped), waiting until it has loaded, its status and exit code.
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "app/settings.hpp"

namespace sx {

struct App;

struct ImageStatus {
  bool running = false;
  bool ready = false;
  std::string model;
  std::string quant;
  std::uint16_t port = 0;
  std::uint64_t launch = 0;  // not shown to the page
  bool operator==(const ImageStatus&) const = default;
};
nlohmann::ordered_json image_status_json(const ImageStatus& s);

// The slot's status; a child found exited is reaped, its exit code kept and
// the slot emptied. Then the engine's output readers are waited for (up to
// 2 s), so its last lines are in the log, unless `wait_for_output` is false
// (the window's thread): then that wait runs on a thread of its own.
ImageStatus image_engine_snapshot(bool wait_for_output = true);
// The exit code of the last engine that ended on its own in the slot
// (nothing when a signal ended it or none did since the last launch).
std::optional<int> image_exit_code();

// The time constants and the port range of a launch, shrunk by tests.
struct ImageLaunchOptions {
  std::chrono::milliseconds pause{700};
  std::chrono::milliseconds probe_timeout{3000};
  std::chrono::milliseconds budget{1200000};
  std::uint16_t first_port = 8790;
  unsigned port_count = 100;
};

std::expected<ImageStatus, std::string> launch_image_engine(App& app, const std::string& id,
                                                            const std::string& quant, std::uint64_t vram_bytes,
                                                            const Settings& s, std::stop_token stop = {},
                                                            const ImageLaunchOptions& opt = {});

// The body of the start_image command: the chat model is stopped first.
std::expected<ImageStatus, std::string> start_image(App& app, const std::string& id, const std::string& quant,
                                                    std::stop_token stop = {}, const ImageLaunchOptions& opt = {});

}  // namespace sx
