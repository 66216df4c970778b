#include "util/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using sx::ProcessSpec;

TEST(RunProcess, CapturesBothStreamsAndExitCode) {
  auto r = sx::run_process({"sh", {"-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.ok());
}

TEST(RunProcess, FeedsStandardInput) {
  ProcessSpec s{"cat", {}};
  s.stdin_data = "hello";
  auto r = sx::run_process(s);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "hello");
}

TEST(RunProcess, TimeLimitKillsTheWholeGroup) {
  auto t0 = std::chrono::steady_clock::now();
  // The grandchild keeps the pipe open; the group kill must reach it.
  auto r = sx::run_process({"sh", {"-c", "sleep 30 & sleep 30"}}, {.timeout = 300ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(RunProcess, StopRequestEndsTheRun) {
  std::stop_source src;
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    src.request_stop();
  });
  auto r = sx::run_process({"sleep", {"30"}}, {}, src.get_token());
  t.join();
  EXPECT_TRUE(r.cancelled);
}

TEST(RunProcess, MissingProgramDoesNotStart) {
  auto r = sx::run_process({"sx-no-such-program", {}});
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.start_error.find("sx-no-such-program"), std::string::npos);
}

TEST(RunProcess, OwnPathIsUsedForLookup) {
  ProcessSpec s{"sh", {"-c", "exit 0"}};
  s.path_env = "/nonexistent";
  EXPECT_FALSE(sx::run_process(s).started);
}

TEST(Child, ReadsLinesAndIsKilledOnce) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto c = sx::Child::spawn({"sh", {"-c", "echo one; echo two; exec sleep 30"}},
                            [&](const std::string& l) {
                              std::lock_guard lk(mu);
                              lines.push_back(l);
                            },
                            nullptr);
  ASSERT_TRUE(c.has_value());
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(mu);
      if (lines.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  }
  EXPECT_FALSE((*c)->try_wait().has_value());
  pid_t pid = (*c)->pid();
  (*c)->kill_and_wait();
  EXPECT_TRUE((*c)->exited());
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid is gone
  (*c)->kill();                  // a second kill after the reap is harmless
}

TEST(RunProcess, InputToAChildThatLeftEarlyIsNoSignal) {
  ProcessSpec s{"true", {}};
  s.stdin_data = std::string(4 << 20, 'x');  // more than a pipe holds
  auto r = sx::run_process(s);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0);
  auto c = sx::Child::spawn({"true", {}}, nullptr, nullptr);
  ASSERT_TRUE(c.has_value());
  (*c)->wait_for(5s);
  EXPECT_FALSE((*c)->write_stdin(std::string(1 << 20, 'y')));
}

// A program that leaves a helper holding its output open has still ended:
// its exit is reported at once, not as a time-out.
TEST(RunProcess, ChildExitCountsEvenWhenAGrandchildHoldsThePipes) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = sx::run_process({"sh", {"-c", "sleep 3 & echo done; exit 4"}}, {.timeout = 2500ms});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_LT(took, 1s);
}
