#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sx {

// The most one start in a shared process space may hand its first process
// (the program, folder, arguments and environment, each with a zero byte).
inline constexpr std::size_t kMaxSpaceRequest = std::size_t{64} << 20;

// The process spaces children may share: one for the shell commands a model
// runs, one for the MCP servers, so that no command can signal a server.
enum class ProcessSpace { Outside, Commands, Servers };

// How to start an outside program. Never through a shell: the program and
// its arguments go to exec as they are.
struct ProcessSpec {
  std::string program;                  // a path, or a name looked up in PATH
  std::vector<std::string> args;        // without the program itself
  std::optional<std::string> path_env;  // PATH for the lookup and the child (default: ours)
  std::vector<std::pair<std::string, std::string>> env_set;  // added or replaced
  std::vector<std::string> env_unset;
  std::string cwd;                      // empty = ours
  std::string stdin_data;               // for run_process: written, then closed
  // The child is killed by the kernel when this program ends in any way
  // (SIGKILL or a crash included), so it can never outlive us.
  bool die_with_parent = false;
  // With die_with_parent: the process space the child runs in, shared with
  // every other child asked for with the same space, where this machine
  // allows one. Its first process ends with the program, and the kernel ends
  // everything in the space with it: whatever the child starts (in the
  // background, in a new session) ends with the program too, a guarantee
  // that needs no watcher. The space has a /proc of its own, so numbers
  // inside it agree with what its processes see there. Where the system
  // refuses such a space, the same first process starts the child without
  // one, as the reaper of all it leaves behind, and ends that with the
  // program all the same: it, or the guard above it, when the other is
  // killed (unless both are killed together).
  // Without its program beside ours, the watcher alone keeps the guarantee,
  // for the child's own process group.
  ProcessSpace space = ProcessSpace::Outside;
};

// The LANGUAGE this program was started with (nothing: it was unset), told
// once before any thread starts. The window changes its own LANGUAGE so
// that its dialogs follow the page's language; children get the user's.
void set_inherited_language(std::optional<std::string> value);

// Our environment as children get it: the user's LANGUAGE back in place.
std::vector<std::string> inherited_environment();

// Whether children asked for with a process space get one here, with its
// own /proc and mounts (checked by starting the commands' space; the answer
// is kept).
bool process_spaces_available();

// Whether a command mounts and unmounts in its space's own mounts, which
// the machine never sees: the space is there and holds the rights to mount
// (a privileged one, not one inside a user space of its own).
bool commands_mount_apart();

// Watches, where commands mount apart, the commands' space's own mounts
// from now on: changed() tells whether a mount or unmount happened there
// since (unless the machine's own mounts changed too, which reach the space
// as well). Never changed where commands do not mount apart.
class CommandsMountWatch {
 public:
  CommandsMountWatch();
  ~CommandsMountWatch();
  CommandsMountWatch(const CommandsMountWatch&) = delete;
  CommandsMountWatch& operator=(const CommandsMountWatch&) = delete;
  bool changed() const;

 private:
  int space_ = -1, machine_ = -1;  // their mount tables, open since the start
};

// "SIGKILL", "SIGSEGV", … (or "信号 N" for one without a name).
std::string signal_name(int sig);

struct RunOptions {
  std::chrono::milliseconds timeout{30000};  // every run has a bound
  size_t max_output = 16u << 20;             // per stream; the rest is drained and dropped
  // A child held by a stop signal (kill -STOP $$) is ended at once, as
  // nothing in the run would ever wake it.
  bool end_when_stopped = false;
};

struct RunResult {
  bool started = false;
  std::string start_error;  // why it could not start
  bool timed_out = false;
  bool cancelled = false;
  bool stopped = false;     // ended for a stop signal (see end_when_stopped)
  int exit_code = -1;       // -1 when ended by a signal
  int term_signal = 0;
  std::string out, err;
  bool out_cut = false, err_cut = false;  // more came than max_output kept
  bool ok() const { return started && !timed_out && !cancelled && exit_code == 0; }
};

