#include "util/group_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace sx {

namespace {

// How often the watcher looks for groups that have emptied, so it forgets
// them before their number can name another group.
constexpr int kSweepMs = 250;
// How long end_watched_groups() waits for the watcher's kills.
constexpr int kEndWaitMs = 2000;
// How long a start waits for a watcher that is behind with its reading.
constexpr int kSendWaitMs = 2000;
constexpr std::size_t kMaxGroups = 8192;

std::mutex g_mu;
int g_sock = -1;  // our end; only the watcher holds the other
pid_t g_watcher = -1;
// Changes whenever g_sock is replaced or closed.
unsigned g_gen = 0;
// What the watcher is told: a process group, or, negated, a single process
// (one that shares our group, which is not ours to kill whole), so that
// kill(-n, …) reaches either. A single process comes with its start time:
// once it has ended its number may name a stranger.
struct Watched {
  std::int32_t n = 0;
  std::uint32_t unused = 0;
  std::uint64_t start = 0;
};

// Every group told to a watcher (those that emptied are dropped now and
// then): a new watcher takes them all over.
std::vector<Watched> g_known;
bool g_monitor_started = false;

// The watcher's table lives here, not on its stack: it is a copy of this
// program made by fork and may call nothing that allocates.
Watched g_groups[kMaxGroups];

// The start time of process `pid` (field 22 of its stat), or 0 when it has
// gone. System calls only: the watcher uses it too.
std::uint64_t start_time_of(pid_t pid) {
  char path[32] = "/proc/";
  char digits[12];
  int nd = 0;
  for (unsigned v = static_cast<unsigned>(pid); v && nd < 11; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  int at = 6;
  while (nd) path[at++] = digits[--nd];
  for (const char* t = "/stat"; *t;) path[at++] = *t++;
  path[at] = 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t got = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // The name in parentheses may hold anything; the fields after it do not.
  ssize_t i = got;
  while (i > 0 && buf[i - 1] != ')') --i;
  if (i <= 0) return 0;
  for (int field = 2; i < got && field < 22; ++i)
    if (buf[i] == ' ') ++field;
  std::uint64_t v = 0;
  for (; i < got && buf[i] >= '0' && buf[i] <= '9'; ++i) v = v * 10 + static_cast<std::uint64_t>(buf[i] - '0');
  return v;
}

bool alive(const Watched& w) {
  if (w.n < 0) return w.start != 0 && start_time_of(-w.n) == w.start;
  return ::kill(-w.n, 0) == 0 || errno != ESRCH;
}

void close_from(int low, long limit) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, low, ~0U, 0) == 0) return;
#endif
  for (long fd = low; fd < limit; ++fd) ::close(static_cast<int>(fd));
}

// Runs in a fork of a program that may have other threads: only
// async-signal-safe calls from here on.
[[noreturn]] void watcher_main(int sock, long fd_limit) {
  // Out of the terminal's job control, and deaf to the signals that end or
  // stop the program: the watcher must outlive it by the moment it takes to
  // kill the groups.
  ::setsid();
  ::prctl(PR_SET_NAME, "sarvenix-watch");
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2, SIGALRM})
    ::sigaction(s, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the program may stay open here: another copy of a socket or
  // pipe end would keep its peer from seeing the program end.
  if (sock != 3) {
    ::dup2(sock, 3);
    sock = 3;
  }
  close_from(4, fd_limit);
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd)
    if (null >= 0) ::dup2(null, fd);
  if (null > 3) ::close(null);

  // Our number first, so the program can tell its watcher apart.
  std::int32_t me = static_cast<std::int32_t>(::getpid());
  (void)::send(sock, &me, sizeof me, MSG_NOSIGNAL);
  std::size_t n = 0;
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    int r = ::poll(&p, 1, n ? kSweepMs : -1);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      Watched w;
      ssize_t got = ::recv(sock, &w, sizeof w, 0);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;  // the program has ended
      if (got == static_cast<ssize_t>(sizeof w) && (w.n > 1 || w.n < -1) && alive(w)) {
        if (n == kMaxGroups) {
          std::size_t k = 0;
          for (std::size_t i = 0; i < n; ++i)
            if (alive(g_groups[i])) g_groups[k++] = g_groups[i];
          n = k;
        }
        if (n < kMaxGroups) g_groups[n++] = w;
      }
      continue;
    }
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (alive(g_groups[i])) g_groups[k++] = g_groups[i];
    n = k;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (g_groups[i].n > 0 || alive(g_groups[i])) ::kill(-g_groups[i].n, SIGKILL);
  ::_exit(0);
}

void start_monitor_locked();

