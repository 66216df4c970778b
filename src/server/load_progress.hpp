#pragma once
// How far the engine has come with loading its model, for the Run page.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "server/server_proc.hpp"

namespace sx {

struct LoadProgress {
  bool running = false;
  bool ready = false;
  std::string stage;
  std::uint64_t read_bytes = 0;
  std::uint64_t total_bytes = 0;
  double fraction = 0.0;
  double speed_bps = 0.0;
  std::uint64_t elapsed_s = 0;
  std::string last_log;
};
nlohmann::ordered_json load_progress_json(const LoadProgress& p);

// The stage the newest telling line of the log (newest first) shows.
std::string load_stage(const std::vector<std::string>& newest_first);

// The progress of the child in the slot; records this call's read sample so
// the next call can tell the speed.
LoadProgress load_progress(ServerSlot& slot, ServerLog& log);

}  // namespace sx
