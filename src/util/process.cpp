#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "util/atomic_file.hpp"
#include "util/group_watch.hpp"
#include "util/text.hpp"

extern char** environ;

namespace sx {
namespace {

using Clock = std::chrono::steady_clock;

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  ~Pipe() {
    close_fd(r);
    close_fd(w);
  }
};

// Set before any thread starts, only read afterwards.
bool g_language_told = false;
std::optional<std::string> g_inherited_language;

// The child's environment: ours, with the asked changes.
std::vector<std::string> make_env(const ProcessSpec& how) {
  std::map<std::string, std::string> env;
  for (auto& kv : inherited_environment()) {
    auto eq = kv.find('=');
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (how.path_env) env["PATH"] = *how.path_env;
  for (auto& k : how.env_unset) env.erase(k);
  for (auto& [k, v] : how.env_set) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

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
std::atomic<SpaceMode> g_space_mode{SpaceMode::Unknown};

// The first process's program, beside our executable.
const std::string& space_init_path() {
  static const std::string path = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string();
    std::string p = (exe.parent_path() / "sarvenix-cmdinit").string();
    return ::access(p.c_str(), X_OK) == 0 ? p : std::string();
  }();
  return path;
}

// The death signal set in a child is tied to the thread that created it, not
// to the process: the task pools let idle threads end, which would take the
// child with them. So such children are all created by one thread that lives
// as long as the program.
class Keeper {
 public:
  static Keeper& get() {
    static Keeper* k = new Keeper();  // never destroyed: its thread never ends
    return *k;
  }
  std::expected<Spawned, std::string> run(std::function<std::expected<Spawned, std::string>()> fn) {
    std::packaged_task<std::expected<Spawned, std::string>()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lk(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Keeper() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<std::expected<Spawned, std::string>()> t;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return !tasks_.empty(); });
          t = std::move(tasks_.front());
          tasks_.pop_front();
        }
        t();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<std::expected<Spawned, std::string>()>> tasks_;
};

// What the child of fork_exec_bound needs, all prepared before it exists.
struct BoundExec {
  const char* exe;
  char* const* argv;
  char* const* envp;
  int in, out, err;
  int report;  // the write end of the pipe that tells why an exec failed
  pid_t parent;
  const char* cwd;  // null: ours
  bool space = false;        // the first process of a process space of its own
  int status = -1;           // its socket to us, handed over as descriptor 3
  const char* uid_map = nullptr;  // set for a user space of its own: our ids, mapped to themselves
  const char* gid_map = nullptr;
  // Set with `space`: the space gets a /proc of its own; the mount's errno
  // (0 when it went through) comes back here, in our shared memory.
  int* proc_errno = nullptr;
};

// Marks a failure of setting the process space up, as opposed to the exec.
constexpr int kSpaceSetupFailed = 0x40000000;
// The error of a start whose process space the system refused: the start
// is tried again the next way.
constexpr const char* kSpaceRefused = "process space refused";

[[noreturn]] void bound_fail(int report, int e) {
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

bool write_file_raw(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = static_cast<ssize_t>(std::strlen(text));
  bool ok = ::write(fd, text, static_cast<size_t>(n)) == n;
  ::close(fd);
  return ok;
}

// The child's side. It runs in our memory, on a stack of its own, while the
// thread that made it waits: only system calls on prepared data until the
// exec, nothing allocated, no lock taken.
int bound_child(void* arg) {
  const BoundExec& b = *static_cast<const BoundExec*>(arg);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) bound_fail(b.report, errno);
  // We may have died before the line above: then no signal will come, and
  // our parent is already someone else. In a process space of our own the
  // parent has no number here; its end of the report pipe tells instead.
  if (!b.space) {
    if (::getppid() != b.parent) ::_exit(127);
  } else {
    pollfd pf{b.report, POLLOUT, 0};
    if (::poll(&pf, 1, 0) < 0 || (pf.revents & POLLERR)) ::_exit(127);
  }
  if (b.uid_map) {
    // Our own ids, mapped to themselves: the command sees the same user.
    if (!write_file_raw("/proc/self/setgroups", "deny") || !write_file_raw("/proc/self/uid_map", b.uid_map) ||
        !write_file_raw("/proc/self/gid_map", b.gid_map))
      bound_fail(b.report, kSpaceSetupFailed | errno);
  }
  if (b.proc_errno) {
    // Before the exec, while we hold every right over the new mount space.
    // Nothing mounted here may reach the machine's mounts: without that
    // assurance no /proc is mounted at all.
    int e = 0;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) e = errno;
    else if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) e = errno;
    *b.proc_errno = e;
  }
  ::setpgid(0, 0);
  // Every signal came in blocked. None of our handlers may run here (they
  // would run on our memory), so each handled signal gets its default action
  // back before any is let through, as the exec would have done; SIGPIPE,
  // SIGINT and SIGTERM get it even where we ignore them.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction cur {};
    if (::sigaction(sig, nullptr, &cur) != 0) continue;
    bool ignored = !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_IGN;
    bool dflt = !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_DFL;
    if ((!ignored && !dflt) || (ignored && (sig == SIGPIPE || sig == SIGINT || sig == SIGTERM)))
      ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(b.in, 0) < 0 || ::dup2(b.out, 1) < 0 || ::dup2(b.err, 2) < 0) bound_fail(b.report, errno);
  if (b.status >= 0) {
    if (b.status == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(b.status, 3) < 0) bound_fail(b.report, errno);
  }
  if (b.cwd && ::chdir(b.cwd) != 0) bound_fail(b.report, errno);
  ::execve(b.exe, b.argv, b.envp);
  bound_fail(b.report, errno);
}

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
                                                  int status = -1, int* proc_errno = nullptr) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  BoundExec b{exe.c_str(), argv, envp, in, out, err, report[1], ::getpid(),
              how.cwd.empty() ? nullptr : how.cwd.c_str()};
  std::string uid_map, gid_map;
  int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
  if (space == SpaceMode::Reaper) b.status = status;
  if (space == SpaceMode::Pid || space == SpaceMode::UserPid) {
    b.space = true;
    b.status = status;
    b.proc_errno = proc_errno;
    flags |= CLONE_NEWPID | CLONE_NEWNS;
  }
  if (space == SpaceMode::UserPid) {
    uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
    gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
    b.uid_map = uid_map.c_str();
    b.gid_map = gid_map.c_str();
    flags |= CLONE_NEWUSER;
  }
  // Only the keeper thread comes here, one child at a time, and it waits
  // until that child has gone through its exec: one stack serves them all.
  alignas(64) static char stack[64 * 1024];
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(bound_child, stack + sizeof stack, flags, &b);
  int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    if (b.space && (clone_errno == EPERM || clone_errno == EINVAL || clone_errno == ENOSPC ||
                    clone_errno == EUSERS || clone_errno == EACCES))
      return std::unexpected(std::string(kSpaceRefused));
    return std::unexpected(errno_text(clone_errno));
  }
  ::close(report[1]);
  int e = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &e, sizeof e);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof e)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (e & kSpaceSetupFailed) return std::unexpected(std::string(kSpaceRefused));
    return std::unexpected(errno_text(e));
  }
  return pid;
}

