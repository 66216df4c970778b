#include "util/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/helper_copy.hpp"
#include "support/proc_scan.hpp"

using namespace std::chrono_literals;
using sx::ProcessSpec;
using Clock = std::chrono::steady_clock;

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

// The window changes its own LANGUAGE so that its dialogs follow the page;
// every child gets the one the program started with, or none.
TEST(RunProcess, ChildrenGetTheLanguageTheProgramStartedWith) {
  const char* had = std::getenv("LANGUAGE");
  const std::optional<std::string> ours = had ? std::optional<std::string>(had) : std::nullopt;
  struct Case {
    std::optional<std::string> started;
    const char* seen;
  };
  for (const auto& c : {Case{"ja:en", "ja:en\n"}, Case{std::nullopt, "unset\n"}, Case{"", "\n"}}) {
    sx::set_inherited_language(c.started);
    ::setenv("LANGUAGE", "ko", 1);
    for (bool bound : {false, true}) {
      ProcessSpec s{"sh", {"-c", "echo ${LANGUAGE-unset}"}};
      s.die_with_parent = bound;
      s.space = bound ? sx::ProcessSpace::Commands : sx::ProcessSpace::Outside;
      EXPECT_EQ(sx::run_process(s).out, c.seen) << c.started.value_or("(unset)") << " bound " << bound;
    }
  }
  sx::set_inherited_language(ours);
  if (ours) ::setenv("LANGUAGE", ours->c_str(), 1);
  else ::unsetenv("LANGUAGE");
}