bool start_locked() {
  if (g_sock >= 0) return true;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  const long fd_limit = ::sysconf(_SC_OPEN_MAX) > 0 ? ::sysconf(_SC_OPEN_MAX) : 65536;
  // Twice forked, so the watcher is nobody's child here: it needs no reaping
  // and is not a child a wait of ours could meet.
  pid_t mid = ::_Fork();
  if (mid < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return false;
  }
  if (mid == 0) {
    ::close(sv[0]);
    pid_t w = ::_Fork();
    if (w == 0) watcher_main(sv[1], fd_limit);
    ::_exit(w < 0 ? 1 : 0);
  }
  ::close(sv[1]);
  int st = 0;
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    ::close(sv[0]);
    return false;
  }
  g_sock = sv[0];
  ++g_gen;
  g_watcher = -1;
  pollfd p{g_sock, POLLIN, 0};
  std::int32_t pid = 0;
  if (::poll(&p, 1, kSendWaitMs) > 0 && ::recv(g_sock, &pid, sizeof pid, MSG_DONTWAIT) == sizeof pid) g_watcher = pid;
  start_monitor_locked();
  return true;
}

enum class Sent { ok, busy, gone };

// A full socket means a watcher that is slow to read (a loaded machine, many
// starts at once), not a dead one: closing our end then would tell it the
// program has ended, and it would kill every group it holds.
Sent send_locked(const Watched& pg) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendWaitMs);
  for (;;) {
    ssize_t w = ::send(g_sock, &pg, sizeof pg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w == static_cast<ssize_t>(sizeof pg)) return Sent::ok;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return Sent::busy;
      pollfd p{g_sock, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left));
      continue;
    }
    return Sent::gone;
  }
}

// Forgets groups in which nothing runs any more, once the list has grown.
void prune_known_locked() {
  if (g_known.size() < 256) return;
  std::erase_if(g_known, [](const Watched& g) { return !alive(g); });
}

// The watcher has gone (someone killed it): a new one takes over every
// group the old one held, so none is left to outlive the program.
void take_over_locked() {
  if (g_sock >= 0) ::close(g_sock);
  g_sock = -1;
  ++g_gen;
  if (!start_locked()) return;
  std::erase_if(g_known, [](const Watched& g) { return !alive(g); });
  for (const Watched& g : g_known) send_locked(g);
}

// Looks out for the watcher's end: it writes nothing after its number, so
// anything more on the socket is its going.
void start_monitor_locked() {
  if (g_monitor_started) return;
  g_monitor_started = true;
  std::thread([] {
    int fd = -1;  // our own copy of our end, closed only here
    unsigned gen = 0;
    for (;;) {
      {
        std::lock_guard lk(g_mu);
        if (gen != g_gen || fd < 0) {
          if (fd >= 0) ::close(fd);
          fd = g_sock >= 0 ? ::fcntl(g_sock, F_DUPFD_CLOEXEC, 3) : -1;
          gen = g_gen;
        }
      }
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSweepMs));
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, kSweepMs);
      if (r <= 0) continue;
      std::lock_guard lk(g_mu);
      if (gen != g_gen || g_sock < 0) continue;
      // A watcher slow to start may send its number late; only the end of
      // its socket means it is gone.
      std::int32_t late = 0;
      ssize_t got = ::recv(g_sock, &late, sizeof late, MSG_DONTWAIT);
      if (got == static_cast<ssize_t>(sizeof late)) g_watcher = late;
      else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) take_over_locked();
    }
  }).detach();
}

}  // namespace

pid_t group_watcher_pid() {
  std::lock_guard lk(g_mu);
  return g_sock >= 0 ? g_watcher : -1;
}

void start_group_watcher() {
  std::lock_guard lk(g_mu);
  start_locked();
}

namespace {

void watch(const Watched& n) {
  std::lock_guard lk(g_mu);
  prune_known_locked();
  g_known.push_back(n);
  if (!start_locked()) return;
  // A watcher too busy to read within the bound leaves this group to the
  // exit clean-up and its parent-death signal.
  if (send_locked(n) != Sent::gone) return;
  take_over_locked();
}

}  // namespace

void watch_group(pid_t pgid) {
  if (pgid > 1) watch({.n = pgid});
}

void watch_process(pid_t pid, std::uint64_t start_time) {
  if (pid <= 1) return;
  if (!start_time) start_time = start_time_of(pid);
  if (start_time) watch({.n = -pid, .start = start_time});
}

std::uint64_t process_start_time(pid_t pid) { return pid > 0 ? start_time_of(pid) : 0; }

void end_watched_groups() {
  std::lock_guard lk(g_mu);
  if (g_sock < 0) return;
  // Our side of the socket shut for writing is the end the watcher waits
  // for; its own end closes when it has killed everything and left.
  ::shutdown(g_sock, SHUT_WR);
  // What it sends now is its end; it kills every group before.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndWaitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{g_sock, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[64];
    if (::recv(g_sock, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
  }
  ::close(g_sock);
  g_sock = -1;
  ++g_gen;
  g_known.clear();
}

}  // namespace sx
