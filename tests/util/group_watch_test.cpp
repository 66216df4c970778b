// What a child started with die_with_parent starts itself ends with the
// program too: closed, stopped or killed outright.
#include "util/group_watch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/helper_copy.hpp"
#include "support/proc_scan.hpp"
#include "support/test_app.hpp"
#include "util/process.hpp"

using namespace std::chrono_literals;
using sx::ProcessSpec;

namespace {

ProcessSpec bound_shell(const std::string& script) {
  ProcessSpec how{"sh", {"-c", script}};
  how.die_with_parent = true;
  return how;
}

}  // namespace

// Only inside GroupWatch.ProgramKilledTakesEveryGroupAlong, in a child copy
// of this test program: one command still running (its shell waits on a
// sleep), one that has ended but left a process in the background; it tells
// both groups and waits to be killed.
TEST(GroupWatch, HelperLeavesCommandsRunning) {
  if (!std::getenv("SX_HELPER_GROUPS")) GTEST_SKIP() << "runs only as the helper of GroupWatch.ProgramKilledTakesEveryGroupAlong";
  auto running = sx::Child::spawn(bound_shell("sleep 1021; echo done"), nullptr, nullptr);
  ASSERT_TRUE(running) << running.error();
  auto ended = sx::run_process(bound_shell("echo $$; sleep 1023 >/dev/null 2>&1 &"), {.timeout = 5s});
  ASSERT_EQ(ended.exit_code, 0);
  // A child left in the program's own group (as a web view's process is),
  // watched by itself.
  pid_t own = ::fork();
  if (own == 0) {
    ::execlp("sleep", "sleep", "1025", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(own, 0);
  sx::watch_process(own);
  std::printf("GROUPS %d %d %d\n", static_cast<int>((*running)->pid()), std::atoi(ended.out.c_str()), static_cast<int>(own));
  std::fflush(stdout);
  for (;;) ::pause();
}

TEST(GroupWatch, ProgramKilledTakesEveryGroupAlong) {
  for (int sig : {SIGKILL, SIGTERM}) [&] {
    SCOPED_TRACE("sig = " + ::testing::PrintToString(sig));
    ProcessSpec how;
    how.program = std::filesystem::read_symlink("/proc/self/exe").string();
    how.args = {"--gtest_filter=GroupWatch.HelperLeavesCommandsRunning"};
    how.env_set = {{"SX_HELPER_GROUPS", "1"}};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<pid_t> groups;
    pid_t own = 0;
    auto helper = sx::Child::spawn(
        how,
        [&](const std::string& line) {
          int a = 0, b = 0, c = 0;
          if (std::sscanf(line.c_str(), "GROUPS %d %d %d", &a, &b, &c) != 3) return;
          std::lock_guard lk(mu);
          groups = {a, b};
          own = c;
          cv.notify_all();
        },
        nullptr);
    ASSERT_TRUE(helper) << helper.error();
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return groups.size() == 2; }));
    }
    ASSERT_EQ(::kill(own, 0), 0);
    for (pid_t g : groups) ASSERT_TRUE(sx::test::live_in_group(g)) << g;
    ::kill((*helper)->pid(), sig);
    (*helper)->wait_for(5s);
    for (pid_t g : groups) {
      bool gone = sx::test::group_gone_within(g, 1s);
      if (!gone) ::kill(-g, SIGKILL);
      EXPECT_TRUE(gone) << "group " << g << " outlived the program after signal " << sig;
    }
    // Killed, it is gone or waits to be reaped by whoever adopted it.
    auto ended = [own] {
      std::ifstream in("/proc/" + std::to_string(own) + "/stat");
      std::string stat;
      if (!std::getline(in, stat)) return true;
      auto close = stat.rfind(')');
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    };
    bool own_gone = false;
    for (int i = 0; i < 100 && !(own_gone = ended()); ++i) std::this_thread::sleep_for(10ms);
    if (!own_gone) ::kill(own, SIGKILL);
    EXPECT_TRUE(own_gone) << "the program's own child " << own << " outlived it after signal " << sig;
  }();
}