TEST(RunProcess, TimeLimitKillsTheWholeGroup) {
  auto t0 = std::chrono::steady_clock::now();
  // The grandchild keeps the pipe open; the group kill must reach it.
  auto r = sx::run_process({"sh", {"-c", "sleep 120 & echo $!; sleep 120"}}, {.timeout = 300ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  // Far below the commands' own end, on any machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  const pid_t grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 0) << r.out;
  bool gone = sx::test::gone_within(grandchild, 1s);
  if (!gone) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(gone) << "the background sleep outlived the time-out";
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

// A line split across reads, a CR before its line end, a line past the
// bound (its head handed over once, the rest dropped up to its end), and a
// last line without an end: the same lines, in order, whether they are
// handed over one at a time or a read's lines together.
TEST(Child, LinesAcrossReadsBoundsAndBatchesAgree) {
  const std::string script =
      "printf 'one\\r\\ntw'; sleep 0.2; printf 'o\\n'; head -c 100000 /dev/zero | tr '\\0' x; "
      "printf '\\nthree\\n'; sleep 0.2; printf 'last'";
  const std::vector<std::string> want = {"one", "two", std::string(1000, 'x'), "three", "last"};
  for (bool batched : {false, true}) [&] {
    SCOPED_TRACE("batched = " + ::testing::PrintToString(batched));
    std::mutex mu;
    std::vector<std::string> lines;
    auto keep = [&](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
    sx::ChildLineBound bound{1000, nullptr};
    if (batched)
      bound.on_lines = [&](std::span<const std::string_view> batch) {
        for (auto l : batch) keep(l);
      };
    auto c = sx::Child::spawn({"sh", {"-c", script}}, [&](const std::string& l) { keep(l); }, nullptr,
                              sx::Child::LineEnd::Lf, nullptr, bound);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->wait_for(10s));
    (*c)->kill_and_wait(5s);  // it has ended: this only waits for its output
    std::lock_guard lk(mu);
    EXPECT_EQ(lines, want) << (batched ? "batched" : "one at a time");
  }();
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

// A child that never reads its input: a write gives up at its deadline, and
// a write without one is ended by the kill, which does not wait for it.
// The child would read nothing for minutes: the bounds below lie far
// from that, as from the times they guard.
TEST(Child, AWriteToAChildThatStopsReadingIsBounded) {
  auto c = sx::Child::spawn({"sleep", {"300"}}, nullptr, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error();
  const std::string big(1 << 20, 'y');  // more than a pipe holds
  int err = 0;
  auto t0 = std::chrono::steady_clock::now();
  std::size_t n = (*c)->write_stdin_until(big, t0 + 300ms, &err);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_LT(n, big.size());
  EXPECT_EQ(err, ETIMEDOUT);

  std::atomic<bool> written{false}, ok{true};
  std::thread writer([&] {
    ok = (*c)->write_stdin(big);
    written = true;
  });
  std::this_thread::sleep_for(200ms);
  t0 = std::chrono::steady_clock::now();
  (*c)->kill();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  for (int i = 0; i < 3000 && !written; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(written) << "the writer outlives the kill";
  if (!written) writer.detach();
  else writer.join();
  EXPECT_FALSE(ok);
  EXPECT_TRUE((*c)->wait_for(5s).has_value());
}

// A program that leaves a helper holding its output open has still ended:
// its exit is reported, not a time-out (the helper outlasts the time limit).
TEST(RunProcess, ChildExitCountsEvenWhenAGrandchildHoldsThePipes) {
  auto r = sx::run_process({"sh", {"-c", "sleep 300 & echo $!; exit 4"}}, {.timeout = 60s});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 4);
  const pid_t helper = std::atoi(r.out.c_str());
  ASSERT_GT(helper, 0) << r.out;
  ::kill(helper, SIGKILL);
}

// Starting a child that must die with us costs the program no copy of its
// memory. A fork would share every page of ours copy-on-write (a program
// with the window's toolkit and web view takes tens of milliseconds to
// copy), and our next write to each would fault.
TEST(Child, BoundStartLeavesOurMemoryAlone) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t pages = 32768;
  void* m = ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  ::madvise(m, pages * page, MADV_NOHUGEPAGE);  // one fault per small page
  auto* mem = static_cast<volatile char*>(m);
  for (size_t i = 0; i < pages; ++i) mem[i * page] = 1;
  auto faults = [] {
    rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
  };
  ProcessSpec how{"true", {}};
  how.die_with_parent = true;
  auto c = sx::Child::spawn(how, nullptr, nullptr);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE((*c)->wait_for(5s));
  const long before = faults();
  for (size_t i = 0; i < pages; ++i) mem[i * page] = 2;
  EXPECT_LT(faults() - before, static_cast<long>(pages / 10));
  ::munmap(m, pages * page);
}

// The child of a bound start has the signal state of a fresh exec: none
// blocked, our handlers gone, SIGPIPE back to its default, other ignored
// signals still ignored.
TEST(Child, BoundStartGivesTheChildAPlainSignalState) {
  struct sigaction usr {}, ign {}, old_usr {}, old_hup {}, old_pipe {};
  usr.sa_handler = [](int) {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &usr, &old_usr);
  ::sigaction(SIGHUP, &ign, &old_hup);
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  std::mutex mu;
  std::string status;
  ProcessSpec how{"cat", {"/proc/self/status"}};
  how.die_with_parent = true;
  auto c = sx::Child::spawn(
      how,
      [&](const std::string& l) {
        std::lock_guard lk(mu);
        status += l + "\n";
      },
      nullptr);
  ::sigaction(SIGUSR1, &old_usr, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE((*c)->wait_for(5s));
  (*c)->kill_and_wait(5s);  // it has ended: this only waits for its output
  auto mask = [&](const char* key) {
    std::lock_guard lk(mu);
    auto at = status.find(key);
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + std::strlen(key)), nullptr, 16);
  };
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  EXPECT_EQ(mask("SigBlk:"), 0ull) << status;
  EXPECT_EQ(mask("SigCgt:"), 0ull) << status;
  const auto ignored = mask("SigIgn:");
  EXPECT_TRUE(ignored & bit(SIGHUP)) << status;
  EXPECT_FALSE(ignored & bit(SIGPIPE)) << status;
  EXPECT_FALSE(ignored & bit(SIGUSR1)) << status;
}

// Only inside Child.DiesWithItsProgram, in a child copy of this test
// program: starts a long child that must die with it, tells its id, waits.
TEST(Child, HelperStartsALongChild) {
  if (!std::getenv("SX_HELPER_DIE_WITH_PARENT")) GTEST_SKIP() << "runs only as the helper of Child.DiesWithItsProgram";
  ProcessSpec how{"sleep", {"60"}};
  how.die_with_parent = true;
  auto c = sx::Child::spawn(how, nullptr, nullptr);
  ASSERT_TRUE(c) << c.error();
  std::printf("CHILD %d\n", static_cast<int>((*c)->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}

// The program killed outright (a crash, kill -9): what it started with
// die_with_parent goes with it, as the engines and MCP servers must.
TEST(Child, DiesWithItsProgram) {
  ProcessSpec how;
  how.program = std::filesystem::read_symlink("/proc/self/exe").string();
  how.args = {"--gtest_filter=Child.HelperStartsALongChild"};
  how.env_set = {{"SX_HELPER_DIE_WITH_PARENT", "1"}};
  std::mutex mu;
  std::condition_variable cv;
  pid_t child = 0;
  auto helper = sx::Child::spawn(
      how,
      [&](const std::string& line) {
        if (!line.starts_with("CHILD ")) return;
        std::lock_guard lk(mu);
        child = std::atoi(line.c_str() + 6);
        cv.notify_all();
      },
      nullptr);
  ASSERT_TRUE(helper) << helper.error();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return child > 0; }));
  }
  ASSERT_EQ(::kill(child, 0), 0);
  ::kill((*helper)->pid(), SIGKILL);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // A zombie awaiting its reaper counts as gone: it no longer runs.
    const std::string text = sx::test::read_proc_file("/proc/" + std::to_string(child) + "/stat");
    gone = text.empty() || text.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  if (!gone) ::kill(child, SIGKILL);
  EXPECT_TRUE(gone) << "the child outlived the program that started it";
}

// A run whose command ends between its deadline and the kill kills nothing:
// the command's number, and its group's, may already name other processes.
// What the command left running in its group stands in for them. Ended
// means no longer running: in the commands' space a command that has ended
// but is not reaped yet (a zombie, as its first process may be slow to
// reap on a loaded machine) has ended, for this test as for the program.
TEST(RunProcess, ACommandEndingAfterItsDeadlineButBeforeTheKillIsLeftAlone) {
  struct Case {
    const char* what;
    sx::ProcessSpace space;
  } cases[] = {{"outside", sx::ProcessSpace::Outside}, {"in the commands' space", sx::ProcessSpace::Commands}};
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    if (c.space != sx::ProcessSpace::Outside && !sx::process_spaces_available()) return;
    ProcessSpec how{"sh", {"-c", "sleep 600 >/dev/null 2>&1 & sleep 3"}};
    how.die_with_parent = true;
    how.space = c.space;
    pid_t command = -1;
    bool ended = false;
    sx::set_run_time_up_hook([&](pid_t pid) {
      command = pid;
      ended = sx::test::gone_within(pid, 30s);
    });
    auto r = sx::run_process(how, {.timeout = 300ms});
    sx::set_run_time_up_hook({});
    ASSERT_GT(command, 0) << "the run ended before its time was up";
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(ended) << "the command did not end";
    EXPECT_TRUE(sx::test::live_in_group(command)) << "a group whose command had ended was killed";
    ::kill(-command, SIGKILL);
  }();
}