// One process space that children share: its first process (our child,
// started by the keeper, so it dies with us) and our socket to it.
struct SharedSpace {
  std::mutex mu;
  int ctl = -1;
  pid_t init = -1;
  bool gone = true;  // never started, or its first process has ended
};

SharedSpace& shared_space(ProcessSpace which) {
  static SharedSpace* spaces = new SharedSpace[2];  // never destroyed: starts may run at exit
  return spaces[which == ProcessSpace::Servers ? 1 : 0];
}

// Starts the space's first process, the first way this machine allows
// (remembered); false when it allows none, or the first process's program
// is missing.
bool start_space_locked(SharedSpace& sp) {
  close_fd(sp.ctl);
  sp.gone = true;
  const std::string& init = space_init_path();
  if (init.empty() || g_space_mode.load() == SpaceMode::None) return false;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return false;
  }
  std::string a0 = "sarvenix-cmdinit", a1 = "3";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  ProcessSpec how;
  how.cwd = "/";  // no folder of the user's is kept busy by it
  std::vector<SpaceMode> ways;
  SpaceMode known = g_space_mode.load();
  if (known != SpaceMode::Unknown) ways = {known};
  else if (::geteuid() == 0) ways = {SpaceMode::Pid, SpaceMode::UserPid, SpaceMode::Reaper};
  else ways = {SpaceMode::UserPid, SpaceMode::Pid, SpaceMode::Reaper};
  std::optional<pid_t> started;
  bool refused = true;
  for (SpaceMode way : ways) {
    int proc_errno = 0;
    auto forked = Keeper::get().run([&]() -> std::expected<Spawned, std::string> {
      auto p = fork_exec_bound(init, how, argv, environ, null, null, null, way, sv[1], &proc_errno);
      if (!p) return std::unexpected(p.error());
      Spawned s;
      s.pid = *p;
      return s;
    });
    if (!forked && forked.error() == kSpaceRefused) continue;
    refused = false;
    if (forked) {
      g_space_mode = way;
      started = forked->pid;
      // Kept all the same: its end still ends everything in it, which
      // matters more than numbers that agree, and another way would meet
      // the same refusal to mount.
      static std::atomic<bool> told{false};
      if (proc_errno != 0 && !told.exchange(true))
        std::fprintf(stderr, "sarvenix: process spaces run without a /proc of their own (%s): "
                     "process numbers there differ from what their commands see\n", errno_text(proc_errno).c_str());
    }
    break;
  }
  if (refused) g_space_mode = SpaceMode::None;
  ::close(null);
  ::close(sv[1]);
  if (!started) {
    ::close(sv[0]);
    return false;
  }
  sp.ctl = sv[0];
  sp.init = *started;
  sp.gone = false;
  // The watcher as well: should the kernel's guarantee fail, it still ends
  // the first process, and with it the space. Not a reaper: killed by the
  // watcher, it could not end what came to it.
  if (g_space_mode.load() != SpaceMode::Reaper) watch_group(sp.init);
  std::thread([&sp, pid = sp.init] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lk(sp.mu);
    if (sp.init == pid) sp.gone = true;
  }).detach();
  return true;
}

