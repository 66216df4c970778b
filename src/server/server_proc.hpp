#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "util/process.hpp"

namespace sx {

class EventSink;

// The running llama-server child and its facts.
struct ServerProc {
  std::string model_path;
  std::string model_name;
  std::string command;
  std::chrono::steady_clock::time_point started{};
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> progress_sample;
  std::uint64_t total_bytes = 0;
  std::shared_ptr<Child> child;
  std::uint16_t port = 0;
  bool ready = false;
  bool reads_whole_file = false;
  // The key a server open to the network demands; empty on loopback. The
  // program's own requests to the server send it as a Bearer token.
  std::string api_key;
};

// The one running-server slot, shared with reader and watcher threads.
struct ServerSlot {
  std::mutex mu;
  std::optional<ServerProc> proc;
  // Counts the user's stops, so a start under way can tell that the server
  // it waits for was stopped on purpose rather than crashed.
  std::uint64_t stops = 0;
  // One start at a time: a new start asks the one under way to give up
  // (through its stop source) and then waits here until it has.
  std::mutex start_mu;
  std::optional<std::stop_source> start_stop;
  // Held while a stopped engine is reaped, outside `mu`: the status answers
  // at once meanwhile, and the next stop (a start's) waits here until the
  // old engine's memory and port are free.
  std::mutex reap_mu;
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
  std::vector<std::string> copy() {
    std::lock_guard lk(mu);
    return {lines.begin(), lines.end()};
  }
  // The newest `n` lines, oldest first.
  std::vector<std::string> tail(size_t n) {
    std::lock_guard lk(mu);
    size_t from = lines.size() > n ? lines.size() - n : 0;
    return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
  }
  void clear() {
    std::lock_guard lk(mu);
    lines.clear();
    signals = 0;
    listening = false;
  }
  // What a readiness wait sleeps on: the engine said it listens, or its
  // output ended. `signals` counts them since the log was last cleared.
  std::condition_variable_any signalled;
  std::uint64_t signals = 0;
  // The engine has said it listens since the log was last cleared. Until it
  // has, whatever answers on its port is some other program: an engine that
  // could not bind its port never says it.
  bool listening = false;
  void signal(bool listens = false) {
    {
      std::lock_guard lk(mu);
      ++signals;
      if (listens) listening = true;
    }
    signalled.notify_all();
  }
};

// The public view of the slot.
struct ServerStatus {
  bool running = false;
  bool ready = false;
  std::uint16_t port = 0;
  std::string model_path;
  std::string model_name;
  std::string command;
};
nlohmann::ordered_json server_status_json(const ServerStatus& s);

// One line of the child's output as a reader hands it over: trailing white
// space goes, blank lines are dropped, the rest enters the log and is sent
// as "server-log" (after the log's lock is released).
void server_log_line(EventSink* events, ServerLog& log, std::string_view line);
// What the reader thread of each output pipe runs for every line it
// completes (the child's readers split at LF and decode the bytes).
Child::LineFn server_log_pump(EventSink* events, std::shared_ptr<ServerLog> log);
// A line the program itself writes into the log (launcher notes).
void server_log_note(EventSink* events, ServerLog& log, const std::string& line);

// The current status. Reaps a child that died before it became ready (the
// slot is emptied); a ready child that died is left for the crash watcher.
ServerStatus server_status_snapshot(ServerSlot& slot);
void emit_server_status(EventSink& events, const ServerStatus& s);

// Takes the child out of the slot, kills it unless it was already reaped and
// waits for it; failures are ignored. Also waits for a stop under way in
// another thread. True when it took a child out.
bool kill_server_child(ServerSlot& slot);

// Stops the child `own` and takes it out of the slot when it is still there;
// whatever else the slot holds (another start's engine) is left alone.
void kill_own_server_child(ServerSlot& slot, const std::shared_ptr<Child>& own);

// The exit code of a raw wait status when the process exited normally.
std::optional<int> exit_code_of(int wait_status);
// "0x" and eight upper-case hex digits, or "未知" without a code.
std::string exit_code_text(std::optional<int> code);
// The signal that ended a process, from its raw wait status; 0 when none did.
int exit_signal_of(int wait_status);
// The line that says how a process ended: "退出码 …", or "结束信号 SIGKILL"
// when a signal ended it.
std::string exit_line(int wait_status);
// Why a process a signal ended is gone, in words for the user; empty for
// no signal.
std::string signal_reason(int sig);

// ---- Crash records ----------------------------------------------------------

struct CrashInfo {
  pid_t pid = -1;
  std::string message;
  std::string model_path;
  bool gpu_error = false;
};
nlohmann::ordered_json crash_info_json(const CrashInfo& c);

struct LastCrashSlot {
  std::mutex mu;
  std::optional<CrashInfo> info;
};
LastCrashSlot& last_crash_slot();

// Called with the slot's lock held. When the child in the slot has exited it
// is reaped and the slot emptied; a child that was ready leaves a crash
// record in last_crash_slot, and a copy in `recorded` when given (the page
// may take the slot's record at any moment). Returns whether the child had
// exited.
bool crash_reason_text(std::optional<ServerProc>& slot_contents, ServerLog* log,
                       std::optional<CrashInfo>* recorded = nullptr);

struct CrashWatchOptions {
  std::chrono::milliseconds poll{800};
};

// The body of the thread that watches a ready child: it ends silently when
// the slot no longer holds that child, and after a crash sends
// "server-crashed" and a fresh "server-status". A stop request ends it too.
void server_crash_watch(EventSink& events, std::shared_ptr<ServerSlot> slot,
                        std::shared_ptr<ServerLog> log, pid_t pid,
                        CrashWatchOptions opt = {}, std::stop_token stop = {});

// Sleeps up to `d`; false when the stop was requested first.
bool sleep_unless_stopped(std::chrono::milliseconds d, std::stop_token stop);

}  // namespace sx
