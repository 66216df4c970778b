// A signal to the whole job the program was started in reaches the program
// alone: Ctrl+C or Ctrl+\ on its terminal, the hang-up a shell passes on to
// its jobs when the terminal closes, `timeout`, `kill -- -PGID`. The program
// ends after its save while what it started (the page's processes) lives on
// till then, and whoever started it sees the program's own end.
#include "util/terminal_relay.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/proc_scan.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/process.hpp"

using namespace std::chrono_literals;
using sx::test::TempDir;

namespace {

std::string probe_path() { return (sx::test::test_bin_dir() / "util" / "relay_probe").string(); }

// The probe started as a shell starts a job: in a process group of its own,
// either on a terminal of its own in its foreground, or with no terminal
// (`sarvenix &` from a script, a launcher, nohup's /dev/null, `timeout`).
struct Job {
  int master = -1;      // the terminal, when started on one
  int out = -1;         // the probe's output, when not
  pid_t pid = -1;       // what was started, the group's leader: the relay
  pid_t program = -1;   // what the probe says it is
  int relayed = -1;
  std::string seen;

  // `ignored`: a signal the probe is started to ignore, as nohup starts a
  // program ignoring SIGHUP (0 for none).
  Job(const std::string& out_file, bool on_terminal, int ignored = 0) {
    const std::string probe = probe_path();
    auto exec_probe = [&] {
      if (ignored) ::signal(ignored, SIG_IGN);
      ::execl(probe.c_str(), probe.c_str(), out_file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    };
    if (on_terminal) {
      pid = ::forkpty(&master, nullptr, nullptr, nullptr);
      if (pid == 0) exec_probe();
      return;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, STDIN_FILENO);
      ::dup2(p[1], STDOUT_FILENO);
      exec_probe();
    }
    if (pid > 0) ::setpgid(pid, pid);
    ::close(p[1]);
    out = p[0];
  }
  ~Job() {
    if (program > 0) ::kill(program, SIGKILL);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
    if (out >= 0) ::close(out);
  }
  // Reads the probe's output (bounded) until it has said who it is.
  bool started() {
    const int fd = master >= 0 ? master : out;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (fd >= 0 && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
      int a = 0, b = 0;
      if (auto at = seen.find("PROGRAM "); at != std::string::npos && seen.find('\n', at) != std::string::npos &&
                                           std::sscanf(seen.c_str() + at, "PROGRAM %d RELAYED %d", &a, &b) == 2) {
        program = a;
        relayed = b;
        return true;
      }
    }
    return false;
  }
  void type(char c) { ASSERT_EQ(::write(master, &c, 1), 1); }
  // As a shell signals a job: its whole process group.
  void signal_group(int sig) { ASSERT_EQ(::kill(-pid, sig), 0); }
  // How the relay ended (bounded); -1 when it did not.
  int end_status() {
    int status = -1;
    const bool ended = sx::test::ends_within([&] { return ::waitpid(pid, &status, WNOHANG) == 0; }, 60s);
    if (!ended) return -1;
    pid = -1;
    return status;
  }
};

// What a case does to the job: a key typed on its terminal, a signal to its
// whole group, or a pause.
struct Key {
  char c;
};
struct ToGroup {
  int sig;
};
struct Pause {
  std::chrono::milliseconds ms;
};
using Step = std::variant<Key, ToGroup, Pause>;

struct Case {
  const char* what;
  bool on_terminal;
  int ignored;
  std::vector<Step> steps;
  // What the probe saw: the first signal it got, how many, and whether its
  // child (in its group, as the page's processes are) lived through them.
  const char* seen;
};

void run_case(const Case& c) {
  TempDir dir;
  const auto out = dir / "seen";
  Job job(out.string(), c.on_terminal, c.ignored);
  ASSERT_GT(job.pid, 0);
  ASSERT_TRUE(job.started()) << job.seen;
  EXPECT_EQ(job.relayed, 1);
  for (const Step& step : c.steps) {
    if (auto* k = std::get_if<Key>(&step)) job.type(k->c);
    if (auto* g = std::get_if<ToGroup>(&step)) job.signal_group(g->sig);
    if (auto* p = std::get_if<Pause>(&step)) std::this_thread::sleep_for(p->ms);
  }
  // Whoever started it sees the program's own end: its code 3.
  const int status = job.end_status();
  ASSERT_NE(status, -1) << "the relay did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  job.program = -1;
  EXPECT_EQ(sx::read_file(out).value_or(""), c.seen);
}

}  // namespace

