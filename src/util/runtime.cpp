#include "util/runtime.hpp"

#include <algorithm>
#include <cstdio>

namespace sx {

using namespace std::chrono_literals;

ThreadPool::ThreadPool(std::string name, unsigned max_threads)
    : st_(std::make_shared<State>()) {
  st_->name = std::move(name);
  st_->max = std::max(1u, max_threads);
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::shutdown() {
  std::unique_lock lk(st_->mu);
  st_->stopping = true;
  st_->jobs.clear();
  st_->cv.notify_all();
  // Give running jobs a moment to see their stop token; a thread still busy
  // after that keeps the shared state alive by itself.
  st_->done_cv.wait_for(lk, 2s, [&] { return st_->threads == 0; });
}

void ThreadPool::post(std::function<void()> job) {
  std::lock_guard lk(st_->mu);
  if (st_->stopping) return;
  st_->jobs.push_back(std::move(job));
  // An idle thread that was already woken for an earlier job still counts as
  // idle until it runs: only as many queued jobs as idle threads can wait.
  if (st_->jobs.size() > st_->idle && st_->threads < st_->max) {
    ++st_->threads;
    std::thread(worker, st_).detach();
  } else {
    st_->cv.notify_one();
  }
}

void ThreadPool::worker(std::shared_ptr<State> st) {
  std::unique_lock lk(st->mu);
  for (;;) {
    if (st->jobs.empty()) {
      if (st->stopping) break;
      ++st->idle;
      bool got = st->cv.wait_for(lk, 30s, [&] { return !st->jobs.empty() || st->stopping; });
      --st->idle;
      if (!got) break;  // idle long enough: leave
      continue;
    }
    auto job = std::move(st->jobs.front());
    st->jobs.pop_front();
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[%s] task failed: %s\n", st->name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "[%s] task failed\n", st->name.c_str());
    }
    job = nullptr;
    lk.lock();
  }
  --st->threads;
  st->done_cv.notify_all();
}

// A call waiting for its command holds a thread and nothing else: room for
// far more of them than commands run at once, so a call that gave up on a
// full command pool is still answered at its own time-out.
constexpr unsigned kCommandWaiters = 1024;

Runtime::Runtime(unsigned max_tasks, unsigned max_blocking, unsigned max_commands)
    : tasks_("task", max_tasks),
      blocking_("blocking", max_blocking),
      commands_("command", max_commands),
      command_waits_("command-wait", kCommandWaiters),
      tools_("tool", max_tasks) {
  timer_thread_ = std::thread([this] { timer_loop(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  stop_.request_stop();
  {
    std::lock_guard lk(tmu_);
    if (tstop_) return;
    tstop_ = true;
    tcv_.notify_all();
  }
  if (timer_thread_.joinable()) timer_thread_.join();
  tasks_.shutdown();
  command_waits_.shutdown();
  tools_.shutdown();
  blocking_.shutdown();
  commands_.shutdown();
}

void Runtime::spawn(std::function<void(std::stop_token)> task) {
  auto tok = stop_.get_token();
  tasks_.post([task = std::move(task), tok] { task(tok); });
}

void Runtime::spawn_command_wait(std::function<void(std::stop_token)> task) {
  auto tok = stop_.get_token();
  command_waits_.post([task = std::move(task), tok] { task(tok); });
}

void Runtime::spawn_tool(std::function<void(std::stop_token)> task) {
  auto tok = stop_.get_token();
  tools_.post([task = std::move(task), tok] { task(tok); });
}

Runtime::TimerId Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lk(tmu_);
  TimerId id = next_id_++;
  timers_.push_back({id, std::chrono::steady_clock::now() + delay, std::move(fn)});
  tcv_.notify_all();
  return id;
}

void Runtime::cancel_timer(TimerId id) {
  std::lock_guard lk(tmu_);
  std::erase_if(timers_, [&](const Timer& t) { return t.id == id; });
}

void Runtime::timer_loop() {
  std::unique_lock lk(tmu_);
  while (!tstop_) {
    if (timers_.empty()) {
      tcv_.wait(lk);
      continue;
    }
    auto it = std::min_element(timers_.begin(), timers_.end(),
                               [](const Timer& a, const Timer& b) { return a.at < b.at; });
    if (std::chrono::steady_clock::now() >= it->at) {
      auto fn = std::move(it->fn);
      timers_.erase(it);
      lk.unlock();
      tasks_.post(std::move(fn));
      lk.lock();
    } else {
      tcv_.wait_until(lk, it->at);
    }
  }
}

}  // namespace sx