// Whether the first process still holds its end of our socket.
bool space_alive_locked(SharedSpace& sp) {
  if (sp.gone || sp.ctl < 0) return false;
  pollfd pf{sp.ctl, POLLOUT, 0};
  if (::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLHUP | POLLERR))) sp.gone = true;
  return !sp.gone;
}

// Hands a start to the space's first process: a byte with the descriptors.
// False when it has gone.
bool send_start_locked(SharedSpace& sp, const int (&fds)[5]) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof fds)] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctrl;
  m.msg_controllen = sizeof ctrl;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  // A first process that is behind with its reading is waited for, within
  // a bound, under the lock: starts reach it one at a time.
  const auto until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (::sendmsg(sp.ctl, &m, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && Clock::now() < until) {
      pollfd pf{sp.ctl, POLLOUT, 0};
      ::poll(&pf, 1, 100);
      continue;
    }
    sp.gone = true;
    return false;
  }
}

// Reads one record from a start's socket within `limit`; the child's number
// as we see it, and its process file descriptor (into `pidfd`, when there
// is none yet), come along with the record it sends itself. Nothing when the
// socket ended or the time ran out (`ended` tells which).
std::optional<SpaceRecord> read_start_record(int fd, std::chrono::milliseconds limit, pid_t* sender, bool* ended,
                                             int* pidfd) {
  *ended = false;
  pollfd pf{fd, POLLIN, 0};
  int pr;
  do {
    pr = ::poll(&pf, 1, static_cast<int>(limit.count()));
  } while (pr < 0 && errno == EINTR);
  if (pr <= 0) return std::nullopt;
  SpaceRecord r{};
  iovec iov{&r, sizeof r};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctrl;
  m.msg_controllen = sizeof ctrl;
  ssize_t got;
  do {
    got = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); got >= 0 && c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS) {
      ucred cr;
      std::memcpy(&cr, CMSG_DATA(c), sizeof cr);
      *sender = cr.pid;
    } else if (c->cmsg_type == SCM_RIGHTS) {
      for (std::size_t k = 0; k < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++k) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + k * sizeof(int), sizeof passed);
        if (*pidfd < 0 && r.kind == kSpaceStarting) *pidfd = passed;
        else ::close(passed);
      }
    }
  }
  if (got != static_cast<ssize_t>(sizeof r)) {
    *ended = true;
    return std::nullopt;
  }
  return r;
}

// How soon a space's first process answers (a start, a child's end): one
// later than kSpaceWake is woken, as a command may have stopped it (kill
// -STOP $PPID where there is no space to shield it); one that has still not
// answered at kSpaceAnswerBound is given up.
constexpr std::chrono::milliseconds kSpaceWake{500};
constexpr std::chrono::milliseconds kSpaceAnswerBound{10000};

// Wakes a space's first process that is late to answer, while it is still
// the one that started the child.
void wake_space(ProcessSpace which, pid_t init) {
  SharedSpace& sp = shared_space(which);
  std::lock_guard lk(sp.mu);
  if (sp.init == init && !sp.gone) ::kill(-init, SIGCONT);
}

// Gives up a space whose first process does not answer: it ends now with
// all it holds, as it could not be trusted to end that with the program,
// and the next start makes a fresh one. Without a space the first process
// is the guard, which ends its worker and all that comes to it; in a space
// the kernel ends everything in it with its first process.
void give_up_space(ProcessSpace which, pid_t init) {
  SharedSpace& sp = shared_space(which);
  std::lock_guard lk(sp.mu);
  if (sp.init != init || sp.gone) return;
  ::kill(-init, SIGCONT);
  ::kill(init, g_space_mode.load() == SpaceMode::Reaper ? SIGTERM : SIGKILL);
  close_fd(sp.ctl);
  sp.gone = true;
}