TEST(TerminalRelay, WhatIsSentToTheWholeJobReachesTheProgramAlone) {
  const Case cases[] = {
      {"Ctrl+C twice on its terminal", true, 0, {Key{'\x03'}, Pause{50ms}, Key{'\x03'}}, "FIRST 2 SIGNALS 2 WEB alive\n"},
      {"Ctrl+\\ on its terminal", true, 0, {Key{'\x1c'}}, "FIRST 3 SIGNALS 1 WEB alive\n"},
      // `sarvenix &`, and the terminal closed: bash hangs up each of its jobs.
      {"the hang-up to a job with no terminal", false, 0, {ToGroup{SIGHUP}}, "FIRST 1 SIGNALS 1 WEB alive\n"},
      // `timeout`, `kill -- -PGID`, or a session's end that signals twice.
      {"SIGTERM, then SIGINT, to a job with no terminal", false, 0, {ToGroup{SIGTERM}, Pause{50ms}, ToGroup{SIGINT}},
       "FIRST 15 SIGNALS 2 WEB alive\n"},
      // Started with nohup: the hang-up is never handed on, though the relay
      // takes it up while it waits for the others, which still are. It
      // reaches the relay before the second signal does: handed on, it
      // would reach the program first, within its count.
      {"a hang-up, then Ctrl+C, on a terminal, started with nohup", true, SIGHUP, {ToGroup{SIGHUP}, Key{'\x03'}},
       "FIRST 2 SIGNALS 1 WEB alive\n"},
      {"a hang-up, then SIGTERM, to a job started with nohup", false, SIGHUP, {ToGroup{SIGHUP}, ToGroup{SIGTERM}},
       "FIRST 15 SIGNALS 1 WEB alive\n"},
      // Some launchers and scripts start programs so: the kernel would reap
      // the program's end without telling the relay.
      {"Ctrl+C on a terminal, started with SIGCHLD ignored", true, SIGCHLD, {Key{'\x03'}}, "FIRST 2 SIGNALS 1 WEB alive\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_case(c);
  }
}

TEST(TerminalRelay, TheRelayKilledEndsTheProgramPolitely) {
  for (const bool on_terminal : {true, false}) {
    SCOPED_TRACE(on_terminal ? "on a terminal" : "with no terminal");
    TempDir dir;
    const auto out = dir / "seen";
    Job job(out.string(), on_terminal);
    ASSERT_GT(job.pid, 0);
    ASSERT_TRUE(job.started()) << job.seen;
    ::kill(job.pid, SIGKILL);
    EXPECT_TRUE(sx::test::gone_within(job.program, 60s));
    EXPECT_EQ(sx::read_file(out).value_or(""), "FIRST 15 SIGNALS 1 WEB alive\n");
  }
}

// A launcher, a script or a test that starts the program with pipes gets
// the relay too, and its end is the program's.
TEST(TerminalRelay, AStartWithPipesSeesTheProgramsEnd) {
  TempDir dir;
  auto r = sx::run_process({probe_path(), {(dir / "seen").string(), "who"}}, {.timeout = 30s});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.out.find("RELAYED 1"), std::string::npos) << r.out;
}

// Ended by a signal (a crash, kill -9), the program's end is told as that
// signal, not as an exit code.
TEST(TerminalRelay, AProgramEndedByASignalEndsTheRelayByIt) {
  TempDir dir;
  Job job((dir / "seen").string(), false);
  ASSERT_GT(job.pid, 0);
  ASSERT_TRUE(job.started()) << job.seen;
  ASSERT_EQ(::kill(job.program, SIGKILL), 0);
  const int status = job.end_status();
  job.program = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

namespace {

// The state letter of a process ('T' stopped), or 0 once it is gone.
char state_of(pid_t pid) {
  char state = 0;
  long group = 0;
  return sx::test::proc_stat("/proc/" + std::to_string(pid), &state, &group) ? state : 0;
}

// The parent of a process, or -1.
pid_t parent_of(pid_t pid) {
  const std::string stat = sx::test::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  int ppid = -1;
  char state = 0;
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

}  // namespace

// Under a real interactive bash, as a person uses it: Ctrl+Z stops the
// program with its relay and bash shows the job stopped, `bg` and `fg`
// bring both back, Ctrl+C then ends the program after its save, and bash
// gets the program's own exit status.
TEST(TerminalRelay, CtrlZAndFgAndBgUnderARealShell) {
  TempDir dir;
  const auto out = dir / "seen";
  int master = -1;
  const pid_t bash = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(bash, 0);
  if (bash == 0) {
    ::setenv("PS1", "$ ", 1);
    ::setenv("LC_ALL", "C", 1);
    ::execlp("bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string seen;
  auto read_until = [&](const std::string& what, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (seen.find(what) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return seen.find(what) != std::string::npos;
  };
  auto type = [&](const std::string& text) { ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size())); };
  auto stopped = [](pid_t pid) { return state_of(pid) == 'T'; };
  struct Ends {
    pid_t bash;
    int master;
    pid_t program = -1;
    ~Ends() {
      if (program > 0) ::kill(program, SIGKILL);
      ::kill(bash, SIGKILL);
      ::waitpid(bash, nullptr, 0);
      ::close(master);
    }
  } ends{bash, master};

  type(probe_path() + " " + out.string() + "\n");
  ASSERT_TRUE(read_until("RELAYED 1", 30s)) << seen;
  int program = 0, relayed = 0;
  const auto at = seen.find("PROGRAM ");
  ASSERT_EQ(std::sscanf(seen.c_str() + at, "PROGRAM %d RELAYED %d", &program, &relayed), 2) << seen;
  ends.program = program;
  const pid_t relay = parent_of(program);
  ASSERT_GT(relay, 0);

  auto states = [&] { return std::string("program ") + state_of(program) + ", relay " + state_of(relay); };
  // Bash has taken the stop in once it prompts again.
  seen.clear();
  type("\x1a");
  EXPECT_TRUE(sx::test::ends_within([&] { return !stopped(program) || !stopped(relay); }, 30s)) << states();
  ASSERT_TRUE(read_until("$ ", 30s)) << seen;
  type("bg\n");
  EXPECT_TRUE(sx::test::ends_within([&] { return stopped(program) || stopped(relay); }, 30s)) << states();
  type("fg\n");
  // Ctrl+C reaches the job once bash has given it the terminal again.
  EXPECT_TRUE(sx::test::ends_within([&] { return ::tcgetpgrp(master) != relay; }, 30s)) << ::tcgetpgrp(master);
  EXPECT_TRUE(sx::test::ends_within([&] { return stopped(program) || stopped(relay); }, 30s)) << states();
  seen.clear();
  type("\x03");
  type("echo STATUS=$?\n");
  EXPECT_TRUE(read_until("STATUS=3", 60s)) << seen;
  ends.program = -1;
  EXPECT_EQ(sx::read_file(out).value_or(""), "FIRST 2 SIGNALS 1 WEB alive\n");
}