// Runs a program to its end (or the time limit, or a stop request: then the
// whole process group is killed) and returns what it printed.
RunResult run_process(const ProcessSpec& how, const RunOptions& opt = {},
                      std::stop_token stop = {});

// For tests: called with the child's number when a run's time is up, it is
// asked to stop or the child was stopped, before anything is killed (an
// empty function: nothing is called).
void set_run_time_up_hook(std::function<void(pid_t)> hook);

// Finds a program in a PATH text; empty when not found or not executable.
std::string find_in_path(const std::string& program, const std::string& path);

// The most a child's output stream keeps of one line (0: no bound). A
// longer line is handed over once, cut to `max_bytes`, to `on_cut` (or,
// without one, to the line callback); the rest of it, up to its end, is
// read and dropped.
struct ChildLineBound {
  std::size_t max_bytes = 0;
  std::function<void(const std::string& line)> on_cut;
  // When set, the lines of one read are handed over together, undecoded
  // (each a view valid during the call), in place of the line callback: a
  // reader that keeps only the newest of a flood of lines need not decode
  // or copy the rest.
  std::function<void(std::span<const std::string_view> lines)> on_lines;
};

// A long-running child with piped standard streams. Each output stream is
// read on its own thread and handed over line by line. The child is reaped
// exactly once (by the first process of its space when it has one); kill()
// sends SIGKILL to its process group.
class Child {
 public:
  using LineFn = std::function<void(const std::string& line)>;

  // What ends a line: a line feed (a CR just before it is dropped), or
  // either byte, for programs that redraw a progress bar after a CR.
  enum class LineEnd { Lf, CrOrLf };

  using LineBound = ChildLineBound;

  static std::expected<std::shared_ptr<Child>, std::string> spawn(const ProcessSpec& how,
                                                                  LineFn on_stdout,
                                                                  LineFn on_stderr,
                                                                  LineEnd ends = LineEnd::Lf,
                                                                  std::function<void()> on_stdout_end = {},
                                                                  LineBound out_bound = {},
                                                                  LineBound err_bound = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Sends SIGKILL unless the child was already reaped. Never waits for a
  // writer: a child that stopped reading cannot hold up its own end.
  void kill();
  // Asks the child's process group to end (SIGTERM) unless it was reaped.
  void terminate();
  // Waits at most for a writer to notice (a fraction of a second).
  void close_stdin();
  // Writes as much of `data` as the child takes before `deadline`, a kill
  // or close_stdin; the number of bytes written. When that is short of the
  // whole, `err` gets errno (ETIMEDOUT when the deadline passed first).
  std::size_t write_stdin_until(std::string_view data, std::chrono::steady_clock::time_point deadline,
                                int* err = nullptr);
  // The same without a deadline: false when the data could not all be
  // written.
  bool write_stdin(const std::string& data, int* err = nullptr);
  // The exit status when it has ended (reaping it if needed), else nothing.
  std::optional<int> try_wait();
  // Waits at most `limit`; the raw wait status, or nothing when still running.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // Kill, then wait until it is reaped and its output readers have ended
  // (each wait bounded by `limit`).
  void kill_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True once the child has been reaped.
  bool exited() const;

 private:
  Child() = default;
  std::optional<int> reap_locked(bool block);
  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // non-blocking, so a write can give up
  int pidfd_ = -1;
  // In a shared process space the child is not ours to wait for: its first
  // process tells here how it ended.
  int space_fd_ = -1;
  // Writers hold stdin_mu_, never mu_; they give up once this is set.
  std::mutex stdin_mu_;
  std::atomic<bool> stdin_done_{false};
  mutable std::mutex mu_;
  std::optional<int> status_;
  struct Readers;
  std::shared_ptr<Readers> readers_;
};

}  // namespace sx
