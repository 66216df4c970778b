// Starting one child in a shared process space: what to run goes to the
// space's first process, which answers on a socket of the child's own.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "util/group_watch.hpp"
#include "util/process_internal.hpp"
#include "util/text.hpp"

namespace sx::process_detail {
namespace {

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
// is none yet), come along with the record it sends itself. A record of the
// child's end is left where it is, for whoever waits for that end. Nothing
// when the socket ended or the time ran out (`ended` tells which).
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
  ssize_t peeked;
  do {
    peeked = ::recv(fd, &r, sizeof r, MSG_PEEK | MSG_DONTWAIT);
  } while (peeked < 0 && errno == EINTR);
  if (peeked == static_cast<ssize_t>(sizeof r) && r.kind == kSpaceEnded) return r;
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

// What to run, in a memory file: a command line may be far larger than one
// message on the socket. Two counts, then the program, the folder, the
// arguments and the environment, each ending in a zero byte.
std::expected<int, std::string> write_start_request(const std::string& exe, const ProcessSpec& how,
                                                    const std::vector<std::string>& argv_s,
                                                    const std::vector<std::string>& env_s) {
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
  return mem;
}

// Waits for what the space's first process `init` answers to one start on
// `rep` (which this takes over): the child, or why it could not start; or
// nothing, with `why` (ECHILD: the start may be made once more, on a fresh
// space, as nothing of it ran).
std::optional<std::expected<Spawned, std::string>> await_start(ProcessSpace which, pid_t init, int rep, int& why) {
  const auto sent_at = Clock::now();
  pid_t pid = -1;
  int pidfd = -1;
  bool woken = false;
  // Set once the space was given up: it may still start the child until
  // all it holds has ended, which the end of `rep` tells.
  std::optional<Clock::time_point> given_up;
  auto started = [&] {
    // The watcher as well, for the child's own group.
    watch_group(pid);
    Spawned s;
    s.pid = pid;
    s.status = rep;
    s.pidfd = pidfd;
    s.space = which;
    s.space_init = init;
    return s;
  };
  for (;;) {
    const auto since = given_up ? *given_up : sent_at;
    const auto bound = given_up ? kReapBound : woken ? kSpaceAnswerBound : kSpaceWake;
    const auto left = bound - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    bool ended = false;
    pid_t sender = -1;
    auto r = read_start_record(rep, std::max(left, std::chrono::milliseconds(0)), &sender, &ended, &pidfd);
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
    if (!r && !ended && pid <= 0 && !given_up) {
      // Not a word of it: the space ends with all it holds. Nothing of it
      // started there only once its socket ends without the child's record
      // (the child sends that before its exec); until then a fork the first
      // process made just now may still run it.
      give_up_space(which, init);
      given_up = Clock::now();
      continue;
    }
    if (!r) {
      // Ended without the child's record: a fresh space starts it. A space
      // that does not end when given up may still start it: never twice.
      why = ended ? ECHILD : ETIMEDOUT;
      // Started but never heard of again: it must not run on unseen.
      if (pid > 0) ::kill(-pid, SIGKILL), ::kill(pid, SIGKILL);
      break;
    }
    if (r->kind == kSpaceStarting) {
      pid = sender;
      continue;
    }
    if (r->kind == kSpaceFailed) {
      ::close(rep);
      close_fd(pidfd);
      return std::unexpected(errno_text(r->value));
    }
    if (r->kind == kSpaceRunning && pid > 0) return started();
    // Ended before its first process told its exec: where there is no
    // space, a command that killed its first process is told ended by the
    // guard that reaped it.
    if (r->kind == kSpaceEnded && pid > 0) return started();
    why = EPROTO;
    break;
  }
  ::close(rep);
  close_fd(pidfd);
  return std::nullopt;
}

}  // namespace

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
  auto request = write_start_request(exe, how, argv_s, env_s);
  if (!request) return std::unexpected(request.error());
  const int mem = *request;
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
    if (auto answer = await_start(which, init, rep[0], why)) {
      ::close(mem);
      return answer;
    }
    if (why != ECHILD) break;
  }
  ::close(mem);
  return std::unexpected(errno_text(why));
}

}  // namespace sx::process_detail