// Starts a child in the shared process space `which`, starting the space
// first when it is not running; nothing when this machine gives no space.
// The child's number is the one we see; its end comes on `status`.
std::optional<std::expected<Spawned, std::string>> start_in_space(ProcessSpace which, const std::string& exe,
                                                                 const ProcessSpec& how,
                                                                 const std::vector<std::string>& argv_s,
                                                                 const std::vector<std::string>& env_s, int in,
                                                                 int out, int err) {
  SharedSpace& sp = shared_space(which);
  {
    std::lock_guard lk(sp.mu);
    if (!space_alive_locked(sp) && !start_space_locked(sp)) return std::nullopt;
  }
  // What to run travels in a memory file: a command line may be far larger
  // than one message on the socket.
  std::string req(8, '\0');
  const auto argc = static_cast<std::uint32_t>(argv_s.size()), envc = static_cast<std::uint32_t>(env_s.size());
  std::memcpy(req.data(), &argc, 4);
  std::memcpy(req.data() + 4, &envc, 4);
  std::string cwd = how.cwd;
  if (cwd.empty()) {
    std::error_code ec;
    cwd = std::filesystem::current_path(ec).string();
  }
  req.append(exe).push_back('\0');
  req.append(cwd).push_back('\0');
  for (auto& a : argv_s) req.append(a).push_back('\0');
  for (auto& e : env_s) req.append(e).push_back('\0');
  int mem = ::memfd_create("sarvenix-start", MFD_CLOEXEC);
  if (mem < 0) return std::unexpected(errno_text(errno));
  for (size_t off = 0; off < req.size();) {
    ssize_t w = ::write(mem, req.data() + off, req.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = errno;
      ::close(mem);
      return std::unexpected(errno_text(e));
    }
    off += static_cast<size_t>(w);
  }
  // A space that ended just now (killed from outside, or at the end of the
  // watched groups), or that was given up before the child started, is
  // started again, once.
  int why = ECHILD;
  for (int attempt = 0; attempt < 2; ++attempt) {
    pid_t init = -1;
    int rep[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, rep) != 0) {
      why = errno;
      break;
    }
    int one = 1;
    ::setsockopt(rep[0], SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    bool sent = false;
    {
      std::lock_guard lk(sp.mu);
      if (space_alive_locked(sp) || start_space_locked(sp)) {
        init = sp.init;
        sent = send_start_locked(sp, {mem, in, out, err, rep[1]});
      } else if (g_space_mode.load() == SpaceMode::None) {
        ::close(rep[0]);
        ::close(rep[1]);
        ::close(mem);
        return std::nullopt;
      }
    }
    ::close(rep[1]);
    if (!sent) {
      ::close(rep[0]);
      continue;
    }
    const auto sent_at = Clock::now();
    pid_t pid = -1;
    int pidfd = -1;
    bool woken = false;
    auto started = [&] {
      ::close(mem);
      // The watcher as well, for the child's own group.
      watch_group(pid);
      Spawned s;
      s.pid = pid;
      s.status = rep[0];
      s.pidfd = pidfd;
      s.space = which;
      s.space_init = init;
      return s;
    };
    for (;;) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_at);
      const auto left = (woken ? kSpaceAnswerBound : kSpaceWake) - waited;
      bool ended = false;
      pid_t sender = -1;
      auto r = read_start_record(rep[0], std::max(left, std::chrono::milliseconds(0)), &sender, &ended, &pidfd);
      if (!r && !ended && !woken) {
        wake_space(which, init);
        woken = true;
        continue;
      }
      if (!r && !ended && pid > 0 && pidfd >= 0) {
        // It runs, or has run, unseen by its first process, which has not
        // told since: its own end tells the rest (see SpacedEnd).
        return started();
      }
      if (!r && ended && pid > 0) {
        // Its first process ended after the child's start was recorded (a
        // command may kill its parent where no space shields it): the
        // child may have run in part, or run on, and must never run a
        // second time. Its own end tells the rest (see SpacedEnd).
        return started();
      }
      if (!r) {
        why = ended ? ECHILD : ETIMEDOUT;
        // Started but never heard of again: it must not run on unseen.
        if (pid > 0) ::kill(-pid, SIGKILL), ::kill(pid, SIGKILL);
        // Nothing of it started there: a fresh space starts it.
        if (!ended && pid <= 0) {
          give_up_space(which, init);
          why = ECHILD;
        }
        break;
      }
      if (r->kind == kSpaceStarting) {
        pid = sender;
        continue;
      }
      if (r->kind == kSpaceFailed) {
        ::close(rep[0]);
        close_fd(pidfd);
        ::close(mem);
        return std::unexpected(errno_text(r->value));
      }
      if (r->kind == kSpaceRunning && pid > 0) return started();
      why = EPROTO;
      break;
    }
    ::close(rep[0]);
    close_fd(pidfd);
    if (why != ECHILD) break;
  }
  ::close(mem);
  return std::unexpected(errno_text(why));
}

