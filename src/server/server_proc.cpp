#include "server/server_proc.hpp"

#include "server/start_failure.hpp"

#include <sys/wait.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/ui_iface.hpp"
#include "util/text.hpp"

namespace sx {

nlohmann::ordered_json server_status_json(const ServerStatus& s) {
  nlohmann::ordered_json j;
  j["running"] = s.running;
  j["ready"] = s.ready;
  j["port"] = s.port;
  j["model_path"] = s.model_path;
  j["model_name"] = s.model_name;
  j["command"] = s.command;
  return j;
}

void server_log_note(EventSink* events, ServerLog& log, const std::string& line) {
  log.push(line);
  if (events) events->emit("server-log", nlohmann::ordered_json(line));
}

void server_log_line(EventSink* events, ServerLog& log, std::string_view line) {
  // The reader already split at LF; what is left of a CR LF or of spaces at
  // the end is trimmed here, so a bare CR inside a line stays.
  std::string text = trim_end_unicode(utf8_lossy(line));
  if (text.empty()) return;
  // The engine announces its HTTP server before it loads and again once it
  // serves: either way a waiting start should ask right away.
  const bool listening = text.find("listening") != std::string::npos;
  server_log_note(events, log, text);
  if (listening) log.signal(true);
}

Child::LineFn server_log_pump(EventSink* events, std::shared_ptr<ServerLog> log) {
  return [events, log = std::move(log)](const std::string& line) { server_log_line(events, *log, line); };
}

ServerStatus server_status_snapshot(ServerSlot& slot) {
  std::lock_guard lk(slot.mu);
  ServerStatus s;
  if (!slot.proc) return s;
  ServerProc& p = *slot.proc;
  bool exited = p.child && p.child->try_wait().has_value();
  if (!p.child) exited = true;
  if (!exited) {
    s.running = true;
    s.ready = p.ready;
    s.port = p.port;
    s.model_path = p.model_path;
    s.model_name = p.model_name;
    s.command = p.command;
    return s;
  }
  // A child that died while loading is released here; the start's wait
  // still holds its own handle and so its exit code. One that died after it
  // was ready stays for the crash watcher.
  if (!p.ready) slot.proc.reset();
  return s;
}

void emit_server_status(EventSink& events, const ServerStatus& s) {
  events.emit("server-status", server_status_json(s));
}

bool kill_server_child(ServerSlot& slot) {
  std::lock_guard reaping(slot.reap_mu);
  std::optional<ServerProc> taken;
  {
    std::lock_guard lk(slot.mu);
    taken.swap(slot.proc);
  }
  // A big model or a GPU context can take seconds to tear down; the status,
  // asked on the window's thread, must not wait for that.
  if (taken && taken->child) taken->child->kill_and_wait();
  return taken && taken->child;
}

void kill_own_server_child(ServerSlot& slot, const std::shared_ptr<Child>& own) {
  if (!own) return;
  {
    std::lock_guard lk(slot.mu);
    if (slot.proc && slot.proc->child == own) slot.proc.reset();
  }
  // Out of the slot already: the status asked meanwhile is "not running",
  // and nobody waits on the lock while this child is reaped.
  own->kill_and_wait();
}

std::optional<int> exit_code_of(int wait_status) {
  if (wait_status == -1) return std::nullopt;
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

std::string exit_code_text(std::optional<int> code) {
  if (!code) return "未知";
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(*code));
  return b;
}

int exit_signal_of(int wait_status) {
  if (wait_status == -1 || !WIFSIGNALED(wait_status)) return 0;
  return WTERMSIG(wait_status);
}

std::string exit_line(int wait_status) {
  if (int sig = exit_signal_of(wait_status)) return "结束信号 " + signal_name(sig);
  return "退出码 " + exit_code_text(exit_code_of(wait_status));
}

std::string signal_reason(int sig) {
  if (sig == 0) return {};
  // The kernel's out-of-memory killer ends a process with SIGKILL, and so
  // does little else on a desktop.
  if (sig == SIGKILL)
    return "系统强制结束了模型进程（SIGKILL），最常见的原因是内存不够用了。请关掉占内存的程序，或者把上下文调小 / 换小一档的量化后重新启动。";
  return "模型进程因信号 " + signal_name(sig) + " 异常结束（可能是推理引擎内部出错）。可以在「设置」里更新引擎，或换一个量化版本试试。";
}

// ---- Crash records ----------------------------------------------------------

nlohmann::ordered_json crash_info_json(const CrashInfo& c) {
  nlohmann::ordered_json j;
  j["message"] = c.message;
  j["gpu_error"] = c.gpu_error;
  j["model_path"] = c.model_path;
  return j;
}

LastCrashSlot& last_crash_slot() {
  static LastCrashSlot slot;
  return slot;
}

namespace {

bool contains_any(const std::string& hay, std::initializer_list<const char*> needles) {
  for (const char* n : needles)
    if (hay.find(n) != std::string::npos) return true;
  return false;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

constexpr const char* kUnexplainedCrash = "模型进程意外退出了。";

const char* crash_reason(const std::string& lower_tail) {
  if (contains_any(lower_tail, {"illegal memory access", "device lost"}))
    return "显卡计算出错（非法显存访问）。通常是引擎对这个模型的某个加速功能有兼容问题，软件会自动切换到兼容模式重新启动。如果兼容模式下还出错，请检查显卡是否超频（尤其是挖矿时调过的显存频率），恢复默认频率后再试。";
  if (contains_any(lower_tail, {"out of memory", "failed to allocate", "cudamalloc", "cuda error"}))
    return "显存不够了（生成过程中需要的显存超出了显卡容量）。请关掉占显存的程序，或者把上下文调小 / 换小一档的量化后重新启动。";
  if (contains_any(lower_tail, {"ggml_assert", "assert"}))
    return "推理引擎内部出错（可能是新模型的兼容问题）。可以在「设置」里更新引擎，或换一个量化版本试试。";
  return kUnexplainedCrash;
}

}  // namespace

bool crash_reason_text(std::optional<ServerProc>& slot_contents, ServerLog* log,
                       std::optional<CrashInfo>* recorded) {
  if (!slot_contents || !slot_contents->child) return false;
  auto status = slot_contents->child->try_wait();
  if (!status) return false;
  pid_t pid = slot_contents->child->pid();
  bool ready = slot_contents->ready;
  // The lines that explain a crash are the last the child wrote; let the
  // readers finish them before the tail is taken.
  if (ready) slot_contents->child->kill_and_wait(std::chrono::milliseconds(1000));
  std::string model_path = slot_contents->model_path;
  slot_contents.reset();
  if (!ready) return true;

  std::string tail = log ? join_lines(log->tail(15)) : std::string();
  const int sig = exit_signal_of(*status);
  // The fault may lie above the tail when the engine wrote more after it.
  std::string errors = log ? join_lines(engine_error_lines(log->copy())) : std::string();
  std::string lower = to_lower_ascii(errors + "\n" + tail);
  CrashInfo info;
  info.pid = pid;
  info.model_path = model_path;
  info.gpu_error = contains_any(lower, {"cuda error", "illegal memory access", "vk_error", "device lost"});
  std::string reason = crash_reason(lower);
  // A signal explains more than "quit unexpectedly" (and more than nothing).
  if (sig && reason == kUnexplainedCrash) reason = signal_reason(sig);
  info.message = reason + "\n\n" + exit_line(*status) + "\n" + tail;
  if (recorded) *recorded = info;
  std::lock_guard lk(last_crash_slot().mu);
  last_crash_slot().info = std::move(info);
  return true;
}

bool sleep_unless_stopped(std::chrono::milliseconds d, std::stop_token stop) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void server_crash_watch(EventSink& events, std::shared_ptr<ServerSlot> slot,
                        std::shared_ptr<ServerLog> log, pid_t pid, CrashWatchOptions opt,
                        std::stop_token stop) {
  // The record this watcher made is its own: the page asking for the last
  // crash (an answer broke off) takes the shared one, and must not silence
  // the event that restarts the engine.
  std::optional<CrashInfo> copy;
  for (;;) {
    if (!sleep_unless_stopped(opt.poll, stop)) return;
    std::lock_guard lk(slot->mu);
    if (!slot->proc || !slot->proc->child || slot->proc->child->pid() != pid) break;
    if (crash_reason_text(slot->proc, log.get(), &copy)) break;
  }
  if (!copy) {
    std::lock_guard lk(last_crash_slot().mu);
    auto& rec = last_crash_slot().info;
    if (rec && rec->pid == pid) copy = rec;
  }
  if (!copy) return;
  events.emit("server-crashed", crash_info_json(*copy));
  emit_server_status(events, server_status_snapshot(*slot));
}

}  // namespace sx