namespace {

// A running child of `parent` whose name starts with `prefix`.
pid_t child_named(pid_t parent, const std::string& prefix) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = sx::test::read_proc_file(e.path() / "stat");
    auto open = stat.find(" ("), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z' && stat.substr(open + 2, close - open - 2).starts_with(prefix))
      return std::atoi(stat.c_str());
  }
  return -1;
}

// The first process of the commands' space: our running child of that name.
pid_t commands_space_init() { return child_named(::getpid(), "sarvenix-cmdin"); }

}  // namespace

// Ends that come together are all told: the space's first process, held
// still while fifty of its commands are killed, wakes to one signal for all
// of them.
TEST(Child, EndsThatComeTogetherInTheCommandsSpaceAreAllTold) {
  if (!sx::process_spaces_available()) GTEST_SKIP() << "no process spaces here";
  std::vector<std::shared_ptr<sx::Child>> kids;
  for (int i = 0; i < 50; ++i) {
    ProcessSpec how{"sleep", {"600"}};
    how.die_with_parent = true;
    how.space = sx::ProcessSpace::Commands;
    auto c = sx::Child::spawn(how, nullptr, nullptr);
    ASSERT_TRUE(c) << c.error();
    kids.push_back(*c);
  }
  const pid_t init = commands_space_init();
  ASSERT_GT(init, 0);
  ASSERT_EQ(::kill(init, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{init};
  for (auto& k : kids) k->kill();
  for (auto& k : kids) ASSERT_TRUE(sx::test::gone_within(k->pid(), 10s));
  ::kill(init, SIGCONT);
  const auto until = std::chrono::steady_clock::now() + 10s;
  int told = 0;
  for (auto& k : kids) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (k->wait_for(std::max(left, 0ms))) ++told;
  }
  EXPECT_EQ(told, 50);
}

namespace {

// Our child that holds the commands' space: its first process, or, where
// the system gives no space, the guard above the one that does the work.
pid_t commands_space_child() {
  const pid_t init = commands_space_init();
  return init > 0 ? init : child_named(::getpid(), "cmdinit-guard");
}

// The process that starts the commands and tells their ends.
pid_t commands_space_worker() {
  const pid_t init = commands_space_init();
  const pid_t guard = child_named(::getpid(), "cmdinit-guard");
  return init > 0 ? init : guard > 0 ? child_named(guard, "sarvenix-cmdin") : -1;
}

char state_of(pid_t pid) {
  const std::string stat = sx::test::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool wait_for_file(const std::filesystem::path& p) {
  return sx::test::ends_within([&] { return !std::filesystem::exists(p); }, 20s);
}

sx::ProcessSpec in_commands_space(const std::string& script, const std::string& cwd = {}) {
  ProcessSpec how{"sh", {"-c", script}};
  how.die_with_parent = true;
  how.space = sx::ProcessSpace::Commands;
  how.cwd = cwd;
  return how;
}

}  // namespace

// The commands' first process (with its guard, where there is no space),
// stopped as a user or a command may stop it, is woken: a start, and the
// end of a command that ended while it was stopped, are told within a
// moment, not at the bounds. Also as nobody and on a system that refuses
// namespaces.
TEST(RunProcess, AStoppedFirstProcessOfTheCommandsSpaceIsWoken) {
  ASSERT_EQ(sx::run_process(in_commands_space("exit 3")).exit_code, 3);
  const pid_t held = commands_space_child();
  ASSERT_GT(held, 0);
  auto stop_space = [&] {
    ASSERT_EQ(::kill(-held, SIGSTOP), 0);
    ASSERT_TRUE(sx::test::ends_within([&] { return state_of(held) != 'T'; }, 10s));
  };
  stop_space();
  auto t0 = Clock::now();
  auto r = sx::run_process(in_commands_space("exit 3"), {.timeout = 60s});
  EXPECT_EQ(r.exit_code, 3) << r.start_error;
  // Woken (at half a second), not given up at the 10 s bound.
  EXPECT_LT(Clock::now() - t0, 9s);

  sx::test::TempDir d;
  Clock::time_point went;
  std::thread go([&] {
    if (wait_for_file(d / "started")) stop_space();
    went = Clock::now();
    std::ofstream(d / "go") << "";
  });
  r = sx::run_process(in_commands_space("touch started; while [ ! -e go ]; do sleep 0.02; done; exit 4", d.path()),
                      {.timeout = 60s});
  go.join();
  EXPECT_EQ(r.exit_code, 4) << r.start_error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(Clock::now() - went, 9s);
  ::kill(-held, SIGCONT);
  if (!std::getenv("SX_TEST_COPY")) sx::test::expect_passes_in_copies("RunProcess.AStoppedFirstProcessOfTheCommandsSpaceIsWoken");
}

namespace {

// Holds a process still as a debugger does, which no SIGCONT undoes: a
// process of ours attaches to it and keeps it stopped until this ends. Held
// at its next fork, it does nothing more from there (it cannot tell that
// the new child's exec went through), while the new child goes on, or is
// held as well until it is let go.
class HeldByADebugger {
 public:
  enum When { Now, AtItsNextFork, AtItsNextForkWithItsChild };
  explicit HeldByADebugger(pid_t pid, When when = Now) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (when == AtItsNextForkWithItsChild && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, talk_) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    tracer_ = ::fork();
    if (tracer_ == 0) {
      char ok = 0;
      int st;
      if (when == Now) {
        if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 &&
            ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0 && ::waitpid(pid, &st, __WALL) == pid)
          ok = 1;
        (void)!::write(ready[1], &ok, 1);
        for (;;) ::pause();
      }
      ok = ::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEFORK)) == 0;
      (void)!::write(ready[1], &ok, 1);
      hold_at_next_fork(pid, talk_[1]);
    }
    ::close(ready[1]);
    if (talk_[1] >= 0) ::close(talk_[1]);
    talk_[1] = -1;
    pollfd pf{ready[0], POLLIN, 0};
    char ok = 0;
    if (tracer_ < 0 || ::poll(&pf, 1, 10000) != 1 || ::read(ready[0], &ok, 1) != 1 || !ok) end();
    ::close(ready[0]);
  }
  ~HeldByADebugger() { end(); }
  bool holds() const { return tracer_ > 0; }
  void end() {
    if (tracer_ > 0) {
      ::kill(tracer_, SIGKILL);
      ::waitpid(tracer_, nullptr, 0);
    }
    tracer_ = -1;
    for (int& fd : talk_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  // Held with its fork: the new child's number once it is held, or -1 when
  // it did not come within `limit`.
  pid_t held_child(std::chrono::milliseconds limit) {
    pollfd pf{talk_[0], POLLIN, 0};
    pid_t child = -1;
    if (talk_[0] < 0 || ::poll(&pf, 1, static_cast<int>(limit.count())) != 1 ||
        ::read(talk_[0], &child, sizeof child) != sizeof child)
      return -1;
    return child;
  }
  void let_child_go() {
    const char go = 1;
    if (talk_[0] >= 0) (void)!::write(talk_[0], &go, 1);
  }

 private:
  // In the tracer: lets every other stop pass with its signal, lets the
  // new child go (once told to on `talk`, when given) and keeps `pid`
  // where its fork left it, until it ends.
  [[noreturn]] static void hold_at_next_fork(pid_t pid, int talk) {
    int st;
    while (::waitpid(pid, &st, __WALL) == pid && WIFSTOPPED(st)) {
      if (st >> 8 == (SIGTRAP | (PTRACE_EVENT_FORK << 8))) {
        unsigned long child = 0;
        ::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child);
        ::waitpid(static_cast<pid_t>(child), &st, __WALL);  // its first stop
        if (talk >= 0) {
          const pid_t held = static_cast<pid_t>(child);
          char go;
          if (::write(talk, &held, sizeof held) == sizeof held) (void)!::read(talk, &go, 1);
        }
        ::ptrace(PTRACE_DETACH, static_cast<pid_t>(child), nullptr, nullptr);
        continue;
      }
      ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(st >> 16 ? 0 : WSTOPSIG(st))));
    }
    ::_exit(0);
  }

  pid_t tracer_ = -1;
  int talk_[2] = {-1, -1};  // ours, the tracer's: the held child's number, and its release
};

}  // namespace

