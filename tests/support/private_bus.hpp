#pragma once
// A session bus of the test's own (dbus-daemon) and stand-in services on it,
// each started and waited for by the first line it prints.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/test_app.hpp"
#include "util/process.hpp"

namespace sx::test {

// A child started by start_for_line and the first line it printed. When no
// line came, `why` says what happened instead (how it ended, or that the
// wait ran out) and what it wrote on its standard error.
struct FirstLine {
  std::shared_ptr<Child> child;
  std::string first;
  std::string why;
};

// How a child ended, from its wait status, as a person reads it.
inline std::string describe_end(int status) {
  if (status == -1) return "ended (how is not known)";
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// Starts a child and waits (at most `limit`) for its first line of output.
// A child that ends first, or closes its output, is told at once: waiting
// out the limit for it only hid why it failed, so what it wrote on its
// standard error (the first few kilobytes) goes into `why`.
inline FirstLine start_for_line(const ProcessSpec& how, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  constexpr std::size_t kErrKept = 4096;
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::string line;
    bool out_ended = false;
    std::string err;
    bool err_cut = false;
  };
  auto seen = std::make_shared<Seen>();
  auto c = Child::spawn(
      how,
      [seen](const std::string& l) {
        std::lock_guard lk(seen->mu);
        if (seen->line.empty()) seen->line = l;
        seen->cv.notify_all();
      },
      [seen](const std::string& l) {
        std::lock_guard lk(seen->mu);
        if (seen->err.size() + l.size() + 1 > kErrKept) {
          seen->err_cut = true;
          return;
        }
        seen->err += l + "\n";
      },
      Child::LineEnd::Lf,
      [seen] {
        std::lock_guard lk(seen->mu);
        seen->out_ended = true;
        seen->cv.notify_all();
      },
      {}, Child::LineBound{.max_bytes = kErrKept});
  if (!c) return {nullptr, "", "it could not start: " + c.error()};
  const auto until = std::chrono::steady_clock::now() + limit;
  std::optional<int> status;
  bool out_ended = false;
  for (;;) {
    {
      std::unique_lock lk(seen->mu);
      // In short slices: a child whose output outlives it (a process it
      // left behind holds the pipe) is seen to end by its status.
      seen->cv.wait_until(lk, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)),
                          [&] { return !seen->line.empty() || seen->out_ended; });
      if (!seen->line.empty()) return {*c, seen->line, ""};
      out_ended = seen->out_ended;
    }
    status = (*c)->try_wait();
    if (status || out_ended || std::chrono::steady_clock::now() >= until) break;
  }
  {
    std::lock_guard lk(seen->mu);
    if (!seen->line.empty()) return {*c, seen->line, ""};
  }
  // No first line will come. A child that closed its output ends soon after:
  // its status is worth a short wait.
  if (!status && out_ended) status = (*c)->wait_for(std::chrono::seconds(2));
  std::string why = status ? "it " + describe_end(*status) + " before it printed a line"
                    : out_ended ? "it closed its output before it printed a line"
                                : "it printed no line within " + std::to_string(limit.count()) + " ms";
  // Ended, its standard error is read to the end.
  (*c)->kill_and_wait();
  std::lock_guard lk(seen->mu);
  // One that printed its line just before it ended did print it.
  if (status && !seen->line.empty()) return {*c, seen->line, ""};
  why += seen->err.empty() ? "; it wrote nothing on its standard error"
                           : "; its standard error:\n" + seen->err + (seen->err_cut ? "[cut]\n" : "");
  return {*c, "", why};
}

class PrivateBus {
 public:
  PrivateBus() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    // The socket in a folder of the bus's own: the daemon's default is a
    // name in /tmp that stays when the daemon is killed.
    auto started = start_for_line({.program = "dbus-daemon",
                                   .args = {"--session", "--nofork", "--print-address=1",
                                            "--address=unix:dir=" + dir_.path().string()}});
    daemon_ = started.child;
    address_ = started.first;
    if (!started.why.empty()) failure_ = "dbus-daemon: " + started.why;
  }
  ~PrivateBus() {
    for (auto& s : services_) s->kill_and_wait();
    if (daemon_) daemon_->kill_and_wait();
  }
  bool ok() const { return daemon_ && !address_.empty(); }
  const std::string& address() const { return address_; }
  // Why the bus or the last service asked for did not start (empty when
  // they did, or when this machine has no dbus-daemon).
  const std::string& failure() const { return failure_; }
  // Starts a service on this bus; true once it printed `ready_line`.
  bool start_service(const std::string& program, std::vector<std::string> args, const std::string& ready_line = "ready") {
    auto started = start_for_line({.program = program, .args = std::move(args), .env_set = {{"DBUS_SESSION_BUS_ADDRESS", address_}}});
    failure_.clear();
    if (started.child) services_.push_back(started.child);
    if (started.first == ready_line) return true;
    failure_ = program + ": " + (started.why.empty() ? "it printed \"" + started.first + "\" instead of \"" + ready_line + "\"" : started.why);
    return false;
  }

 private:
  TempDir dir_;  // first made, last gone
  std::shared_ptr<Child> daemon_;
  std::string address_;
  std::string failure_;
  std::vector<std::shared_ptr<Child>> services_;
};

}  // namespace sx::test
