// Started from a terminal, Ctrl+C reaches the program alone, which ends
// after its save while what it started (the page's processes) lives on till
// then; the terminal sees the program's own end.
#include "util/terminal_relay.hpp"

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

#include "support/proc_scan.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/process.hpp"

using namespace std::chrono_literals;
using sx::test::TempDir;

namespace {

std::string probe_path() { return (sx::test::test_bin_dir() / "util" / "relay_probe").string(); }

// The probe started on a terminal of its own, as a shell starts a program
// in the terminal's foreground.
struct OnTerminal {
  int master = -1;
  pid_t pid = -1;       // what the terminal started: the relay
  pid_t program = -1;   // what the probe says it is
  int relayed = -1;
  std::string seen;

  // `ignored`: a signal the probe is started to ignore, as nohup starts a
  // program ignoring SIGHUP (0 for none).
  explicit OnTerminal(const std::string& out_file, int ignored = 0) {
    pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (ignored) ::signal(ignored, SIG_IGN);
      const std::string probe = probe_path();
      ::execl(probe.c_str(), probe.c_str(), out_file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~OnTerminal() {
    if (program > 0) ::kill(program, SIGKILL);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
  }
  // Reads the terminal (bounded) until the probe has said who it is.
  bool started() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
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
  // How the relay ended (bounded); -1 when it did not.
  int end_status() {
    int status = -1;
    const bool ended = sx::test::ends_within([&] { return ::waitpid(pid, &status, WNOHANG) == 0; }, 60s);
    if (!ended) return -1;
    pid = -1;
    return status;
  }
};

// The probe running on its terminal, its report to go to `out`; started
// to ignore the signal `Ignored` (0 for none).
template <int Ignored>
class ProbeOnTerminal : public ::testing::Test {
 protected:
  TempDir dir;
  const std::filesystem::path out = dir / "seen";
  OnTerminal term{out.string(), Ignored};
  void SetUp() override {
    ASSERT_GT(term.pid, 0);
    ASSERT_TRUE(term.started()) << term.seen;
  }
  // The terminal sees the program's own end: its code 3.
  void expect_the_programs_end() {
    const int status = term.end_status();
    ASSERT_NE(status, -1) << "the relay did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    term.program = -1;
  }
};
using TerminalRelay = ProbeOnTerminal<0>;
// As nohup starts a program.
using TerminalRelayIgnoringHangUp = ProbeOnTerminal<SIGHUP>;

}  // namespace

TEST_F(TerminalRelay, CtrlCTwiceReachesTheProgramAloneAndItsEndIsTheTerminals) {
  EXPECT_EQ(term.relayed, 1);
  term.type('\x03');
  std::this_thread::sleep_for(50ms);
  term.type('\x03');
  expect_the_programs_end();
  // Both Ctrl+C reached the program, which took its time; its child, in its
  // group as the page's processes are, got neither.
  EXPECT_EQ(sx::read_file(out).value_or(""), "FIRST 2 SIGNALS 2 WEB alive\n");
}

TEST_F(TerminalRelay, TheRelayKilledEndsTheProgramPolitely) {
  ::kill(term.pid, SIGKILL);
  EXPECT_TRUE(sx::test::gone_within(term.program, 60s));
  EXPECT_EQ(sx::read_file(out).value_or(""), "FIRST 15 SIGNALS 1 WEB alive\n");
}

// A signal the program was started to ignore (nohup's SIGHUP) is never
// handed on to it, even though the relay takes it up while it waits for the
// terminal's others; Ctrl+C still is. The probe takes up every signal the
// relay hands it and counts it.
TEST_F(TerminalRelayIgnoringHangUp, ASignalIgnoredAtStartIsNotPassedOn) {
  EXPECT_EQ(term.relayed, 1);
  // The hang-up reaches the relay before Ctrl+C does: handed on, it would
  // reach the program before Ctrl+C's, within its count.
  ASSERT_EQ(::kill(term.pid, SIGHUP), 0);
  term.type('\x03');
  expect_the_programs_end();
  EXPECT_EQ(sx::read_file(out).value_or(""), "FIRST 2 SIGNALS 1 WEB alive\n");
}

TEST(TerminalRelayNone, NoRelayWithoutATerminal) {
  TempDir dir;
  auto r = sx::run_process({probe_path(), {(dir / "seen").string(), "who"}}, {.timeout = 30s});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.out.find("RELAYED 0"), std::string::npos) << r.out;
}
