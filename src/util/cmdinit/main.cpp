// The first process of a process space that the program's shell commands
// (or, in a second space, its MCP servers) share.
//
// It is started with a parent-death signal tied to the program: when the
// program ends in any way, the kernel kills it, and with the first process
// of a process space the kernel kills every process in that space. So
// nothing started here (in the background, in a new session, three levels
// down) can outlive the program, with or without its watcher. It also
// leaves, and the space with it, when the program closes its socket.
//
// Where the system gives no process space, it runs without one (its number
// is then not 1) as the reaper of what it starts: whatever those leave
// behind comes to it when its parent ends. When the program ends in any way
// (its socket closes, or the death signal, here SIGTERM, arrives) it kills
// all of that itself before it leaves. Then it also splits in two: the
// process the program started stays as a guard above the one that does the
// work, under a name of its own ("cmdinit-guard"), so that a kill of every
// process named after the program (pkill -9 sarvenix) leaves one of the two
// to end what the commands left. Each watches the other: the worker gets
// the guard's end as its death signal, and whatever the worker held comes
// to the guard, a reaper too, when the worker ends; the guard then ends it
// all. The guard also wakes a worker that a command stopped (kill -STOP
// $PPID), as the kernel would ignore that stop in a process space, and the
// worker wakes its guard, which a command may stop as well. Each started
// program hands the guard a copy of its socket to the program before its
// exec, so that when the worker ends first (kill -9 $PPID from a command)
// the guard, which then reaps the command, tells how it ended.
//
// Usage: sarvenix-cmdinit SOCKET_FD
// Each message on the socket asks for one program to start: one byte, with
// five descriptors: a memory file holding what to run, the program's
// standard input, output and error, and a socket of its own on which its
// start and its end are told (see SpaceRecord in util/process_internal.hpp).
// The started program sends the first record itself, so the kernel attaches
// its number as the program sees it, with a process file descriptor of
// itself. What ends here without such a socket (what the started programs
// left behind) is only reaped.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "util/process.hpp"

