#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/settings.hpp"
#include "hardware/hardware.hpp"
#include "network/net_status.hpp"
#include "server/server_proc.hpp"

namespace sx {

// The one application state, built once at start-up and reachable from every
// command. Each member has its own mutex, held only for short sections and
// never across a wait.
struct AppState {
  explicit AppState(Settings s) : settings(std::move(s)) {}

  std::mutex settings_mu;
  Settings settings;

  std::mutex hardware_mu;
  std::optional<Hardware> hardware_cache;

  std::shared_ptr<ServerSlot> server_slot = std::make_shared<ServerSlot>();
  std::shared_ptr<ServerLog> server_log = std::make_shared<ServerLog>();

  std::mutex download_mu;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> download_flags;
  // Progress ids with a running job, and that job's flag; a job that ends
  // wakes those waiting for its id.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> download_jobs;
  std::condition_variable download_cv;

  std::mutex net_mu;
  NetStatus net_status;
};

// A copy of the live settings, the lock held only for the copy.
Settings settings_snapshot(AppState& st);

}  // namespace sx
