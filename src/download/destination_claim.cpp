/*
 * Keeps two calls in one process from writing the same target at once. Paths become keys in a
 * shared map, claimed all together or not at all under one mutex; the destructor erases them and
 * wakes waiting calls.
 */
#include "download/destination_claim.hpp"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

namespace sx {
namespace fs = std::filesystem;

namespace {

// Targets being written by a running call, with that call's cancel flag.
std::mutex claims_mu;
std::condition_variable claims_cv;
std::map<std::string, CancelFlag>& claims_held() {
  static std::map<std::string, CancelFlag> s;
  return s;
}

std::string claim_key(const fs::path& p) {
  std::error_code ec;
  // Spellings such as x/./f and x/f must give one key, or both would be claimed.
  fs::path a = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) a = fs::absolute(p, ec).lexically_normal();
  return a.string();
}

}  // namespace

std::optional<DestinationClaim> DestinationClaim::take(const std::vector<DownloadFile>& files,
                                                       const CancelFlag& cancel, std::chrono::milliseconds wait) {
  std::set<std::string> keys;
  for (auto& f : files) keys.insert(claim_key(f.path));
  std::unique_lock lk(claims_mu);
  auto& held = claims_held();
  // Fixed once, so repeated wakeups can't stretch the wait.
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    bool busy = false, leaving = true;
    for (auto& k : keys)
      if (auto it = held.find(k); it != held.end()) {
        busy = true;
        // One holder with a null or unset flag makes waiting pointless, and the call gives up at
        // once.
        leaving = leaving && it->second && it->second->load();
      }
    if (!busy) break;
    if (!leaving || claims_cv.wait_until(lk, until) == std::cv_status::timeout) {
      // One last look after the time is up.
      bool still = false;
      for (auto& k : keys) still = still || held.count(k);
      if (still) return std::nullopt;
      break;
    }
  }
  // Still under the lock of the last look, so no other call can slip in between.
  for (auto& k : keys) held[k] = cancel;
  return DestinationClaim(std::move(keys));
}

DestinationClaim::~DestinationClaim() {
  if (keys_.empty()) return;
  {
    std::lock_guard lk(claims_mu);
    for (auto& k : keys_) claims_held().erase(k);
  }
  claims_cv.notify_all();
}

}  // namespace sx
