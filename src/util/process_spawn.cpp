// Starting children: through posix_spawn, or, for one that must die with
// the program, on one long-lived thread with the death signal set between
// its start and its exec, as the first process of a process space when
// asked for one.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include "util/group_watch.hpp"
#include "util/process_internal.hpp"
#include "util/text.hpp"

namespace sx::process_detail {
namespace {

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

}  // namespace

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

std::expected<Spawned, std::string> on_keeper_thread(std::function<std::expected<Spawned, std::string>()> fn) {
  return Keeper::get().run(std::move(fn));
}

std::expected<pid_t, std::string> fork_exec_bound(const std::string& exe, const ProcessSpec& how,
                                                  char* const* argv, char* const* envp, int in,
                                                  int out, int err, SpaceMode space,
                                                  int status, int* proc_errno) {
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
    auto forked = on_keeper_thread([&]() -> std::expected<Spawned, std::string> {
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

}  // namespace sx::process_detail