namespace {

struct Record {
  std::int32_t kind;
  std::int32_t value;
};
// Record kinds, as util/process_space_start.cpp and process_end.cpp read them.
constexpr std::int32_t kEnded = 0;     // value: the wait status
constexpr std::int32_t kFailed = 1;    // value: errno; it never ran
constexpr std::int32_t kStarting = 2;  // sent by the program itself, just before its exec
constexpr std::int32_t kRunning = 3;   // its exec went through

void send_record(int fd, Record r) {
  if (fd < 0) return;
  while (::send(fd, &r, sizeof r, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

struct Run {
  int report = -1;  // the program's socket for this start
  int exec = -1;    // closes at the exec; carries errno when it failed
};

// Without a space: the worker's end of its socket to the guard, which every
// program it starts inherits until its exec.
int g_guard_link = -1;

// Sends `len` bytes with the descriptor `fd` attached (none when it is -1).
void send_with_fd(int sock, const void* data, std::size_t len, int fd, int flags) {
  iovec iov{const_cast<void*>(data), len};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (fd >= 0) {
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  while (::sendmsg(sock, &m, flags) < 0 && errno == EINTR) {
  }
}

// What a started program tells the guard: its number, with a copy of its
// socket to the program. Never waits: a guard that is behind (or stopped)
// costs this program's end only its status, should the guard be the one to
// reap it.
void tell_guard_of(int report) {
  if (g_guard_link < 0) return;
  const std::int32_t pid = ::getpid();
  send_with_fd(g_guard_link, &pid, sizeof pid, report, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Tells the start's exec pipe why it failed, and ends the forked child.
[[noreturn]] void fail_start(int exec_pipe, int e) {
  (void)!::write(exec_pipe, &e, sizeof e);
  ::_exit(127);
}

// The first record, from the started program itself, with a process file
// descriptor of its own attached: through it the program sees the command
// end even when we are too late to tell (or cannot, being stopped).
void send_starting(int report) {
  const Record r{kStarting, static_cast<std::int32_t>(::getpid())};
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  send_with_fd(report, &r, sizeof r, self, MSG_NOSIGNAL);
  if (self >= 0) ::close(self);
}

// In the forked child: sets the program up and runs it; never returns.
[[noreturn]] void exec_request(int memfd, const int std_fds[3], int report, int exec_pipe) {
  auto fail = [&](int e) { fail_start(exec_pipe, e); };
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  struct stat st {};
  if (::fstat(memfd, &st) != 0) fail(errno);
  if (st.st_size <= 8 || static_cast<std::size_t>(st.st_size) > sx::kMaxSpaceRequest) fail(E2BIG);
  std::string buf(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(memfd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : EINVAL);
    got += static_cast<size_t>(n);
  }
  ::close(memfd);
  // Two counts, then the program, the folder, the arguments and the
  // environment, each ending in a zero byte.
  std::uint32_t argc = 0, envc = 0;
  std::memcpy(&argc, buf.data(), 4);
  std::memcpy(&envc, buf.data() + 4, 4);
  std::vector<char*> parts;
  for (size_t i = 8; i < buf.size();) {
    size_t end = buf.find('\0', i);
    if (end == std::string::npos) fail(EINVAL);
    parts.push_back(buf.data() + i);
    i = end + 1;
  }
  if (parts.size() != 2u + argc + envc) fail(EINVAL);
  std::vector<char*> argv(parts.begin() + 2, parts.begin() + 2 + argc);
  argv.push_back(nullptr);
  std::vector<char*> envp(parts.begin() + 2 + argc, parts.end());
  envp.push_back(nullptr);

  for (int fd = 0; fd < 3; ++fd)
    if (::dup2(std_fds[fd], fd) < 0) fail(errno);
  for (int fd = 0; fd < 3; ++fd)
    if (std_fds[fd] > 2) ::close(std_fds[fd]);
  if (*parts[1] && ::chdir(parts[1]) != 0) fail(errno);
  send_starting(report);
  tell_guard_of(report);
  ::execve(parts[0], argv.data(), envp.data());
  fail_start(exec_pipe, errno);
}

// A process's state letter and parent, from its stat line.
bool read_stat(long pid, char* state, long* ppid) {
  char path[64], stat[512];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return false;
  stat[n] = 0;
  // The name in parentheses may hold anything; the state and the parent
  // follow its last closing one.
  const char* close = std::strrchr(stat, ')');
  return close && std::sscanf(close + 1, " %c %ld", state, ppid) == 2;
}

// The processes whose parent we are: those we started, and those that came
// to us when their own parent ended.
std::vector<pid_t> our_children(pid_t me) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    char state;
    long ppid;
    if (read_stat(pid, &state, &ppid) && ppid == me) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// How often the worker looks whether its guard was stopped: no signal
// tells a child that its parent stopped, and a command may stop both
// (kill -STOP up its parent chain); a stopped guard would end nothing.
constexpr int kGuardLookMs = 200;

// The worker wakes its guard when a command stopped it, as the guard wakes
// the worker. A debugger's hold ('t') is not undone by a wake. Only while
// the guard is still our parent: once it has ended, its number may name
// another process.
void wake_guard_if_stopped(pid_t guard) {
  char state;
  long ppid;
  if (guard > 0 && ::getppid() == guard && read_stat(guard, &state, &ppid) && state == 'T') ::kill(guard, SIGCONT);
}

// As a reaper: kills every process of ours, then those that come to us as
// the killed ones end, until none is left; `reaped` hears how each ended.
// Each process is killed by its own number, never by its group: a process
// group may hold processes that are not ours. Bounded: one stuck in the
// kernel dies of the kill it got once it comes out.
template <class Reaped>
void end_everything(Reaped reaped) {
  const pid_t me = ::getpid();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    for (pid_t p : our_children(me)) ::kill(p, SIGKILL);
    int st;
    pid_t w;
    while ((w = ::waitpid(-1, &st, WNOHANG)) > 0) reaped(w, st);
    if (w < 0 && errno == ECHILD) return;
    if (std::chrono::steady_clock::now() >= until) return;
    ::usleep(1000);
  }
}

// The guard's name, in /proc's name and in its command line alike: nothing
// that a kill of every process named after the program matches.
constexpr char kGuardName[] = "cmdinit-guard";

void take_guard_name(int argc, char** argv) {
  ::prctl(PR_SET_NAME, kGuardName);
  // The arguments lie one after another; the last one's zero byte stays.
  char* at = argv[0];
  const std::size_t room = static_cast<std::size_t>(argv[argc - 1] + std::strlen(argv[argc - 1]) - at);
  std::memset(at, 0, room);
  std::memcpy(at, kGuardName, std::min(room, sizeof kGuardName - 1));
}

// The guard's copies of the started programs' sockets to the program: a
// program that comes to the guard (its worker ended first) is told ended
// there, with the status the guard reaped.
class GuardedEnds {
 public:
  explicit GuardedEnds(int link) : link_(link) {}

  // What the started programs told since the last look, and the copies
  // whose program has read the end (the worker told it) dropped.
  void take_news() {
    for (;;) {
      std::int32_t pid = 0;
      iovec iov{&pid, sizeof pid};
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctrl;
      m.msg_controllen = sizeof ctrl;
      const ssize_t n = ::recvmsg(link_, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      int fd = -1;
      if (cmsghdr* c = CMSG_FIRSTHDR(&m); c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      if (fd < 0) continue;
      // A number used again: the one before has ended and was told.
      if (auto it = reports_.find(pid); it != reports_.end()) ::close(it->second);
      reports_[pid] = fd;
    }
    for (auto it = reports_.begin(); it != reports_.end();) {
      pollfd pf{it->second, 0, 0};
      if (::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLHUP | POLLERR))) {
        ::close(it->second);
        it = reports_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A process of ours was reaped: a program we hold a copy for is told
  // ended, with `status`. What it told us came before its end.
  void reaped(pid_t pid, int status) {
    take_news();
    auto it = reports_.find(pid);
    if (it == reports_.end()) return;
    send_record(it->second, {kEnded, status});
    ::close(it->second);
    reports_.erase(it);
  }

 private:
  int link_;
  std::map<pid_t, int> reports_;
};

// The guard: waits for the worker, wakes it whenever it is stopped, and
// once it has ended, or the program has (the death signal), ends the worker
// and all that came to us from it, telling the end of each program the
// worker started.
[[noreturn]] void guard(pid_t worker, const sigset_t& sigs, int link) {
  const int sig = ::signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);
  GuardedEnds ends(link);
  for (bool worker_runs = sig >= 0; worker_runs;) {
    pollfd pf[2] = {{sig, POLLIN, 0}, {link, POLLIN, 0}};
    if (::poll(pf, 2, -1) < 0 && errno != EINTR) break;
    ends.take_news();
    signalfd_siginfo si;
    bool asked_to_end = false;
    ssize_t n;
    while ((n = ::read(sig, &si, sizeof si)) == static_cast<ssize_t>(sizeof si))
      if (si.ssi_signo != SIGCHLD) asked_to_end = true;
    if (asked_to_end || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    int st = 0;
    pid_t w;
    while ((w = ::waitpid(-1, &st, WNOHANG | WUNTRACED)) > 0) {
      if (w == worker) {
        if (WIFSTOPPED(st)) ::kill(worker, SIGCONT);
        else worker_runs = false;
      } else if (!WIFSTOPPED(st)) {
        ends.reaped(w, st);
      }
    }
  }
  end_everything([&](pid_t w, int st) { ends.reaped(w, st); });
  ::_exit(0);
}

// Without a process space: splits into the guard (this process, which the
// program started) and the worker, which returns here to do the work, with
// the guard's number. Alone (-1) when no second process can be had.
pid_t split_off_worker(int argc, char** argv, int ctl, const sigset_t& sigs) {
  const pid_t me = ::getpid();
  // Without it the guard cannot tell the ends it reaps: they are told as
  // unknown, as where the worker ends unseen.
  int link[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) != 0) link[0] = link[1] = -1;
  const pid_t worker = ::fork();
  if (worker < 0) {
    for (int fd : link)
      if (fd >= 0) ::close(fd);
    return -1;
  }
  if (worker == 0) {
    // The guard's end reaches us as the program's reached it.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != me)
      ::_exit(126);
    if (link[0] >= 0) ::close(link[0]);
    g_guard_link = link[1];
    return me;
  }
  // The socket is the worker's alone: the program sees its end at once.
  ::close(ctl);
  if (link[1] >= 0) ::close(link[1]);
  take_guard_name(argc, argv);
  guard(worker, sigs, link[0]);
}

// What an exec pipe says: the start went through, or why it did not.
void settle(Run& r) {
  if (r.exec < 0) return;
  int e = 0;
  ssize_t n;
  do {
    n = ::read(r.exec, &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return;
  send_record(r.report, n == static_cast<ssize_t>(sizeof e) ? Record{kFailed, e} : Record{kRunning, 0});
  ::close(r.exec);
  r.exec = -1;
}

// Reaps what has ended and tells the end of each program we started.
void tell_ends(std::map<pid_t, Run>& runs) {
  int st = 0;
  pid_t w;
  while ((w = ::waitpid(-1, &st, WNOHANG)) > 0) {
    auto it = runs.find(w);
    if (it == runs.end()) continue;
    // An exec pipe closes when its child ends; what it said comes first.
    ::fcntl(it->second.exec, F_SETFL, O_NONBLOCK);
    settle(it->second);
    send_record(it->second.report, {kEnded, st});
    ::close(it->second.report);
    runs.erase(it);
  }
}

// Takes one start from the program's socket and starts it; false when the
// program has gone.
bool take_start(int ctl, int sig, std::map<pid_t, Run>& runs) {
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(5 * sizeof(int))];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctrl;
  m.msg_controllen = sizeof ctrl;
  ssize_t n = ::recvmsg(ctl, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  int fds[5];
  int nfds = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int k = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      for (int j = 0; j < k; ++j) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + j * sizeof(int), sizeof fd);
        if (nfds < 5) fds[nfds++] = fd;
        else ::close(fd);
      }
    }
  if (nfds != 5) {
    for (int j = 0; j < nfds; ++j) ::close(fds[j]);
    return true;
  }
  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) {
    send_record(fds[4], {kFailed, errno});
    for (int fd : fds) ::close(fd);
    return true;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ctl);
    ::close(sig);
    ::close(ep[0]);
    exec_request(fds[0], fds + 1, fds[4], ep[1]);
  }
  int e = errno;
  ::close(ep[1]);
  for (int j = 0; j < 4; ++j) ::close(fds[j]);
  if (pid < 0) {
    send_record(fds[4], {kFailed, e});
    ::close(fds[4]);
    ::close(ep[0]);
    return true;
  }
  runs[pid] = Run{fds[4], ep[0]};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 126;
  const int ctl = std::atoi(argv[1]);
  if (ctl < 3 || ::fcntl(ctl, F_SETFD, FD_CLOEXEC) != 0) return 126;
  // A program that stopped listening must not end the space by a write.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  // Without a process space of our own, the end of what we started is
  // ours to bring about: the signals that ask us to end come here too, and
  // the program's end sends one of them instead of a kill.
  const bool reaper = ::getpid() != 1;
  if (reaper) {
    for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&chld, s);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 126;
  }
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  if (reaper && ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return 126;
  const pid_t guard = reaper ? split_off_worker(argc, argv, ctl, chld) : -1;
  const int sig = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sig < 0) return 126;
  // Either way the program's going reaches us: its socket ends too.
  auto leave = [reaper]() -> int {
    if (reaper) end_everything([](pid_t, int) {});
    return 0;
  };

  std::map<pid_t, Run> runs;
  for (;;) {
    std::vector<pollfd> pf = {{ctl, POLLIN, 0}, {sig, POLLIN, 0}};
    std::vector<pid_t> who = {0, 0};
    for (auto& [pid, r] : runs)
      if (r.exec >= 0) {
        pf.push_back({r.exec, POLLIN, 0});
        who.push_back(pid);
      }
    const int polled = ::poll(pf.data(), pf.size(), guard > 0 ? kGuardLookMs : -1);
    wake_guard_if_stopped(guard);
    if (polled < 0) {
      if (errno == EINTR) continue;
      return leave();
    }
    for (size_t i = 2; i < pf.size(); ++i)
      if (pf[i].revents) settle(runs[who[i]]);
    if (pf[1].revents) {
      signalfd_siginfo si;
      bool asked_to_end = false;
      while (::read(sig, &si, sizeof si) > 0)
        if (si.ssi_signo != SIGCHLD) asked_to_end = true;
      if (asked_to_end) return leave();
      tell_ends(runs);
    }
    // The program has gone: the space ends with us.
    if (pf[0].revents && !take_start(ctl, sig, runs)) return leave();
  }
}
