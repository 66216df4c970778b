// A long-running child with piped standard streams, read line by line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <thread>

#include "util/process_internal.hpp"
#include "util/text.hpp"

namespace sx {

using namespace process_detail;

struct Child::Readers {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

namespace {

// Where the next line end is, from `from`. A line feed is searched for a
// block at a time: looking at each byte on its own cost a core under a
// server's flood of output.
std::size_t next_break(std::string_view got, std::size_t from, Child::LineEnd ends) {
  if (ends == Child::LineEnd::Lf) return got.find('\n', from);
  for (std::size_t i = from; i < got.size(); ++i)
    if (got[i] == '\n' || got[i] == '\r') return i;
  return std::string_view::npos;
}

void read_lines(int fd, Child::LineFn fn, std::shared_ptr<void> keep,
                std::function<void()> done, Child::LineEnd ends, std::function<void()> on_end,
                Child::LineBound bound) {
  (void)keep;
  const std::size_t max = bound.max_bytes ? bound.max_bytes : std::string::npos;
  std::string pending;
  // The line that `pending` completed in this read, while its batch is out.
  std::string joined;
  std::vector<std::string_view> batch;
  // Inside a line past the bound: its bytes are dropped up to its end.
  bool dropping = false;
  // As much as a pipe holds: one read takes what the child wrote meanwhile.
  std::vector<char> buf(64u << 10);
  auto flush = [&] {
    if (!batch.empty()) bound.on_lines(std::span<const std::string_view>(batch));
    batch.clear();
    joined.clear();
  };
  auto line_done = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (bound.on_lines) batch.push_back(line);
    else if (fn) fn(utf8_lossy(line));
  };
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    std::string_view got(buf.data(), static_cast<size_t>(r));
    size_t i = 0;
    while (i < got.size()) {
      size_t end = next_break(got, i, ends);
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
        if (bound.on_lines) flush();
        if (bound.on_cut) bound.on_cut(head);
        else if (bound.on_lines) bound.on_lines(std::span<const std::string_view>(std::array<std::string_view, 1>{head}));
        else if (fn) fn(head);
        continue;
      }
      if (end == std::string_view::npos) {
        pending.append(got.substr(i, take));
        break;
      }
      if (pending.empty()) {
        line_done(got.substr(i, take));
      } else {
        pending.append(got.substr(i, take));
        joined = std::move(pending);
        pending.clear();
        line_done(joined);
      }
      i = end + 1;
    }
    if (bound.on_lines) flush();
  }
  if (!pending.empty()) {
    if (bound.on_lines) {
      std::string_view last = pending;
      bound.on_lines(std::span<const std::string_view>(&last, 1));
    } else if (fn) {
      fn(utf8_lossy(pending));
    }
  }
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
