/*
 * Exercises the runtime's tasks, blocking jobs, timers and shutdown, and the thread pool on its
 * own, against real clocks. Jobs are held open by a shared atomic flag or a sleep, so each test
 * knows what is still running when it checks a wait. Long limits such as 5s and 60s only bound a
 * failure, while short sleeps set the order of events.
 */
#include "util/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace std::chrono_literals;

TEST(Runtime, TasksRunConcurrentlyEvenWhenTheyBlock) {
  sx::Runtime rt(8, 4);
  std::atomic<int> inside{0}, peak{0};
  std::promise<void> all;
  std::atomic<int> left{6};
  for (int i = 0; i < 6; ++i)
    rt.spawn([&](std::stop_token) {
      int n = ++inside;
      peak = std::max(peak.load(), n);
      std::this_thread::sleep_for(100ms);
      --inside;
      // Only the task that takes the count from 1 to 0 gets here, as a promise can be set just
      // once.
      if (--left == 0) all.set_value();
    });
  ASSERT_EQ(all.get_future().wait_for(5s), std::future_status::ready);
  // Tasks run one after another would leave the peak at 1.
  EXPECT_GE(peak.load(), 2);
}

TEST(Runtime, BlockingJobGivesItsValueOrItsFailure) {
  sx::Runtime rt;
  auto ok = rt.blocking([] { return 42; });
  EXPECT_EQ(ok.wait({}, 5s), 42);
  auto bad = rt.blocking([]() -> int { throw std::runtime_error("disk gone"); });
  EXPECT_FALSE(bad.wait({}, 5s).has_value());
  EXPECT_TRUE(bad.failed());
  EXPECT_EQ(bad.error_text(), "disk gone");
}

// The job ends only once both waits are over: a wait that waited for it
// would never end.
TEST(Runtime, WaitsAreBoundedAndWakeOnStop) {
  sx::Runtime rt;
  std::atomic<bool> release{false};
  auto slow = rt.blocking([&] {
    while (!release) std::this_thread::sleep_for(5ms);
    return 1;
  });
  EXPECT_FALSE(slow.wait({}, 50ms).has_value());
  std::stop_source src;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    src.request_stop();
  });
  // The job is still held by the flag, so an empty result here comes from the stop request.
  EXPECT_FALSE(slow.wait(src.get_token()).has_value());
  stopper.join();
  release = true;
  // Also keeps the flag alive until the job has read it: at scope end it is destroyed before the
  // runtime.
  EXPECT_EQ(slow.wait({}, 60s), 1);
}

TEST(Runtime, TimersFireOnceAndCanBeCancelled) {
  sx::Runtime rt;
  std::atomic<int> fired{0}, cancelled{0};
  rt.after(30ms, [&] { ++fired; });
  auto id = rt.after(30ms, [&] { ++cancelled; });
  rt.cancel_timer(id);
  // Well past both 30ms timers, so a timer that survived its cancelling would have counted.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(cancelled.load(), 0);
}

TEST(Runtime, ShutdownStopsTasksThatWatchTheirToken) {
  auto rt = std::make_unique<sx::Runtime>();
  std::atomic<bool> saw_stop{false};
  rt->spawn([&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(5ms);
    saw_stop = true;
  });
  std::this_thread::sleep_for(50ms);
  rt.reset();
  // Read with no further wait, so the reset must both request the stop and let the task finish.
  EXPECT_TRUE(saw_stop.load());
}

TEST(Runtime, AShortJobDoesNotWaitBehindALongOne) {
  sx::Runtime rt;
  // Warm one thread up so it sits idle, then post a long and a short job.
  rt.blocking([] { return 0; }).wait({}, 5s);
  // The long one ends only once the short one is done.
  std::atomic<bool> release{false};
  auto long_job = rt.blocking([&] {
    while (!release) std::this_thread::sleep_for(5ms);
    return 1;
  });
  auto short_job = rt.blocking([] { return 2; });
  // Queued behind the long job, this would run out its 60s, since the flag is set only afterwards.
  EXPECT_EQ(short_job.wait({}, 60s), 2);
  release = true;
  EXPECT_EQ(long_job.wait({}, 60s), 1);
}

TEST(Runtime, APoolGoneBeforeItsBusyThreadIsSafe) {
  std::atomic<bool> finished{false};
  {
    sx::ThreadPool pool("t", 2);
    pool.post([&] {
      std::this_thread::sleep_for(2500ms);
      finished = true;
    });
    std::this_thread::sleep_for(50ms);
  }  // shutdown gives up waiting after a moment; the thread runs on
  // The job ends about 2450ms after the 50ms sleep, so the check relies on the pool's destructor
  // taking about 1450ms of that.
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(finished.load());
}