// At exit the program ends its running commands itself, and their runs
// come back at once as killed.
TEST(GroupWatch, EndingTheGroupsEndsRunningCommands) {
  sx::test::TempDir d;
  const std::string pidfile = (d / "group").string();
  std::optional<sx::RunResult> r;
  std::thread t([&] {
    r = sx::run_process(bound_shell("sleep 1021 & echo $$ > '" + pidfile + "'; sleep 1022"), {.timeout = 60s});
  });
  pid_t group = 0;
  for (int i = 0; i < 500 && !group; ++i) {
    std::ifstream in(pidfile);
    if (!(in >> group)) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(group, 0);
  auto t0 = std::chrono::steady_clock::now();
  sx::end_watched_groups();
  t.join();
  EXPECT_TRUE(sx::test::group_gone_within(group, 10s));
  // Not at the run's time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->term_signal, SIGKILL);
  // A later command is watched again, by a new watcher.
  auto again = sx::run_process(bound_shell("echo ok"), {.timeout = 5s});
  EXPECT_EQ(again.out, "ok\n");
}

// A single watched process is killed only while its number still names
// the process that had it when it was told: once it has ended, the number
// may belong to a stranger (here: a start time that does not match).
TEST(GroupWatch, AWatchedProcessIsKilledOnlyWhileItIsTheSameProcess) {
  auto sleeper = [] {
    pid_t p = ::fork();
    if (p == 0) {
      ::execlp("sleep", "sleep", "1027", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return p;
  };
  pid_t same = sleeper(), other = sleeper();
  ASSERT_GT(same, 0);
  ASSERT_GT(other, 0);
  const std::uint64_t other_start = sx::process_start_time(other);
  ASSERT_GT(other_start, 0u);
  sx::watch_process(same);
  sx::watch_process(other, other_start + 1);
  sx::end_watched_groups();
  int st = 0;
  ASSERT_EQ(::waitpid(same, &st, 0), same);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  EXPECT_EQ(::waitpid(other, &st, WNOHANG), 0) << "a process the watcher was not told of was killed";
  ::kill(other, SIGKILL);
  ::waitpid(other, &st, 0);
}

namespace {

// This program's watchers and those of tests running beside it, by name.
std::vector<pid_t> watchers() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == "sarvenix-watch") out.push_back(std::atoi(e.path().filename().c_str()));
  }
  return out;
}

}  // namespace

// A watcher slow to read (a loaded machine, a burst of starts) is not a dead
// one: the socket filling up must not end the groups it holds.
TEST(GroupWatch, AWatcherBehindWithItsReadingKillsNothing) {
  pid_t ours = 0;
  for (int i = 0; i < 5 && !ours; ++i) {
    sx::end_watched_groups();
    auto before = watchers();
    sx::start_group_watcher();
    std::vector<pid_t> fresh;
    for (pid_t w : watchers())
      if (std::find(before.begin(), before.end(), w) == before.end()) fresh.push_back(w);
    if (fresh.size() == 1) ours = fresh[0];
  }
  ASSERT_GT(ours, 0) << "could not tell this program's watcher from the others";
  auto child = sx::Child::spawn(bound_shell("sleep 1024"), nullptr, nullptr);
  ASSERT_TRUE(child) << child.error();
  const pid_t group = (*child)->pid();
  ASSERT_EQ(::kill(ours, SIGSTOP), 0);
  std::thread wake([&] {
    std::this_thread::sleep_for(300ms);
    ::kill(ours, SIGCONT);
  });
  for (int i = 0; i < 2000; ++i) sx::watch_group(group);
  wake.join();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sx::test::live_in_group(group)) << "a full socket ended the watched group";
  EXPECT_TRUE(sx::test::process_alive(ours)) << "the watcher was replaced";
  ::kill(-group, SIGKILL);
}

namespace {

using sx::test::all_started;
using sx::test::kill_tagged;
using sx::test::tagged;

// A copy of this test program that starts command trees and reports its
// watcher, as the program does.
struct TreeHelper : sx::test::HelperCopy {
  explicit TreeHelper(const std::string& tag)
      : HelperCopy("GroupWatch.HelperStartsCommandTrees", {{"SX_HELPER_TREES", tag}}) {}
};

}  // namespace

