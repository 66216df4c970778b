// The main of every test program. Each test runs under a time limit: a wait
// that hangs (a server that never answers, a Retry-After taken at its word)
// fails that test by its name within minutes, instead of holding the whole
// suite until CTest gives up on it. SX_TEST_LIMIT sets the limit in seconds
// (0: none, e.g. under a debugger).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Well above the slowest test of any suite on a busy two-core machine.
constexpr long kDefaultLimitSeconds = 300;

// What runs now and until when it may. Never destroyed: the thread that
// watches it runs until the process ends.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  std::string what;  // empty while nothing is timed
  Clock::time_point deadline;
  long seconds = 0;
};

[[noreturn]] void watch(Watch* w) {
  std::unique_lock lk(w->mu);
  for (;;) {
    if (w->what.empty()) {
      w->cv.wait(lk);
    } else if (Clock::now() < w->deadline) {
      w->cv.wait_until(lk, w->deadline);
    } else {
      // Written at once, without the locks of stdio the test may hold.
      const std::string text = "\n[ TIME OUT ] " + w->what + ": still running after " +
                               std::to_string(w->seconds) + " s (SX_TEST_LIMIT); the suite stops here\n";
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
      ::_exit(1);
    }
  }
}

class TimeLimit : public ::testing::EmptyTestEventListener {
 public:
  explicit TimeLimit(Watch* w) : w_(w) {}

  void OnTestSuiteStart(const ::testing::TestSuite& s) override { arm(std::string(s.name()) + " (its set-up)"); }
  void OnTestStart(const ::testing::TestInfo& t) override {
    arm(std::string(t.test_suite_name()) + "." + t.name());
  }
  // Until the next test starts: the suite's tear-down, when this was its last.
  void OnTestEnd(const ::testing::TestInfo& t) override {
    arm(std::string(t.test_suite_name()) + " (after " + t.name() + ")");
  }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { arm(""); }

 private:
  void arm(std::string what) {
    {
      std::lock_guard lk(w_->mu);
      w_->what = std::move(what);
      w_->deadline = Clock::now() + std::chrono::seconds(w_->seconds);
    }
    w_->cv.notify_one();
  }

  Watch* w_;
};

long limit_seconds() {
  const char* v = std::getenv("SX_TEST_LIMIT");
  if (!v || !*v) return kDefaultLimitSeconds;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return end && *end == '\0' && n >= 0 ? n : kDefaultLimitSeconds;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const long seconds = limit_seconds(); seconds > 0) {
    auto* w = new Watch;
    w->seconds = seconds;
    std::thread(watch, w).detach();
    ::testing::UnitTest::GetInstance()->listeners().Append(new TimeLimit(w));
  }
  return RUN_ALL_TESTS();
}