std::expected<Spawned, std::string> spawn_piped(const ProcessSpec& how) {
  std::string exe = how.program;
  if (exe.find('/') == std::string::npos) {
    const char* p = std::getenv("PATH");
    exe = find_in_path(how.program, how.path_env ? *how.path_env : (p ? p : "/usr/bin:/bin"));
    if (exe.empty()) return std::unexpected(how.program + ": " + errno_text(ENOENT));
  }
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return std::unexpected(errno_text(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  posix_spawn_file_actions_adddup2(&fa, err.w, 2);
  if (!how.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, how.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a kill also reaches what it started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s;
  argv_s.push_back(how.program);
  for (auto& a : how.args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = make_env(how);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int status_fd = -1;
  std::optional<std::expected<Spawned, std::string>> spaced;
  if (how.die_with_parent && how.space != ProcessSpace::Outside)
    spaced = start_in_space(how.space, exe, how, argv_s, env_s, in.r, out.w, err.w);
  if (spaced) {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (!*spaced) return std::unexpected(how.program + ": " + spaced->error());
    pid = (*spaced)->pid;
    status_fd = (*spaced)->status;
  } else if (how.die_with_parent) {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    auto forked = Keeper::get().run([&]() -> std::expected<Spawned, std::string> {
      auto p = fork_exec_bound(exe, how, argv.data(), envp.data(), in.r, out.w, err.w);
      if (!p) return std::unexpected(p.error());
      Spawned s;
      s.pid = *p;
      return s;
    });
    if (!forked) return std::unexpected(how.program + ": " + forked.error());
    pid = forked->pid;
    // The death signal reaches the child alone; what it starts dies with
    // this program through the watcher of its group.
    watch_group(pid);
  } else {
    int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(how.program + ": " + errno_text(rc));
  }

  Spawned s = spaced && *spaced ? **spaced : Spawned{};
  s.pid = pid;
  s.status = status_fd;
  s.in = in.w;
  in.w = -1;
  s.out = out.r;
  out.r = -1;
  s.err = err.r;
  err.r = -1;
  return s;
}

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
// Output a grandchild may still send after the child itself has ended.
constexpr std::chrono::milliseconds kDrainAfterExit{100};
// How often a run that ends a stopped child looks whether it stopped.
constexpr std::chrono::milliseconds kStopLook{100};

// Reaps `pid` within `limit`; true with its status, false when it still runs.
bool reap_within(pid_t pid, int& status, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return true;
    if (w < 0 && errno != EINTR) {
      status = -1;  // not our child any more: nothing left to reap
      return true;
    }
    if (Clock::now() >= until) return false;
    ::usleep(2000);
  }
}

// Leaves the last wait for a killed child to a thread of its own, so no
// caller waits without a bound and no zombie is left behind.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void kill_group(pid_t pid) {
  if (pid <= 0) return;
  // The group first (it holds the child and what it started), then the child
  // itself in case it left the group.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

void set_inherited_language(std::optional<std::string> value) {
  g_inherited_language = std::move(value);
  g_language_told = true;
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    if (kv.find('=') == std::string_view::npos) continue;
    if (g_language_told && kv.starts_with("LANGUAGE=")) continue;
    out.emplace_back(kv);
  }
  if (g_language_told && g_inherited_language) out.push_back("LANGUAGE=" + *g_inherited_language);
  return out;
}

bool process_spaces_available() {
  SharedSpace& sp = shared_space(ProcessSpace::Commands);
  std::lock_guard lk(sp.mu);
  if (!space_alive_locked(sp) && !start_space_locked(sp)) return false;
  const SpaceMode mode = g_space_mode.load();
  return mode == SpaceMode::Pid || mode == SpaceMode::UserPid;
}

bool commands_mount_apart() { return process_spaces_available() && g_space_mode.load() == SpaceMode::Pid; }

namespace {

// A mount table's file tells by poll whether its mounts changed since it
// was opened (or last asked).
bool mounts_changed(int fd) {
  pollfd pf{fd, POLLPRI, 0};
  return fd >= 0 && ::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLPRI | POLLERR));
}

}  // namespace

CommandsMountWatch::CommandsMountWatch() {
  if (!commands_mount_apart()) return;
  SharedSpace& sp = shared_space(ProcessSpace::Commands);
  std::lock_guard lk(sp.mu);
  if (!space_alive_locked(sp)) return;
  space_ = ::open(("/proc/" + std::to_string(sp.init) + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC);
  machine_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

CommandsMountWatch::~CommandsMountWatch() {
  close_fd(space_);
  close_fd(machine_);
}

bool CommandsMountWatch::changed() const { return mounts_changed(space_) && !mounts_changed(machine_); }

std::string signal_name(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "信号 " + std::to_string(sig);
}

std::string find_in_path(const std::string& program, const std::string& path) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos)
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + program;
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
      return cand;
    start = end + 1;
  }
  return {};
}

namespace {

// How a child in a shared process space ended, from its first process's
// record, waiting at most `wait_ms`: true once known (`status` then holds
// the wait status, or -1 when the first process ended without a record;
// `start_errno` is set when the child could not start).
// `unrecorded` is set when the first process ended without telling.
bool space_record(int& fd, int& status, int& start_errno, int wait_ms = 0, bool* unrecorded = nullptr) {
  if (fd < 0) return false;
  const auto until = Clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
  SpaceRecord r{};
  ssize_t got;
  for (;;) {
    int left = wait_ms;
    if (wait_ms > 0)
      left = static_cast<int>(std::max<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count(), 0));
    pollfd pf{fd, POLLIN, 0};
    const int pr = ::poll(&pf, 1, left);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    got = ::recv(fd, &r, sizeof r, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Late news of the exec (a start that stopped waiting for it) is no end.
    if (got == static_cast<ssize_t>(sizeof r) && r.kind == kSpaceRunning) continue;
    break;
  }
  close_fd(fd);
  if (got != static_cast<ssize_t>(sizeof r)) {
    status = -1;
    if (unrecorded) *unrecorded = true;
  } else if (r.kind == kSpaceFailed) {
    start_errno = r.value;
    status = -1;
  } else {
    status = r.value;
  }
  return true;
}

// The fields of a process's stat line from its state on (field 3); empty
// when it is gone.
std::string stat_from_state(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold anything; the fields after it do not.
  const auto close = stat ? stat->rfind(')') : std::string::npos;
  return close == std::string::npos ? std::string() : stat->substr(close + 1);
}

// Whether `pid` is held by a stop signal (not by a debugger).
bool stopped_by_signal(pid_t pid) {
  std::istringstream fields(stat_from_state(pid));
  std::string state;
  return fields >> state && state == "T";
}

// How a zombie that no one has reaped yet ended (its wait status), from
// /proc; -1 when `pid` is no zombie.
int zombie_status(pid_t pid) {
  std::istringstream fields(stat_from_state(pid));
  std::string state, field;
  if (!(fields >> state) || state != "Z") return -1;
  // The wait status is field 52; the state was field 3.
  for (int k = 4; k <= 52; ++k)
    if (!(fields >> field)) return -1;
  return std::atoi(field.c_str());
}

// A child's end in a shared process space. Its first process reaps it and
// then tells how it ended; the child's own process file descriptor says
// sooner that it has ended. A child that has ended but is not reaped yet (a
// zombie) has ended: it runs no more, and its number and its group's stay
// its own until it is reaped, so nothing is killed for it any more. A first
// process slow to tell is woken; one that has not told by the bound is
// given up, and the end is read from the zombie. One whose first process
// ended without telling (killed by a command) is followed by its own
// descriptor alone: it may run on until what took its first process's
// place ends it.
struct SpacedEnd {
  int& fd;
  const Spawned& sp;
  std::optional<Clock::time_point> ended_at;
  bool woken = false;
  bool untold = false;  // its first process ended without a record

