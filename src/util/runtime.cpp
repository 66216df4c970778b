#include "util/runtime.hpp"

#include <algorithm>
#include <cstdio>

namespace sx {

using namespace std::chrono_literals;

ThreadPool::ThreadPool(std::string name, unsigned max_threads)
    : name_(std::move(name)), max_(std::max(1u, max_threads)) {}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::shutdown() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  // Threads are detached; wait (bounded) until they have left, so none
  // touches the pool after it is gone.
  done_cv_.wait_for(lk, 10s, [&] { return threads_ == 0; });
}

void ThreadPool::post(std::function<void()> job) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  if (idle_ == 0 && threads_ < max_) {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  } else {
    cv_.notify_one();
  }
}

void ThreadPool::worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool got = cv_.wait_for(lk, 30s, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!got) break;  // idle long enough: leave
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[%s] task failed: %s\n", name_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "[%s] task failed\n", name_.c_str());
    }
    job = nullptr;
    lk.lock();
  }
  --threads_;
  done_cv_.notify_all();
}

Runtime::Runtime(unsigned max_tasks, unsigned max_blocking)
    : tasks_("task", max_tasks), blocking_("blocking", max_blocking) {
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
  blocking_.shutdown();
}

void Runtime::spawn(std::function<void(std::stop_token)> task) {
  auto tok = stop_.get_token();
  tasks_.post([task = std::move(task), tok] { task(tok); });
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
