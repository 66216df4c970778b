#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/process.hpp"

namespace sx {

// The running llama-server child and its facts.
struct ServerProc {
  std::string model_path;
  std::string model_name;
  std::string command;
  std::chrono::steady_clock::time_point started{};
  std::uint64_t total_bytes = 0;
  std::shared_ptr<Child> child;
  std::uint16_t port = 0;
  bool ready = false;
};

// The one running-server slot, shared with reader and watcher threads.
struct ServerSlot {
  std::mutex mu;
  std::optional<ServerProc> proc;
  bool holds_child() {
    std::lock_guard lk(mu);
    return proc.has_value() && proc->child != nullptr;
  }
};

// The engine's recent output; writers keep at most 400 lines.
struct ServerLog {
  static constexpr size_t kMaxLines = 400;
  std::mutex mu;
  std::deque<std::string> lines;
  void push(std::string line) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(line));
    while (lines.size() > kMaxLines) lines.pop_front();
  }
};

// Takes the child out of the slot (the slot stays empty), kills it and waits
// for it; failures are ignored.
void kill_server_child(ServerSlot& slot);

}  // namespace sx
