// Running a program to its end: its output read, its input written, and
// its end awaited within the time limit, a stop request, or its own stop.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/process_internal.hpp"
#include "util/text.hpp"

namespace sx {
namespace {

using namespace process_detail;

std::function<void(pid_t)> g_time_up_hook;

// Output a grandchild may still send after the child itself has ended.
constexpr std::chrono::milliseconds kDrainAfterExit{100};
// How often a run that ends a stopped child looks whether it stopped.
constexpr std::chrono::milliseconds kStopLook{100};

// One run of a started child, from its output to its reaping.
class Run {
 public:
  Run(const ProcessSpec& how, const RunOptions& opt, std::stop_token stop, Spawned& sp, RunResult& res)
      : how_(how), opt_(opt), stop_(std::move(stop)), sp_(sp), res_(res), deadline_(Clock::now() + opt.timeout),
        space_fd_(sp.status), spaced_(sp.status >= 0), spaced_end_{space_fd_, sp}, in_(sp.in), fds_{sp.out, sp.err} {
    if (how.stdin_data.empty()) close_fd(in_);
    else ::fcntl(in_, F_SETFL, O_NONBLOCK);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Reads both streams until they close, the child has ended and what it
  // left in them is read, or the run must end. The child's own end is what
  // counts: a grandchild that inherited the pipes may keep them open long
  // after it.
  void read_output() {
    while (fds_[0] >= 0 || fds_[1] >= 0) {
      if (!reaped_ && ended(status_)) {
        reaped_ = true;
        drain_until_ = Clock::now() + kDrainAfterExit;
      }
      if (drain_until_ && Clock::now() >= *drain_until_) break;
      if (!reaped_ && !res_.stopped && Clock::now() >= deadline_ && runs()) {
        res_.timed_out = true;
        break;
      }
      if (!reaped_ && !res_.stopped && stopped()) {
        // What it wrote before it stopped is still read, as after an end.
        res_.stopped = true;
        drain_until_ = Clock::now() + kDrainAfterExit;
      }
      if (stop_.stop_requested()) {
        res_.cancelled = true;
        break;
      }
      if (!poll_streams()) break;
    }
  }

  // Ends a child whose run must end before it has: unless it has ended
  // meanwhile, as its number may then name someone else's process, and its
  // group may hold only what it left running.
  void end_if_over() {
    if (!(res_.timed_out || res_.cancelled || res_.stopped) || reaped_) return;
    if (g_time_up_hook) g_time_up_hook(sp_.pid);
    if (ended(status_)) {
      reaped_ = true;
    } else if (runs()) {
      kill_group(sp_.pid);
      killed_ = true;
    }
  }

  void close_streams() {
    close_fd(in_);
    close_fd(fds_[0]);
    close_fd(fds_[1]);
  }

  // Both pipes are closed: the child is ending or has ended. Reaps it once;
  // a child that keeps running with its pipes closed is killed at the
  // deadline.
  void reap() {
    while (!reaped_) {
      if (killed_) {
        if (spaced_) {
          if (!space_record(space_fd_, status_, start_errno_, static_cast<int>(kReapBound.count()))) status_ = -1;
        } else if (!reap_within(sp_.pid, status_, kReapBound)) {
          reap_in_background(sp_.pid);
          status_ = -1;
        }
        break;
      }
      if (ended(status_)) break;
      if (!runs()) ::usleep(5000);
      else if (Clock::now() >= deadline_) kill_for(&RunResult::timed_out);
      else if (stop_.stop_requested()) kill_for(&RunResult::cancelled);
      else if (stopped()) kill_for(&RunResult::stopped);
      else ::usleep(5000);
    }
  }

  // How it ended, into the result.
  void finish() {
    close_fd(sp_.pidfd);
    if (spaced_) {
      close_fd(space_fd_);
      if (start_errno_) {
        res_.started = false;
        res_.start_error = how_.program + ": " + errno_text(start_errno_);
        return;
      }
    }
    if (status_ != -1) {
      if (WIFEXITED(status_)) res_.exit_code = WEXITSTATUS(status_);
      else if (WIFSIGNALED(status_)) res_.term_signal = WTERMSIG(status_);
    }
  }

 private:
  // Whether it runs still: in a space, ended but not yet told is no longer
  // running, and is no longer killed.
  bool runs() { return !spaced_ || !spaced_end_.ended(); }

  // In a shared process space the child's end comes as a record from the
  // space's first process, which is the one to reap it.
  bool ended(int& st) {
    if (spaced_) return spaced_end_.told(st, start_errno_);
    pid_t w = ::waitpid(sp_.pid, &st, WNOHANG);
    if (w == sp_.pid) return true;
    if (w < 0 && errno != EINTR) {
      st = -1;  // not our child any more: nothing left to reap
      return true;
    }
    return false;
  }

  // A child held by a stop signal would hold the run to its time limit.
  bool stopped() {
    if (!opt_.end_when_stopped || Clock::now() < next_stop_look_) return false;
    next_stop_look_ = Clock::now() + kStopLook;
    return runs() && stopped_by_signal(sp_.pid);
  }

  void kill_for(bool RunResult::*why) {
    res_.*why = true;
    kill_group(sp_.pid);
    killed_ = true;
  }

  // One wait for output or room for input, and what it brought; false when
  // the wait itself failed.
  bool poll_streams() {
    pollfd pf[3];
    int n = 0;
    int idx[3];
    for (int k = 0; k < 2; ++k)
      if (fds_[k] >= 0) {
        pf[n] = {fds_[k], POLLIN, 0};
        idx[n++] = k;
      }
    if (in_ >= 0) {
      pf[n] = {in_, POLLOUT, 0};
      idx[n++] = 2;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    int wait_ms = static_cast<int>(std::min<long long>(std::max<long long>(left.count(), 0), reaped_ ? 10 : 20));
    int pr = ::poll(pf, n, wait_ms);
    if (pr < 0 && errno != EINTR) return false;
    for (int k = 0; k < n && pr > 0; ++k) {
      if (!pf[k].revents) continue;
      if (idx[k] == 2) write_input();
      else read_stream(idx[k]);
    }
    return true;
  }

  void write_input() {
    SigpipeBlock no_sigpipe;
    ssize_t w = ::write(in_, how_.stdin_data.data() + in_off_, how_.stdin_data.size() - in_off_);
    if (w > 0) in_off_ += static_cast<size_t>(w);
    if (w < 0 && errno != EAGAIN && errno != EINTR) close_fd(in_);
    if (in_off_ >= how_.stdin_data.size()) close_fd(in_);
  }

  // Keeps up to max_output of each stream; the rest is read and dropped.
  void read_stream(int i) {
    std::string& buf = i == 0 ? res_.out : res_.err;
    char chunk[65536];
    ssize_t r = ::read(fds_[i], chunk, sizeof chunk);
    if (r > 0) {
      size_t room = opt_.max_output > buf.size() ? opt_.max_output - buf.size() : 0;
      buf.append(chunk, std::min(room, static_cast<size_t>(r)));
      if (room < static_cast<size_t>(r)) (i == 0 ? res_.out_cut : res_.err_cut) = true;
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_fd(fds_[i]);
    }
  }

  const ProcessSpec& how_;
  const RunOptions& opt_;
  std::stop_token stop_;
  Spawned& sp_;
  RunResult& res_;
  const Clock::time_point deadline_;
  int space_fd_;
  const bool spaced_;
  SpacedEnd spaced_end_;
  int start_errno_ = 0;
  int in_;
  int fds_[2];
  size_t in_off_ = 0;
  bool killed_ = false;
  bool reaped_ = false;
  int status_ = 0;
  std::optional<Clock::time_point> drain_until_;
  Clock::time_point next_stop_look_ = Clock::now();
};

}  // namespace

void set_run_time_up_hook(std::function<void(pid_t)> hook) { g_time_up_hook = std::move(hook); }

RunResult run_process(const ProcessSpec& how, const RunOptions& opt, std::stop_token stop) {
  RunResult res;
  auto sp = process_detail::spawn_piped(how);
  if (!sp) {
    res.start_error = sp.error();
    return res;
  }
  res.started = true;
  Run run(how, opt, std::move(stop), *sp, res);
  run.read_output();
  run.end_if_over();
  run.close_streams();
  run.reap();
  run.finish();
  return res;
}

}  // namespace sx