  bool ended() {
    if (!ended_at && sp.pidfd >= 0) {
      pollfd pf{sp.pidfd, POLLIN, 0};
      if (::poll(&pf, 1, 0) > 0) ended_at = Clock::now();
    }
    return ended_at.has_value();
  }
  // True once how it ended is known (`status` as in space_record).
  bool told(int& status, int& start_errno, int wait_ms = 0) {
    if (!untold && space_record(fd, status, start_errno, wait_ms, &untold) && !(untold && sp.pidfd >= 0))
      return true;
    if (!ended()) return false;
    if (untold) {
      // No one is left to tell: what is read from the zombie, if any.
      status = zombie_status(sp.pid);
      return true;
    }
    const auto since = Clock::now() - *ended_at;
    if (since >= kSpaceWake && !woken) {
      wake_space(sp.space, sp.space_init);
      woken = true;
    }
    if (since < kSpaceAnswerBound) return false;
    status = zombie_status(sp.pid);
    give_up_space(sp.space, sp.space_init);
    close_fd(fd);
    return true;
  }
};

}  // namespace

namespace {
std::function<void(pid_t)> g_time_up_hook;
}

void set_run_time_up_hook(std::function<void(pid_t)> hook) { g_time_up_hook = std::move(hook); }

RunResult run_process(const ProcessSpec& how, const RunOptions& opt, std::stop_token stop) {
  RunResult res;
  auto sp = spawn_piped(how);
  if (!sp) {
    res.start_error = sp.error();
    return res;
  }
  res.started = true;
  auto deadline = Clock::now() + opt.timeout;
  // In a shared process space the command's end comes as a record from the
  // space's first process, which is the one to reap it.
  int space_fd = sp->status;
  const bool spaced = space_fd >= 0;
  int start_errno = 0;
  SpacedEnd spaced_end{space_fd, *sp};
  // Whether it runs still: ended but not yet told is no longer running, and
  // is no longer killed.
  auto runs = [&] { return !spaced || !spaced_end.ended(); };
  auto ended = [&](int& st) -> bool {
    if (spaced) return spaced_end.told(st, start_errno);
    pid_t w = ::waitpid(sp->pid, &st, WNOHANG);
    if (w == sp->pid) return true;
    if (w < 0 && errno != EINTR) {
      st = -1;  // not our child any more: nothing left to reap
      return true;
    }
    return false;
  };

  int in = sp->in, fds[2] = {sp->out, sp->err};
  std::string* bufs[2] = {&res.out, &res.err};
  size_t in_off = 0;
  if (how.stdin_data.empty()) close_fd(in);
  else ::fcntl(in, F_SETFL, O_NONBLOCK);

  bool killed = false;
  // The child's own end is what counts: a grandchild that inherited the
  // pipes may keep them open long after it.
  bool reaped = false;
  int status = 0;
  std::optional<Clock::time_point> drain_until;
  // A child held by a stop signal would hold the run to its time limit.
  auto next_stop_look = Clock::now();
  auto stopped = [&] {
    if (!opt.end_when_stopped || Clock::now() < next_stop_look) return false;
    next_stop_look = Clock::now() + kStopLook;
    return runs() && stopped_by_signal(sp->pid);
  };
  while (fds[0] >= 0 || fds[1] >= 0) {
    if (!reaped && ended(status)) {
      reaped = true;
      drain_until = Clock::now() + kDrainAfterExit;
    }
    if (drain_until && Clock::now() >= *drain_until) break;
    if (!reaped && !res.stopped && Clock::now() >= deadline && runs()) {
      res.timed_out = true;
      break;
    }
    if (!reaped && !res.stopped && stopped()) {
      // What it wrote before it stopped is still read, as after an end.
      res.stopped = true;
      drain_until = Clock::now() + kDrainAfterExit;
    }
    if (stop.stop_requested()) {
      res.cancelled = true;
      break;
    }
    pollfd pf[3];
    int n = 0;
    int idx[3];
    for (int k = 0; k < 2; ++k)
      if (fds[k] >= 0) {
        pf[n] = {fds[k], POLLIN, 0};
        idx[n++] = k;
      }
    if (in >= 0) {
      pf[n] = {in, POLLOUT, 0};
      idx[n++] = 2;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int wait_ms = static_cast<int>(std::min<long long>(std::max<long long>(left.count(), 0), reaped ? 10 : 20));
    int pr = ::poll(pf, n, wait_ms);
    if (pr < 0 && errno != EINTR) break;
    for (int k = 0; k < n && pr > 0; ++k) {
      if (!pf[k].revents) continue;
      if (idx[k] == 2) {
        SigpipeBlock no_sigpipe;
        ssize_t w = ::write(in, how.stdin_data.data() + in_off, how.stdin_data.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) close_fd(in);
        if (in_off >= how.stdin_data.size()) close_fd(in);
        continue;
      }
      int i = idx[k];
      char buf[65536];
      ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r > 0) {
        size_t room = opt.max_output > bufs[i]->size() ? opt.max_output - bufs[i]->size() : 0;
        bufs[i]->append(buf, std::min(room, static_cast<size_t>(r)));
        if (room < static_cast<size_t>(r)) (i == 0 ? res.out_cut : res.err_cut) = true;
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fds[i]);
      }
    }
  }
  if ((res.timed_out || res.cancelled || res.stopped) && !reaped) {
    if (g_time_up_hook) g_time_up_hook(sp->pid);
    // Once it has ended, its number may name someone else's process, and
    // its group may hold only what it left running.
    if (ended(status)) {
      reaped = true;
    } else if (runs()) {
      kill_group(sp->pid);
      killed = true;
    }
  }
  close_fd(in);
  close_fd(fds[0]);
  close_fd(fds[1]);

  // Both pipes are closed: the child is ending or has ended. Reap it once; a
  // child that keeps running with its pipes closed is killed at the deadline.
  while (!reaped) {
    if (killed) {
      if (spaced) {
        if (!space_record(space_fd, status, start_errno, static_cast<int>(kReapBound.count()))) status = -1;
      } else if (!reap_within(sp->pid, status, kReapBound)) {
        reap_in_background(sp->pid);
        status = -1;
      }
      break;
    }
    if (ended(status)) break;
    if (!runs()) {
      ::usleep(5000);
    } else {
      if (Clock::now() >= deadline) {
        res.timed_out = true;
        kill_group(sp->pid);
        killed = true;
      } else if (stop.stop_requested()) {
        res.cancelled = true;
        kill_group(sp->pid);
        killed = true;
      } else if (stopped()) {
        res.stopped = true;
        kill_group(sp->pid);
        killed = true;
      } else {
        ::usleep(5000);
      }
    }
  }
  close_fd(sp->pidfd);
  if (spaced) {
    close_fd(space_fd);
    if (start_errno) {
      res.started = false;
      res.start_error = how.program + ": " + errno_text(start_errno);
      return res;
    }
  }
  if (status != -1) {
    if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) res.term_signal = WTERMSIG(status);
  }
  return res;
}