// A first process that does not answer even when woken (held by a
// debugger) is given up: a command that ended meanwhile is told as ended,
// with its exit status, what the space held ends with it, and the next
// start gets a fresh one. Also as nobody and on a system that refuses
// namespaces.
TEST(RunProcess, AFirstProcessThatDoesNotAnswerIsReplaced) {
  const std::string tag = "1091." + sx::test::fresh_tag();
  ASSERT_TRUE(sx::run_process(in_commands_space("sleep " + tag + " >/dev/null 2>&1 &")).ok());
  ASSERT_TRUE(sx::test::all_started(tag, 1, 10s));
  const pid_t worker = commands_space_worker();
  ASSERT_GT(worker, 0);
  sx::test::TempDir d;
  std::optional<HeldByADebugger> hold;
  Clock::time_point went;
  std::thread go([&] {
    if (wait_for_file(d / "started")) hold.emplace(worker);
    went = Clock::now();
    std::ofstream(d / "go") << "";
  });
  auto r = sx::run_process(in_commands_space("touch started; while [ ! -e go ]; do sleep 0.02; done; exit 5", d.path()),
                           {.timeout = 60s});
  go.join();
  if (!hold || !hold->holds()) GTEST_SKIP() << "no process may be held by a debugger here";
  EXPECT_EQ(r.exit_code, 5) << r.start_error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(Clock::now() - went, 20s);
  EXPECT_TRUE(sx::test::ends_within([&] { return !sx::test::tagged(tag).empty(); }, 15s))
      << "what the given-up space held runs on";
  const auto t0 = Clock::now();
  EXPECT_EQ(sx::run_process(in_commands_space("exit 3"), {.timeout = 60s}).exit_code, 3);
  // On a fresh one at once, not after the given-up one's 10 s bound.
  EXPECT_LT(Clock::now() - t0, 9s);
  EXPECT_NE(commands_space_worker(), worker);
  hold.reset();
  sx::test::kill_tagged(tag);
  if (!std::getenv("SX_TEST_COPY")) sx::test::expect_passes_in_copies("RunProcess.AFirstProcessThatDoesNotAnswerIsReplaced");
}