// Only inside the tests below, in a child copy of this test program: a shell
// command with a background process, one in a session of its own and one
// under nohup (all in the command's own process space where the machine
// gives one); a program started directly (an engine); a shell outside any
// process space whose background process only the watcher can end. It
// reports its watcher whenever that changes and waits to be killed.
TEST(GroupWatch, HelperStartsCommandTrees) {
  const char* tag_env = std::getenv("SX_HELPER_TREES");
  if (!tag_env) GTEST_SKIP() << "runs only as the helper of the tests below";
  const std::string tag = tag_env;
  std::thread([tag] {
    ProcessSpec how = bound_shell("sleep 1051." + tag + " & setsid sleep 1052." + tag + " & nohup sleep 1053." + tag +
                                  " >/dev/null 2>&1 & sleep 1054." + tag);
    how.space = sx::ProcessSpace::Commands;
    sx::run_process(how, {.timeout = 600s});
  }).detach();
  ProcessSpec engine{"sleep", {"1055." + tag}};
  engine.die_with_parent = true;
  auto direct = sx::Child::spawn(engine, nullptr, nullptr);
  ASSERT_TRUE(direct) << direct.error();
  auto plain = sx::Child::spawn(bound_shell("sleep 1056." + tag + " & sleep 1057." + tag + "; wait"), nullptr, nullptr);
  ASSERT_TRUE(plain) << plain.error();
  sx::test::report_watcher_forever();
}

// Killed together with its watcher (as a kill of every process by the
// program's name does), the program leaves no command behind: a shell
// command's whole tree ends with its process space (where the system gives
// none, by the hand of the first process that started it), a program it
// started directly by its parent-death signal. The program is held still
// first, so no new watcher can step in.
TEST(GroupWatch, KilledWithItsWatcherTheProgramLeavesNoCommand) {
  const std::string tag = std::to_string(::getpid()) + std::to_string(std::rand() % 100000);
  TreeHelper helper(tag);
  ASSERT_TRUE(helper.child);
  ASSERT_TRUE(all_started(tag, 7)) << tagged(tag).size();
  pid_t watcher = helper.watcher_other_than(-1);
  ASSERT_GT(watcher, 0);
  const pid_t pid = helper.child->pid();
  ::kill(pid, SIGSTOP);
  ::kill(watcher, SIGKILL);
  ::kill(pid, SIGKILL);
  helper.child->wait_for(5s);
  for (const char* n : {"1051.", "1052.", "1053.", "1054.", "1055."}) {
    const std::string t = std::string(n) + tag;
    bool gone = sx::test::ends_within([&] { return !tagged(t).empty(); }, 5s);
    EXPECT_TRUE(gone) << "sleep " << t << " outlived the program and its watcher";
  }
  kill_tagged(tag);
}

// A watcher killed while the program runs is replaced, and the new one
// takes over every group the old one held: a shell's background process
// then ends with the program as before.
TEST(GroupWatch, ANewWatcherTakesOverEveryGroup) {
  const std::string tag = std::to_string(::getpid()) + std::to_string(std::rand() % 100000 + 100000);
  TreeHelper helper(tag);
  ASSERT_TRUE(helper.child);
  ASSERT_TRUE(all_started(tag, 7)) << tagged(tag).size();
  pid_t first = helper.watcher_other_than(-1);
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  pid_t second = helper.watcher_other_than(first);
  ASSERT_GT(second, 0) << "no new watcher";
  // The groups were sent to the new watcher before the helper could name
  // it; it reads them even after the program is gone.
  ::kill(helper.child->pid(), SIGKILL);
  helper.child->wait_for(5s);
  bool gone = sx::test::ends_within([&] { return !tagged(tag).empty(); }, 5s);
  EXPECT_TRUE(gone) << tagged(tag).size() << " processes outlived the program";
  kill_tagged(tag);
}