// ---- Child ----------------------------------------------------------------

struct Child::Readers {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

namespace {

void read_lines(int fd, Child::LineFn fn, std::shared_ptr<void> keep,
                std::function<void()> done, Child::LineEnd ends, std::function<void()> on_end,
                Child::LineBound bound) {
  (void)keep;
  const char* breaks = ends == Child::LineEnd::CrOrLf ? "\r\n" : "\n";
  const std::size_t max = bound.max_bytes ? bound.max_bytes : std::string::npos;
  std::string pending;
  // Inside a line past the bound: its bytes are dropped up to its end.
  bool dropping = false;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    std::string_view got(buf, static_cast<size_t>(r));
    size_t i = 0;
    while (i < got.size()) {
      size_t end = got.find_first_of(breaks, i);
      if (dropping) {
        if (end == std::string_view::npos) break;
        dropping = false;
        i = end + 1;
        continue;
      }
      size_t take = (end == std::string_view::npos ? got.size() : end) - i;
      if (take > max - pending.size()) {
        pending.append(got.substr(i, max - pending.size()));
        std::string head = utf8_lossy(pending);
        pending.clear();
        dropping = true;
        if (bound.on_cut) bound.on_cut(head);
        else if (fn) fn(head);
        continue;
      }
      pending.append(got.substr(i, take));
      if (end == std::string_view::npos) break;
      i = end + 1;
      std::string line = std::move(pending);
      pending.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (fn) fn(utf8_lossy(line));
    }
  }
  if (!pending.empty() && fn) fn(utf8_lossy(pending));
  ::close(fd);
  if (on_end) on_end();
  done();
}

}  // namespace