namespace {

std::size_t lines_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

}  // namespace

// A command that kills the commands' first process (kill -9 $PPID, which
// only a system without process spaces lets through) before it told that
// the command's exec went through runs once, and is told as run: a start
// that was recorded is never made again. Where there is no space here,
// and in copies as nobody and on a system that refuses namespaces.
TEST(RunProcess, ACommandThatKillsItsFirstProcessRunsOnce) {
  ASSERT_EQ(sx::run_process(in_commands_space("exit 3")).exit_code, 3);
  if (child_named(::getpid(), "cmdinit-guard") > 0) {
    // The second writes after the kill: what ends it then (the guard
    // ending all the commands left) may come first.
    struct {
      const char* script;
      std::size_t least;
    } cases[] = {{"echo \"run $$\" >> F; kill -9 $PPID; echo killed", 1}, {"kill -9 $PPID; echo \"run $$\" >> F", 0}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.script);
      sx::test::TempDir d;
      const pid_t worker = commands_space_worker();
      ASSERT_GT(worker, 0);
      HeldByADebugger hold(worker, HeldByADebugger::AtItsNextFork);
      if (!hold.holds()) GTEST_SKIP() << "no process may be held by a debugger here";
      auto r = sx::run_process(in_commands_space(c.script, d.path()), {.timeout = 60s});
      EXPECT_TRUE(r.started) << r.start_error;
      EXPECT_FALSE(r.timed_out);
      hold.end();
      // Whatever was left of its start has settled once the next runs.
      ASSERT_EQ(sx::run_process(in_commands_space("exit 3"), {.timeout = 60s}).exit_code, 3);
      EXPECT_LE(lines_in(d / "F"), 1u);
      EXPECT_GE(lines_in(d / "F"), c.least);
    }
  }
  if (!std::getenv("SX_TEST_COPY")) sx::test::expect_passes_in_copies("RunProcess.ACommandThatKillsItsFirstProcessRunsOnce");
}

