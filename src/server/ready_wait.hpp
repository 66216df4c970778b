#pragma once
// Waiting after a spawn until the engine has loaded its model.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "server/server_proc.hpp"

namespace sx {

struct ReadyWaitOptions {
  std::chrono::milliseconds request_timeout{3000};
  std::chrono::milliseconds pause{800};
  // After the engine's log says it listens (or its output ends) the wait
  // asks at once, then at this shorter pause for a short while, so it
  // answers within a few milliseconds of the engine instead of up to a whole
  // pause. The while stays short: the engine also says it listens before it
  // loads, and some builds log every request.
  std::chrono::milliseconds quick_pause{20};
  std::chrono::milliseconds quick_window{500};
  std::chrono::milliseconds budget{1200000};
  std::chrono::milliseconds stall_limit{90000};
  std::uint64_t read_progress = 8ull << 20;
};

inline constexpr const char* kFitStall = "FIT_STALL";
inline constexpr const char* kLoadTimeout = "加载超时：模型太大或硬盘太慢。可以试试更小的量化。";

// Ready (the slot's record is marked ready) once a health check answers 2xx
// while the child still runs and has said it listens; or the failure text:
// the text of a child that is gone, "FIT_STALL", or the time-out text.
std::expected<void, std::string> wait_until_ready(std::uint16_t port, bool use_fit, ServerSlot& slot,
                                                  ServerLog& log, const ReadyWaitOptions& opt = {},
                                                  std::stop_token stop = {});

// How much of its files a process has loaded so far: the most of its reads
// from storage, its read calls, and the resident part of the model files it
// maps; 0 when unknown.
std::uint64_t process_read_bytes(pid_t pid);

}  // namespace sx
