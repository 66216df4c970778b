#pragma once
// The record of the engine this program runs, kept in the data folder so that
// a later run can end an engine an earlier run left behind (that run was
// killed, or crashed, before the engine could be told to die with it).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace sx {

inline constexpr const char* kEnginePidFile = "llama-server.pid";

// What /proc tells about a process: its parent and its start time (clock
// ticks since boot, which with the id names one process for ever).
struct ProcFacts {
  pid_t ppid = 0;
  std::uint64_t start_time = 0;
  bool zombie = false;
};
std::optional<ProcFacts> proc_facts(pid_t pid);

// Notes `pid` (started by this program) in `dir`; failures are ignored.
void record_engine_pid(const std::filesystem::path& dir, pid_t pid);

// Ends the engine noted in `dir` when it is still that very process (same id,
// same start time, ours) and the run that started it is gone; waits up to
// `limit` for it to end. Returns whether one was ended. The note is removed
// unless it names a live engine of a program still running.
bool end_orphaned_engine(const std::filesystem::path& dir,
                         std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace sx