// A start the commands' first process leaves untold is given up, and made
// again on a fresh one once the given-up one has ended without starting it.
// Until then it may start it yet (a child it forked just then runs): that
// is the command's only run. Held here, so that it starts after the
// give-up: the first process at its fork with the new child, and its
// guard, which would end them both. Also as nobody and on a system that
// refuses namespaces.
TEST(RunProcess, AStartGivenUpIsMadeAgainOnlyOnceTheGivenUpSpaceHasEnded) {
  ASSERT_EQ(sx::run_process(in_commands_space("exit 3")).exit_code, 3);
  const pid_t given_up = commands_space_child();
  {
    sx::test::TempDir d;
    const pid_t worker = commands_space_worker();
    ASSERT_GT(worker, 0);
    HeldByADebugger hold(worker);
    if (!hold.holds()) GTEST_SKIP() << "no process may be held by a debugger here";
    const auto t0 = Clock::now();
    auto r = sx::run_process(in_commands_space("echo \"run $$\" >> F", d.path()), {.timeout = 60s});
    EXPECT_EQ(r.exit_code, 0) << r.start_error;
    EXPECT_LT(Clock::now() - t0, 30s);
    EXPECT_EQ(lines_in(d / "F"), 1u);
    EXPECT_NE(commands_space_worker(), worker);
  }
  ASSERT_TRUE(sx::test::gone_within(given_up, 15s));
  const pid_t guard = child_named(::getpid(), "cmdinit-guard");
  if (guard > 0) {
    const pid_t worker = child_named(guard, "sarvenix-cmdin");
    ASSERT_GT(worker, 0);
    sx::test::TempDir d;
    HeldByADebugger guard_hold(guard);
    HeldByADebugger hold(worker, HeldByADebugger::AtItsNextForkWithItsChild);
    if (!guard_hold.holds() || !hold.holds()) GTEST_SKIP() << "no process may be held by a debugger here";
    const auto t0 = Clock::now();
    auto r = sx::run_process(in_commands_space("echo \"run $$\" >> F", d.path()), {.timeout = 60s});
    EXPECT_LT(Clock::now() - t0, 30s);
    const pid_t child = hold.held_child(10s);
    ASSERT_GT(child, 0) << "the first process did not fork";
    hold.let_child_go();
    EXPECT_TRUE(sx::test::gone_within(child, 10s));
    EXPECT_EQ(lines_in(d / "F"), 1u) << r.start_error;
    hold.end();
    guard_hold.end();
    EXPECT_EQ(sx::run_process(in_commands_space("exit 3"), {.timeout = 60s}).exit_code, 3);
  }
  if (!std::getenv("SX_TEST_COPY")) sx::test::expect_passes_in_copies("RunProcess.AStartGivenUpIsMadeAgainOnlyOnceTheGivenUpSpaceHasEnded");
}

