#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace sx {

// An elastic pool of threads: a job waits only for a free thread, and threads
// are added up to `max_threads` and leave after a while without work.
class ThreadPool {
 public:
  ThreadPool(std::string name, unsigned max_threads);
  ~ThreadPool();  // stops taking jobs; threads still in a job finish it on their own
  void post(std::function<void()> job);
  void shutdown();

 private:
  // Shared with the (detached) threads, so a thread still finishing a job
  // after the pool is gone never touches freed memory.
  struct State {
    std::string name;
    unsigned max;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    unsigned threads = 0, idle = 0;
    bool stopping = false;
    std::condition_variable done_cv;
  };
  static void worker(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

// The outcome of a job handed to another thread; waits are bounded and wake
// on a stop request.
template <class T>
class Job {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
  };
  Job() : st_(std::make_shared<State>()) {}
  explicit Job(std::shared_ptr<State> s) : st_(std::move(s)) {}
  std::shared_ptr<State> state() const { return st_; }

  // The value, or nothing when the stop was requested or the time ran out
  // first (the job goes on; its result is dropped). A job that threw gives
  // nothing as well; `failed()` tells.
  std::optional<T> wait(std::stop_token stop = {},
                        std::chrono::milliseconds limit = std::chrono::hours(24 * 365)) {
    std::unique_lock lk(st_->mu);
    st_->cv.wait_for(lk, stop, limit, [&] { return st_->done; });
    if (!st_->done || st_->error) return std::nullopt;
    return st_->value;
  }
  bool done() const {
    std::lock_guard lk(st_->mu);
    return st_->done;
  }
  bool failed() const {
    std::lock_guard lk(st_->mu);
    return st_->done && st_->error;
  }
  std::string error_text() const {
    std::lock_guard lk(st_->mu);
    if (!st_->error) return {};
    try {
      std::rethrow_exception(st_->error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown error";
    }
  }

 private:
  std::shared_ptr<State> st_;
};

// Why a job wait gave no value: the job's own failure, a stop ("已取消"), or
// the time limit (`timeout_text`), as a command's error text.
template <class T>
std::string job_failure(const Job<T>& job, const std::stop_token& stop, const char* timeout_text) {
  if (job.failed()) return job.error_text();
  if (stop.stop_requested()) return "已取消";
  return timeout_text;
}

// The program's task runtime: a pool for tasks (commands, start-up tasks,
// download workers), a separate pool for blocking jobs (file-system scans,
// header reading, child processes, dialogs), two for shell commands (the
// commands themselves and the calls waiting for them), one for tool work
// (MCP servers' tasks and the model's calls that wait on other programs or
// hosts), and timers. Every task gets a stop token that is requested when the
// runtime shuts down.
class Runtime {
 public:
  Runtime(unsigned max_tasks = 256, unsigned max_blocking = 64, unsigned max_commands = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void(std::stop_token)> task);

  template <class F>
  auto blocking(F fn) -> Job<decltype(fn())> {
    return job_on(blocking_, std::move(fn));
  }

  // The same for shell commands, on a pool of their own: commands that run
  // for minutes must not hold up the page's other blocking jobs (a folder
  // listing waiting behind sixty-four sleeps).
  template <class F>
  auto command(F fn) -> Job<decltype(fn())> {
    return job_on(commands_, std::move(fn));
  }

  // Runs a task that mostly waits for a command (on `command`): such tasks
  // have a pool of their own, so that many waiting commands never hold up
  // the page's other calls.
  void spawn_command_wait(std::function<void(std::stop_token)> task);

  // Runs a task of tool work: how long it takes is up to another program or
  // host (an MCP server that keeps sending notices, a slow web page), so it
  // never takes a thread that saving the chats or a click needs.
  void spawn_tool(std::function<void(std::stop_token)> task);

  using TimerId = std::uint64_t;
  // Runs `fn` on the task pool after `delay`; cancel_timer before then drops it.
  TimerId after(std::chrono::milliseconds delay, std::function<void()> fn);
  void cancel_timer(TimerId id);

  std::stop_token stop_token() const { return stop_.get_token(); }
  void shutdown();

 private:
  template <class F>
  auto job_on(ThreadPool& pool, F fn) -> Job<decltype(fn())> {
    using T = decltype(fn());
    Job<T> job;
    auto st = job.state();
    pool.post([st, fn = std::move(fn)]() mutable {
      std::optional<T> v;
      std::exception_ptr err;
      try {
        v.emplace(fn());
      } catch (...) {
        err = std::current_exception();
      }
      std::lock_guard lk(st->mu);
      st->value = std::move(v);
      st->error = err;
      st->done = true;
      st->cv.notify_all();
    });
    return job;
  }

  void timer_loop();
  std::stop_source stop_;
  ThreadPool tasks_;
  ThreadPool blocking_;
  ThreadPool commands_;
  ThreadPool command_waits_;
  ThreadPool tools_;
  std::mutex tmu_;
  std::condition_variable tcv_;
  struct Timer {
    TimerId id;
    std::chrono::steady_clock::time_point at;
    std::function<void()> fn;
  };
  std::vector<Timer> timers_;
  TimerId next_id_ = 1;
  bool tstop_ = false;
  std::thread timer_thread_;
};

}  // namespace sx
