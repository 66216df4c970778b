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

  explicit OnTerminal(const std::string& out_file) {
    pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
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

// The probe running on its terminal, its report to go to `out`.
class TerminalRelay : public ::testing::Test {
 protected:
  TempDir dir;
  const std::filesystem::path out = dir / "seen";
  OnTerminal term{out.string()};
  void SetUp() override {
    ASSERT_GT(term.pid, 0);
    ASSERT_TRUE(term.started()) << term.seen;
  }
};

}  // namespace

TEST_F(TerminalRelay, CtrlCTwiceReachesTheProgramAloneAndItsEndIsTheTerminals) {
  EXPECT_EQ(term.relayed, 1);
  term.type('\x03');
  std::this_thread::sleep_for(50ms);
  term.type('\x03');
  const int status = term.end_status();
  ASSERT_NE(status, -1) << "the relay did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  term.program = -1;
  // Both Ctrl+C reached the program, which took its time; its child, in its
  // group as the page's processes are, got neither.
  EXPECT_EQ(sx::read_file(out).value_or(""), "FIRST 2 SIGNALS 2 WEB alive\n");
}

TEST_F(TerminalRelay, TheRelayKilledEndsTheProgramPolitely) {
  ::kill(term.pid, SIGKILL);
  EXPECT_TRUE(sx::test::gone_within(term.program, 60s));
  EXPECT_EQ(sx::read_file(out).value_or(""), "FIRST 15 SIGNALS 1 WEB alive\n");
}

TEST(TerminalRelayNone, NoRelayWithoutATerminal) {
  TempDir dir;
  auto r = sx::run_process({probe_path(), {(dir / "seen").string(), "who"}}, {.timeout = 30s});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.out.find("RELAYED 0"), std::string::npos) << r.out;
}