// Without a process space the commands' first process runs below a guard,
// and each wakes the other when it finds it stopped (kill -STOP sent up a
// command's parent chain), also when no command waits on them (so no wake
// of the program's comes). The one that wakes is held still until the
// stop has taken hold. Where there is no space here, and in copies as
// nobody and on a system that refuses namespaces.
TEST(RunProcess, TheGuardAndItsWorkerWakeEachOther) {
  ASSERT_EQ(sx::run_process(in_commands_space("exit 3")).exit_code, 3);
  const pid_t guard = child_named(::getpid(), "cmdinit-guard");
  if (guard > 0) {
    const pid_t worker = child_named(guard, "sarvenix-cmdin");
    ASSERT_GT(worker, 0);
    struct {
      const char* what;
      pid_t stopped, waker;
    } cases[] = {{"the worker, by its guard", worker, guard}, {"the guard, by its worker", guard, worker}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      {
        HeldByADebugger hold(c.waker);
        if (!hold.holds()) GTEST_SKIP() << "no process may be held by a debugger here";
        ASSERT_EQ(::kill(c.stopped, SIGSTOP), 0);
        ASSERT_TRUE(sx::test::ends_within([&] { return state_of(c.stopped) != 'T'; }, 10s));
      }
      EXPECT_TRUE(sx::test::ends_within([&] { return state_of(c.stopped) == 'T'; }, 10s)) << "it stays stopped";
      ::kill(c.stopped, SIGCONT);
    }
    EXPECT_EQ(sx::run_process(in_commands_space("exit 3"), {.timeout = 60s}).exit_code, 3);
    EXPECT_EQ(commands_space_worker(), worker);
  }
  if (!std::getenv("SX_TEST_COPY")) sx::test::expect_passes_in_copies("RunProcess.TheGuardAndItsWorkerWakeEachOther");
}

namespace {

// Holds `pid` (a process, or a thread of ours) still where it waits: in a
// poll or a sleep, not part-way through its work (nor holding a lock of
// ours). False when it cannot be held, or was never found waiting.
bool hold_where_it_waits(std::optional<HeldByADebugger>& hold, pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    hold.emplace(pid);
    if (!hold->holds()) break;
    long nr = -1;
    std::istringstream(sx::test::read_proc_file("/proc/" + std::to_string(pid) + "/syscall")) >> nr;
    for (long waits : {long(SYS_ppoll), long(SYS_clock_nanosleep), long(SYS_nanosleep)
#ifdef SYS_poll
                       , long(SYS_poll)
#endif
         })
      if (nr == waits) return true;
    hold.reset();
    std::this_thread::sleep_for(5ms);
  }
  hold.reset();
  return false;
}

}  // namespace

