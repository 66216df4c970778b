// How the end of a child is learnt: reaped as our own child, or told by the
// first process of its space, or read from its zombie when that first
// process does not tell.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "util/atomic_file.hpp"
#include "util/process_internal.hpp"

namespace sx::process_detail {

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

bool space_record(int& fd, int& status, int& start_errno, int wait_ms, bool* unrecorded) {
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

namespace {

// The fields of a process's stat line from its state on (field 3); empty
// when it is gone.
std::string stat_from_state(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold anything; the fields after it do not.
  const auto close = stat ? stat->rfind(')') : std::string::npos;
  return close == std::string::npos ? std::string() : stat->substr(close + 1);
}

}  // namespace

bool stopped_by_signal(pid_t pid) {
  std::istringstream fields(stat_from_state(pid));
  std::string state;
  return fields >> state && state == "T";
}

int zombie_status(pid_t pid) {
  std::istringstream fields(stat_from_state(pid));
  std::string state, field;
  if (!(fields >> state) || state != "Z") return -1;
  // The wait status is field 52; the state was field 3.
  for (int k = 4; k <= 52; ++k)
    if (!(fields >> field)) return -1;
  return std::atoi(field.c_str());
}

bool SpacedEnd::ended() {
  if (!ended_at && sp.pidfd >= 0) {
    pollfd pf{sp.pidfd, POLLIN, 0};
    if (::poll(&pf, 1, 0) > 0) ended_at = Clock::now();
  }
  return ended_at.has_value();
}
bool SpacedEnd::told(int& status, int& start_errno, int wait_ms) {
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

}  // namespace sx::process_detail
