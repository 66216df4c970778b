#include "util/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

constexpr const char* kLockName = "sarvenix.lock";
constexpr const char* kSockName = "sarvenix.sock";
constexpr char kShow[] = "show";
constexpr char kDone[] = "ok\n";
// A request is "show", a space and the start-up id when there is one, and a
// newline.
constexpr std::size_t kMaxRequest = 512;

// A start-up id as the notice protocol has them: printable ASCII without
// spaces; anything else is not passed on.
std::string clean_startup_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxRequest - 16) return "";
  for (unsigned char c : id)
    if (c <= 0x20 || c >= 0x7f) return "";
  return id;
}

// The socket's address. A data folder deep enough to overflow sun_path is
// reached through the lock file's folder descriptor instead.
bool socket_address(const fs::path& sock, int dir_fd, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  std::string p = sock.native();
  if (p.size() >= sizeof a->sun_path)
    p = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + kSockName;
  if (p.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, p.data(), p.size());
  return true;
}

int open_dir(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Waits until `fd` is ready for `events` or the time is up.
bool ready(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Asks the holder of the lock to show its window; true when it answered.
// The holder binds its socket right after taking the lock, so a refused
// connection only means it is a moment away: try again until the bound.
bool ask_holder(const fs::path& sock, int dir_fd, std::chrono::steady_clock::time_point until,
                const std::string& startup_id) {
  sockaddr_un a;
  if (!socket_address(sock, dir_fd, &a)) return false;
  std::string request = kShow;
  if (!startup_id.empty()) request += " " + startup_id;
  request += "\n";
  while (std::chrono::steady_clock::now() < until) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      bool ok = ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
      char buf[8] = {};
      ok = ok && ready(s, POLLIN, until) && ::recv(s, buf, sizeof buf - 1, 0) > 0 &&
           std::string_view(buf).starts_with("ok");
      ::close(s);
      return ok;
    }
    ::close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

InstanceGuard InstanceGuard::claim(const fs::path& dir, std::chrono::milliseconds wait,
                                   const std::string& startup_id) {
  InstanceGuard g;
  auto until = std::chrono::steady_clock::now() + wait;
  g.sock_ = dir / kSockName;
  int fd = ::open((dir / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    g.note_ = errno_text(errno);
    return g;
  }
  g.lock_fd_ = fd;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e != EWOULDBLOCK) {
      g.note_ = errno_text(e);
      return g;
    }
    g.role_ = Role::kOther;
    int dfd = open_dir(dir);
    const std::string id = clean_startup_id(startup_id);
    bool answered = ask_holder(g.sock_, dfd, until, id);
    if (dfd >= 0) ::close(dfd);
    g.note_ = answered ? "" : "no answer";
    g.handed_id_ = answered && !id.empty();
    return g;
  }
  // The lock is ours: a socket left by an earlier copy that ended is stale.
  g.role_ = Role::kFirst;
  int dfd = open_dir(dir);
  sockaddr_un a;
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s >= 0 && socket_address(g.sock_, dfd, &a)) {
    ::unlink(a.sun_path);
    mode_t old = ::umask(077);  // only this account may ask for the window
    bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::umask(old);
    if (bound && ::listen(s, 8) == 0) {
      g.listen_fd_ = s;
      s = -1;
    } else {
      g.note_ = errno_text(errno);
    }
  }
  if (s >= 0) ::close(s);
  if (dfd >= 0) ::close(dfd);
  return g;
}

InstanceGuard::InstanceGuard(InstanceGuard&& o) noexcept
    : role_(o.role_), note_(std::move(o.note_)), lock_fd_(o.lock_fd_), listen_fd_(o.listen_fd_),
      handed_id_(o.handed_id_), sock_(std::move(o.sock_)) {
  o.lock_fd_ = o.listen_fd_ = -1;
}

InstanceGuard::~InstanceGuard() {
  if (listen_fd_ >= 0) {
    // Still the lock holder here, so the socket is ours to remove.
    ::unlink(sock_.c_str());
    ::close(listen_fd_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::optional<std::string> InstanceGuard::take_request() {
  if (listen_fd_ < 0) return std::nullopt;
  int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return std::nullopt;
  // A caller that connects and says nothing holds the window loop for at
  // most this long.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::string got;
  char buf[128];
  while (got.find('\n') == std::string::npos && got.size() < kMaxRequest && ready(c, POLLIN, until)) {
    ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  got = got.substr(0, got.find('\n'));
  std::optional<std::string> id;
  // An earlier version's copy sends the bare word.
  if (got == kShow) id = "";
  else if (got.starts_with(std::string(kShow) + " ")) id = clean_startup_id(got.substr(sizeof kShow));
  if (id) (void)::send(c, kDone, sizeof kDone - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(c);
  return id;
}

}  // namespace sx