std::expected<std::shared_ptr<Child>, std::string> Child::spawn(const ProcessSpec& how,
                                                               LineFn on_stdout,
                                                               LineFn on_stderr, LineEnd ends,
                                                               std::function<void()> on_stdout_end,
                                                               LineBound out_bound, LineBound err_bound) {
  auto sp = spawn_piped(how);
  if (!sp) return std::unexpected(sp.error());
  std::shared_ptr<Child> c(new Child());
  c->pid_ = sp->pid;
  // Non-blocking: a child that stops reading must not hold a writer beyond
  // its deadline.
  ::fcntl(sp->in, F_SETFL, ::fcntl(sp->in, F_GETFL) | O_NONBLOCK);
  c->stdin_fd_ = sp->in;
  c->space_fd_ = sp->status;
  // In a space its first process's record is what is waited on.
  if (c->space_fd_ < 0) c->pidfd_ = open_pidfd(sp->pid);
  else close_fd(sp->pidfd);
  c->readers_ = std::make_shared<Readers>();
  c->readers_->running = 2;
  auto rd = c->readers_;
  auto done = [rd] {
    std::lock_guard lk(rd->mu);
    --rd->running;
    rd->cv.notify_all();
  };
  // Readers end with the pipe; they hold only the shared counter, not the
  // child, so dropping the last owner of the child never waits on them.
  std::thread(read_lines, sp->out, std::move(on_stdout), rd, done, ends, std::move(on_stdout_end),
              std::move(out_bound))
      .detach();
  std::thread(read_lines, sp->err, std::move(on_stderr), rd, done, ends, nullptr, std::move(err_bound)).detach();
  return c;
}

Child::~Child() {
  {
    std::lock_guard lk(mu_);
    if (!reap_locked(false)) {
      kill_group(pid_);
      int st, start_errno = 0;
      if (space_fd_ >= 0) {
        if (!space_record(space_fd_, st, start_errno, static_cast<int>(kReapBound.count()))) st = -1;
      } else if (!reap_within(pid_, st, kReapBound)) {
        reap_in_background(pid_);
        st = -1;
      }
      status_ = st;
    }
  }
  close_fd(stdin_fd_);
  close_fd(pidfd_);
  close_fd(space_fd_);
}

std::optional<int> Child::reap_locked(bool block) {
  if (status_) return status_;
  if (space_fd_ >= 0) {
    int st = -1, start_errno = 0;
    if (!space_record(space_fd_, st, start_errno, block ? -1 : 0)) return std::nullopt;
    // One that could not start ended as its exec's failure does.
    status_ = start_errno ? (127 << 8) : st;
    return status_;
  }
  int st;
  pid_t w;
  do {
    w = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (w < 0 && errno == EINTR);
  if (w == pid_) status_ = st;
  else if (w < 0) status_ = -1;  // not our child any more: nothing left to reap
  return status_;
}

void Child::kill() {
  stdin_done_ = true;
  std::lock_guard lk(mu_);
  // Once it has ended, its number may name someone else's process.
  if (!reap_locked(false)) kill_group(pid_);
}

void Child::terminate() {
  std::lock_guard lk(mu_);
  if (reap_locked(false) || pid_ <= 0) return;
  // One signal: the group holds the child unless it has left it, and a
  // second SIGTERM that comes once the first was handled is, to many
  // servers, the word to stop saving and quit at once.
  const bool leads = ::getpgid(pid_) == pid_;
  ::kill(-pid_, SIGTERM);
  if (!leads) ::kill(pid_, SIGTERM);
}

void Child::close_stdin() {
  stdin_done_ = true;
  std::lock_guard lk(stdin_mu_);
  close_fd(stdin_fd_);
}

std::size_t Child::write_stdin_until(std::string_view data, Clock::time_point deadline, int* err) {
  std::lock_guard lk(stdin_mu_);
  auto short_by = [&](int e, std::size_t written) {
    if (err) *err = e;
    return written;
  };
  if (stdin_fd_ < 0) return short_by(EBADF, 0);
  SigpipeBlock no_sigpipe;
  std::size_t off = 0;
  while (off < data.size()) {
    if (stdin_done_) return short_by(EPIPE, off);
    ssize_t w = ::write(stdin_fd_, data.data() + off, data.size() - off);
    if (w >= 0) {
      off += static_cast<std::size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return short_by(errno, off);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return short_by(ETIMEDOUT, off);
    // In short slices, so that a kill or a close is noticed soon.
    pollfd pf{stdin_fd_, POLLOUT, 0};
    ::poll(&pf, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
  return off;
}

bool Child::write_stdin(const std::string& data, int* err) {
  int e = 0;
  std::size_t n = write_stdin_until(data, Clock::time_point::max(), &e);
  if (e == 0 && n == data.size()) return true;
  if (err) *err = e;
  return false;
}

std::optional<int> Child::try_wait() {
  std::lock_guard lk(mu_);
  return reap_locked(false);
}

bool Child::exited() const {
  std::lock_guard lk(mu_);
  return status_.has_value();
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (auto s = reap_locked(false)) return s;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    int ms = static_cast<int>(std::min<long long>(left.count(), 50));
    if (pidfd_ >= 0) {
      pollfd pf{pidfd_, POLLIN, 0};
      ::poll(&pf, 1, ms);
    } else {
      ::usleep(static_cast<useconds_t>(std::min(ms, 10)) * 1000);
    }
  }
}

void Child::kill_and_wait(std::chrono::milliseconds limit) {
  kill();
  close_stdin();
  wait_for(limit);
  std::unique_lock lk(readers_->mu);
  readers_->cv.wait_for(lk, limit, [&] { return readers_->running == 0; });
}

}  // namespace sx
