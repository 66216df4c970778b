#pragma once
// What the parts of the process module share among themselves (not for its
// callers, who use util/process.hpp): how a child was started, the records
// and ways of the shared process spaces, and the waits for a child's end.
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/process.hpp"

namespace sx::process_detail {

using Clock = std::chrono::steady_clock;

// A process file descriptor of `pid`; -1 where the system has none.
int open_pidfd(pid_t pid);
void close_fd(int& fd);

// The child's environment: ours, with the asked changes.
std::vector<std::string> make_env(const ProcessSpec& how);

struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  // In a shared process space: the child is not ours to wait for, and its
  // space's first process tells here how it ended (or why it could not
  // start).
  int status = -1;
  // There as well: the child's own process file descriptor (it tells that
  // the child has ended before its first process does), and that first
  // process, as it was when the child started.
  int pidfd = -1;
  ProcessSpace space = ProcessSpace::Outside;
  pid_t space_init = -1;
};

// What the first process of a shared process space tells about one start
// (see src/util/cmdinit).
struct SpaceRecord {
  std::int32_t kind;
  std::int32_t value;
};
constexpr std::int32_t kSpaceEnded = 0;     // value: the wait status
constexpr std::int32_t kSpaceFailed = 1;    // value: errno; it never ran
constexpr std::int32_t kSpaceStarting = 2;  // from the child itself, with its number attached
constexpr std::int32_t kSpaceRunning = 3;   // its exec went through

// How this machine gives children a process space: unknown until the first
// try, then none, a process space alone (privileged), one inside a user
// space of its own (an ordinary account), or, where the system refuses
// both, no space but the same first process as their reaper: what the
// children leave behind comes to it, and it ends all of that when the
// program ends.
enum class SpaceMode : int { Unknown, None, Pid, UserPid, Reaper };
extern std::atomic<SpaceMode> g_space_mode;

// The error of a start whose process space the system refused: the start
// is tried again the next way.
constexpr const char* kSpaceRefused = "process space refused";

// Runs `fn` on the one thread that starts every child that must die with
// us, and hands back what it returned.
std::expected<Spawned, std::string> on_keeper_thread(std::function<std::expected<Spawned, std::string>()> fn);

// Start and exec for a child that must die with us (PR_SET_PDEATHSIG is set
// between the two). The child shares our memory until its exec, as
// posix_spawn's does: a fork would copy the page tables of the whole program
// (with the window's toolkit and web view, tens of milliseconds, and as much
// again for the exec to throw the copy away) before the engine even starts.
// With `space` set (the socket to us in `status`), the child starts as the
// first process of a process space of its own, the way given, with a mount
// space of its own for its /proc (the mount's errno in `proc_errno`); a way
// the system refuses ends in kSpaceRefused.
std::expected<pid_t, std::string> fork_exec_bound(const std::string& exe, const ProcessSpec& how,
                                                  char* const* argv, char* const* envp, int in,
                                                  int out, int err, SpaceMode space = SpaceMode::None,
                                                  int status = -1, int* proc_errno = nullptr);

// One process space that children share: its first process (our child,
// started by the keeper, so it dies with us) and our socket to it.
struct SharedSpace {
  std::mutex mu;
  int ctl = -1;
  pid_t init = -1;
  bool gone = true;  // never started, or its first process has ended
};

// The space `which` runs in (never destroyed: starts may run at exit).
SharedSpace& shared_space(ProcessSpace which);
// Starts the space's first process, the first way this machine allows
// (remembered); false when it allows none, or the first process's program
// is missing.
bool start_space_locked(SharedSpace& sp);
// Whether the first process still holds its end of our socket.
bool space_alive_locked(SharedSpace& sp);

// How soon a space's first process answers (a start, a child's end): one
// later than kSpaceWake is woken, as a command may have stopped it (kill
// -STOP $PPID where there is no space to shield it); one that has still not
// answered at kSpaceAnswerBound is given up.
constexpr std::chrono::milliseconds kSpaceWake{500};
constexpr std::chrono::milliseconds kSpaceAnswerBound{10000};

// Wakes a space's first process that is late to answer, while it is still
// the one that started the child.
void wake_space(ProcessSpace which, pid_t init);
// Gives up a space whose first process does not answer: it ends now with
// all it holds, as it could not be trusted to end that with the program,
// and the next start makes a fresh one. Without a space the first process
// is the guard, which ends its worker and all that comes to it; in a space
// the kernel ends everything in it with its first process.
void give_up_space(ProcessSpace which, pid_t init);

// Starts a child in the shared process space `which`, starting the space
// first when it is not running; nothing when this machine gives no space.
// The child's number is the one we see; its end comes on `status`.
std::optional<std::expected<Spawned, std::string>> start_in_space(ProcessSpace which, const std::string& exe,
                                                                 const ProcessSpec& how,
                                                                 const std::vector<std::string>& argv_s,
                                                                 const std::vector<std::string>& env_s, int in,
                                                                 int out, int err);

// Starts a child with piped standard streams, in its process space when
// asked for one; in `status` its end comes from that space's first process.
std::expected<Spawned, std::string> spawn_piped(const ProcessSpec& how);

// Writing to a child that has ended raises SIGPIPE, which by default ends the
// whole program. Block it for this thread around our writes and take back
// the one a write raised, so the write just fails with EPIPE.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    timespec zero{0, 0};
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
};

// How long a killed child may take to be reaped before a background thread
// takes the wait over (a process stuck in the kernel cannot die at once).
constexpr std::chrono::milliseconds kReapBound{2000};

// Reaps `pid` within `limit`; true with its status, false when it still runs.
bool reap_within(pid_t pid, int& status, std::chrono::milliseconds limit);
// Leaves the last wait for a killed child to a thread of its own, so no
// caller waits without a bound and no zombie is left behind.
void reap_in_background(pid_t pid);
// Kills the child's process group, and the child in case it left it.
void kill_group(pid_t pid);

// How a child in a shared process space ended, from its first process's
// record, waiting at most `wait_ms`: true once known (`status` then holds
// the wait status, or -1 when the first process ended without a record;
// `start_errno` is set when the child could not start).
// `unrecorded` is set when the first process ended without telling.
bool space_record(int& fd, int& status, int& start_errno, int wait_ms = 0, bool* unrecorded = nullptr);
// Whether `pid` is held by a stop signal (not by a debugger).
bool stopped_by_signal(pid_t pid);
// How a zombie that no one has reaped yet ended (its wait status), from
// /proc; -1 when `pid` is no zombie.
int zombie_status(pid_t pid);

// A child's end in a shared process space. Its first process reaps it and
// then tells how it ended; the child's own process file descriptor says
// sooner that it has ended. A child that has ended but is not reaped yet (a
// zombie) has ended: it runs no more, and its number and its group's stay
// its own until it is reaped, so nothing is killed for it any more. A first
// process slow to tell is woken; one that has not told by the bound is
// given up, and the end is read from the zombie. One whose first process
// ended without telling (killed by a command, where no guard is left to
// tell in its place) is followed by its own descriptor alone: it may run on
// until what took its first process's place ends it.
struct SpacedEnd {
  int& fd;
  const Spawned& sp;
  std::optional<Clock::time_point> ended_at;
  bool woken = false;
  bool untold = false;  // its first process ended without a record

  // Whether it has ended, told or not.
  bool ended();
  // True once how it ended is known (`status` as in space_record).
  bool told(int& status, int& start_errno, int wait_ms = 0);
};

}  // namespace sx::process_detail