// A command that kills the commands' first process (kill -9 $PPID, which
// only a system without process spaces lets through) is told as it ended,
// though the guard reaps it, not its first process: also when the program
// looks only once the guard has reaped it. The guard is held still until
// the command has ended, and the run until the guard has reaped it. Where
// there is no space here, and in copies as nobody and on a system that
// refuses namespaces.
TEST(RunProcess, ACommandThatKillsItsFirstProcessIsToldHowItEnded) {
  ASSERT_EQ(sx::run_process(in_commands_space("exit 3")).exit_code, 3);
  const pid_t guard = child_named(::getpid(), "cmdinit-guard");
  if (guard > 0) {
    struct {
      const char* script;
      int code;
    } cases[] = {{"kill -9 $PPID", 0}, {"kill -9 $PPID; exit 3", 3}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.script);
      sx::test::TempDir d;
      std::atomic<pid_t> runner{0};
      sx::RunResult r;
      std::thread run([&] {
        runner = ::gettid();
        r = sx::run_process(
            in_commands_space(std::string("echo $$ > pid; while [ ! -e go ]; do sleep 0.02; done; ") + c.script,
                              d.path()),
            {.timeout = 60s});
      });
      struct Go {
        std::thread& run;
        const std::filesystem::path go;
        ~Go() {
          std::ofstream(go) << "";
          if (run.joinable()) run.join();
        }
      } go{run, d / "go"};
      pid_t command = 0;
      ASSERT_TRUE(sx::test::ends_within(
          [&] { return (command = std::atoi(sx::test::read_proc_file(d / "pid").c_str())) <= 0; }, 20s));
      std::optional<HeldByADebugger> guard_hold(child_named(::getpid(), "cmdinit-guard")), run_hold;
      if (!guard_hold->holds() || !hold_where_it_waits(run_hold, runner.load()))
        GTEST_SKIP() << "no process may be held by a debugger here";
      std::ofstream(d / "go") << "";
      EXPECT_TRUE(sx::test::ends_within([&] { return state_of(command) != 'Z'; }, 20s)) << "the command did not end";
      guard_hold.reset();
      EXPECT_TRUE(sx::test::ends_within([&] { return std::filesystem::exists("/proc/" + std::to_string(command)); }, 20s))
          << "the guard did not reap the command";
      run_hold.reset();
      run.join();
      EXPECT_TRUE(r.started) << r.start_error;
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, c.code);
      EXPECT_EQ(r.term_signal, 0);
    }
    EXPECT_EQ(sx::run_process(in_commands_space("exit 3"), {.timeout = 60s}).exit_code, 3);
  }
  if (!std::getenv("SX_TEST_COPY")) sx::test::expect_passes_in_copies("RunProcess.ACommandThatKillsItsFirstProcessIsToldHowItEnded");
}

// A command that has ended but is not reaped yet (a zombie: the commands'
// first process, held still, can neither reap it nor tell its end) has
// ended: once its time is up nothing is killed for it, and what it left
// running in its group runs on. Also as nobody and on a system that
// refuses namespaces.
TEST(RunProcess, ACommandEndedButNotYetReapedCountsAsEnded) {
  ASSERT_EQ(sx::run_process(in_commands_space("exit 3")).exit_code, 3);
  const pid_t held = commands_space_child();
  ASSERT_GT(held, 0);
  pid_t command = -1;
  bool ended = false;
  sx::set_run_time_up_hook([&](pid_t pid) {
    command = pid;
    if (::kill(-held, SIGSTOP) != 0 || !sx::test::ends_within([&] { return state_of(held) != 'T'; }, 10s)) return;
    ended = sx::test::gone_within(pid, 30s);
  });
  auto r = sx::run_process(in_commands_space("sleep 600 >/dev/null 2>&1 & sleep 3"), {.timeout = 300ms});
  sx::set_run_time_up_hook({});
  ::kill(-held, SIGCONT);
  ASSERT_GT(command, 0) << "the run ended before its time was up";
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(ended) << "the command did not end";
  EXPECT_TRUE(sx::test::live_in_group(command)) << "a group whose command had ended was killed";
  ::kill(-command, SIGKILL);
  if (!std::getenv("SX_TEST_COPY")) sx::test::expect_passes_in_copies("RunProcess.ACommandEndedButNotYetReapedCountsAsEnded");
}
