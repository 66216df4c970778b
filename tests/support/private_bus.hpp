#pragma once
// A session bus of the test's own (dbus-daemon) and stand-in services on it,
// each started and waited for by the first line it prints.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "support/test_app.hpp"
#include "util/process.hpp"

namespace sx::test {

// Starts a child and waits (at most `limit`) for its first line of output.
inline std::pair<std::shared_ptr<Child>, std::string> start_for_line(
    const ProcessSpec& how, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto line = std::make_shared<std::string>();
  auto c = Child::spawn(
      how,
      [=](const std::string& l) {
        std::lock_guard lk(*mu);
        if (line->empty()) *line = l;
        cv->notify_all();
      },
      nullptr);
  if (!c) return {nullptr, ""};
  std::unique_lock lk(*mu);
  cv->wait_for(lk, limit, [&] { return !line->empty(); });
  return {*c, *line};
}

class PrivateBus {
 public:
  PrivateBus() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    // The socket in a folder of the bus's own: the daemon's default is a
    // name in /tmp that stays when the daemon is killed.
    auto [c, addr] = start_for_line({.program = "dbus-daemon",
                                     .args = {"--session", "--nofork", "--print-address=1",
                                              "--address=unix:dir=" + dir_.path().string()}});
    daemon_ = c;
    address_ = addr;
  }
  ~PrivateBus() {
    for (auto& s : services_) s->kill_and_wait();
    if (daemon_) daemon_->kill_and_wait();
  }
  bool ok() const { return daemon_ && !address_.empty(); }
  const std::string& address() const { return address_; }
  // Starts a service on this bus; true once it printed `ready_line`.
  bool start_service(const std::string& program, std::vector<std::string> args, const std::string& ready_line = "ready") {
    auto [c, line] = start_for_line({.program = program, .args = std::move(args), .env_set = {{"DBUS_SESSION_BUS_ADDRESS", address_}}});
    if (!c) return false;
    services_.push_back(c);
    return line == ready_line;
  }

 private:
  TempDir dir_;  // first made, last gone
  std::shared_ptr<Child> daemon_;
  std::string address_;
  std::vector<std::shared_ptr<Child>> services_;
};

}  // namespace sx::test
