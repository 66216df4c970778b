#include "tools/shell.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "support/helper_copy.hpp"
#include "support/proc_scan.hpp"
#include "support/test_app.hpp"
#include "tools/tree.hpp"
#include "util/text.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string run(const std::string& cmd, std::uint64_t t = 20, std::optional<std::string> folder = std::nullopt) {
  auto r = sx::run_shell_command(cmd, t, folder);
  EXPECT_TRUE(r) << r.error();
  return r.value_or("");
}

TEST(RunShellCommand, ExitCodesAndStreams) {
  struct {
    const char* cmd;
    std::string want;
  } cases[] = {
      {"echo hi", "退出码：0\n输出：\nhi\n"},
      {"exit 3", "退出码：3\n（没有输出）"},
      {"echo out; echo err >&2; exit 1", "退出码：1\n输出：\nout\n错误输出：\nerr\n"},
      {"printf '  a \\n\\n  '", "退出码：0\n输出：\n  a\n"},
      {"cat", "退出码：0\n（没有输出）"},
      {"kill -9 $$", "退出码：未知（结束信号 SIGKILL）\n（没有输出）"},
      {"echo bye; kill -TERM $$", "退出码：未知（结束信号 SIGTERM）\n输出：\nbye\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.cmd), c.want) << c.cmd;
}

TEST(RunShellCommand, ShellThatCannotStart) {
  sx::test::TempDir d;
  sx::test::ScopedEnv path("PATH", d.path().string());
  auto r = sx::run_shell_command("echo hi", 5, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法执行命令：")) << r.error();
}

TEST(RunShellCommand, LongOutputIsCut) {
  auto r = run("head -c 50000 /dev/zero | tr '\\0' a");
  EXPECT_TRUE(r.ends_with("\n……（内容太长，已截断，只显示前 20000 字）"));
  EXPECT_TRUE(r.starts_with("退出码：0\n输出：\naaaa"));
  // 20000 characters, of which the first 10 are the two headings.
  EXPECT_EQ(r.find("\n……"), std::string("退出码：0\n输出：\n").size() + 20000 - 10);
}

// Past 16 MiB a stream is cut; the cut splits a character of Chinese text.
// Its bytes before the cut still read as UTF-8, not as GBK ("浣犲ソ").
TEST(RunShellCommand, OutputCutAtItsLimitStaysUtf8) {
  for (const char* err : {"", " >&2"}) [&] {
    SCOPED_TRACE("err = " + ::testing::PrintToString(err));
    const std::string cmd = std::string("yes 你好 | tr -d '\\n' | head -c 18000000") + err;
    auto r = run(cmd, 60);
    const std::string head = std::string("退出码：0\n") + (*err ? "错误输出：\n" : "输出：\n");
    ASSERT_TRUE(r.starts_with(head + "你好你好")) << cmd << ": " << r.substr(0, 80);
    EXPECT_EQ(r.find("浣"), std::string::npos) << cmd;
    EXPECT_TRUE(r.ends_with("只显示前 20000 字）")) << cmd;
  }();
}

TEST(RunShellCommand, FolderHomeAndEnvironment) {
  sx::test::TempDir d;
  std::filesystem::create_directories(d / "home");
  std::filesystem::create_directories(d / "ws");
  sx::test::ScopedEnv home("HOME", (d / "home").string());
  EXPECT_EQ(*sx::exec_run_command("  " + (d / "ws").string() + " ", "pwd", 5), "退出码：0\n输出：\n" + (d / "ws").string() + "\n");
  EXPECT_EQ(*sx::exec_run_command("", "pwd", 5), "退出码：0\n输出：\n" + (d / "home").string() + "\n");
  EXPECT_EQ(run("pwd"), "退出码：0\n输出：\n" + (d / "home").string() + "\n");
  EXPECT_EQ(run("pwd", 5, (d / "missing").string()), "退出码：0\n输出：\n" + (d / "home").string() + "\n");

  // The child sees our environment and nothing more than the shell adds itself.
  std::set<std::string> ours;
  for (char** e = environ; *e; ++e) ours.insert(std::string(*e).substr(0, std::string(*e).find('=')));
  std::istringstream names(run("env | cut -d= -f1"));
  std::string line;
  std::getline(names, line);  // the exit-code line
  std::getline(names, line);  // "输出："
  while (std::getline(names, line))
    if (!line.empty() && line != "PWD" && line != "SHLVL" && line != "_" && line != "OLDPWD") {
      EXPECT_TRUE(ours.count(line)) << line;
    }
}

TEST(RunShellCommand, TimeOutKillsTheWholeGroup) {
  sx::test::TempDir d;
  const std::string tag = "30." + sx::test::fresh_tag();
  pid_t group = 0;
  // The command's process group as this program numbers it (inside the
  // commands' process space the shell's $$ is another number).
  std::thread find([&] { group = sx::test::group_of_tagged(std::string("sleep\0", 6) + tag + std::string(1, '\0')); });
  auto t0 = Clock::now();
  // A time-out below 5 seconds counts as 5.
  auto r = sx::exec_run_command(d.path().string(), "sleep " + tag + "; echo never", 1);
  auto took = Clock::now() - t0;
  find.join();
  std::printf("sleep 30 with time-out 5 returned after %.2f s\n", std::chrono::duration<double>(took).count());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "（超过 5 秒，已强制结束）\n退出码：未知\n（没有输出）");
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  ASSERT_GT(group, 0);
  // Nothing of the group runs any more (a killed process may stay a zombie
  // until whoever inherited it reaps it).
  sx::test::group_gone_within(group, 3s);
  std::printf("group gone %.2f s after the call\n", std::chrono::duration<double>(Clock::now() - t0 - took).count());
  EXPECT_FALSE(sx::test::live_in_group(group));
}

TEST(RunShellCommand, BackgroundChildDoesNotHoldTheCall) {
  const std::string tag = "100." + sx::test::fresh_tag();
  auto t0 = Clock::now();
  auto r = run("sleep " + tag + " & echo x", 60);
  auto took = Clock::now() - t0;
  std::printf("sleep 100 & echo x returned after %.2f s\n", std::chrono::duration<double>(took).count());
  EXPECT_LT(took, 30s);  // not at the time-out, a minute on
  EXPECT_EQ(r, "退出码：0\n输出：\nx\n");
  sx::test::kill_tagged(tag);
}

}  // namespace

// The time-out counts from the page's call: a command whose time ran out
// while it waited for a free slot is never started, one that waited part of
// it gets the rest.
TEST(RunShellCommand, TimeOutCountsFromTheCall) {
  sx::test::TempDir d;
  const auto marker = (d / "ran").string();
  auto late = sx::run_shell_command("echo ran > '" + marker + "'", 5, std::nullopt, {}, Clock::now() - 6s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "工具运行超时");
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Two of its 120 seconds are left: the whole would run far longer.
  auto t0 = Clock::now();
  auto part = sx::run_shell_command("sleep 300", 120, std::nullopt, {}, t0 - 118s);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, "（超过 120 秒，已强制结束）\n退出码：未知\n（没有输出）");
  EXPECT_LT(Clock::now() - t0, 60s) << "the wait before the start was not counted";
}

// A command far past what one argument may hold (here a file written
// through a here-document) runs as a short one does: with the same $0 and
// arguments, an input that has ended, its own exit status. In the commands'
// space and, in copies of this program, as an ordinary account when the
// tests run as root and on a system that refuses namespaces. Past the most
// a start may hand over, a command is refused.
TEST(RunShellCommand, ALongCommandRuns) {
  sx::test::TempDir d;
  std::string body;
  for (int i = 0; body.size() < 210000; ++i) body += "第 " + std::to_string(i) + " 行\n";
  const std::string cmd =
      "cat > long.txt <<'EOF'\n" + body + "EOF\nread x; echo \"$0 $# $?\"; wc -c < long.txt; exit 3";
  EXPECT_EQ(run(cmd, 60, d.path().string()), "退出码：3\n输出：\nsh 0 1\n" + std::to_string(body.size()) + "\n");
  std::ifstream in(d / "long.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), body);
  auto too_long = sx::run_shell_command(std::string(sx::kMaxSpaceRequest + 1, ' '), 5, std::nullopt);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "无法执行命令：命令超过了 64 MiB 的上限；请把内容分几次写进文件，再用较短的命令处理");

  if (!std::getenv("SX_TEST_COPY")) sx::test::expect_passes_in_copies("RunShellCommand.ALongCommandRuns");
}

// A command that stops the first process of the commands' space, its
// parent (kill -STOP $PPID, which only a system without process spaces lets
// through), is told as soon as it has ended, and later commands run. Also
// as nobody and on a system that refuses namespaces.
TEST(RunShellCommand, ACommandThatStopsTheCommandsFirstProcessIsToldAtOnce) {
  const auto t0 = Clock::now();
  EXPECT_EQ(run("kill -STOP $PPID; echo stopped", 60), "退出码：0\n输出：\nstopped\n");
  // Woken, not given up at the first process's 10 s bound.
  EXPECT_LT(Clock::now() - t0, 9s);
  EXPECT_EQ(run("echo later", 20), "退出码：0\n输出：\nlater\n");
  if (!std::getenv("SX_TEST_COPY")) sx::test::expect_passes_in_copies("RunShellCommand.ACommandThatStopsTheCommandsFirstProcessIsToldAtOnce");
}

// A command that stops itself (kill -STOP $$) is told at once, not at its
// time limit, and ended. Also as nobody and on a system that refuses
// namespaces.
TEST(RunShellCommand, ACommandThatStopsItselfIsToldAtOnceAndEnded) {
  const std::string note = "（命令让自己停了下来，已强制结束）\n退出码：未知\n";
  struct {
    const char* cmd;
    std::string want;
  } cases[] = {
      {"kill -STOP $$; echo after", note + "（没有输出）"},
      {"echo before; kill -STOP $$; echo after", note + "输出：\nbefore\n"},
      {"exec >/dev/null 2>&1; kill -STOP $$", note + "（没有输出）"},
  };
  for (const auto& c : cases) {
    const auto t0 = Clock::now();
    EXPECT_EQ(run(c.cmd, 120), c.want) << c.cmd;
    EXPECT_LT(Clock::now() - t0, 60s) << c.cmd;
  }
  EXPECT_EQ(run("echo later", 20), "退出码：0\n输出：\nlater\n");
  if (!std::getenv("SX_TEST_COPY")) sx::test::expect_passes_in_copies("RunShellCommand.ACommandThatStopsItselfIsToldAtOnceAndEnded");
}

// In the commands' own space, mount and umount answer 0 but reach nothing
// outside it: the tool's answer says so where a command did change the
// space's mounts (also through another program, as sh -c), and only there,
// not where one only lists them. (An ordinary account cannot mount, in the
// space or outside it, and mount says so itself.)
TEST(RunShellCommand, AMountStaysInTheCommandsSpaceAndTheAnswerSaysSo) {
  if (!sx::commands_mount_apart()) GTEST_SKIP() << "commands cannot mount in a space of their own here";
  sx::test::TempDir d;
  const std::string dir = (d / "m").string(), other = (d / "y").string();
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(other);
  const std::string note =
      "\n（注意：命令在自己的挂载空间里运行，mount 和 umount 只对本次运行的命令有效，不会改变这台电脑上的挂载）";
  struct {
    std::string cmd, out;
    bool noted;
  } cases[] = {
      {"FOO=1 mount -t tmpfs sx-test '" + dir + "' && echo x > '" + dir + "/inside'", "（没有输出）", true},
      {"cat '" + dir + "/inside'", "输出：\nx\n", false},
      {"echo mount umount; mount | grep -c . >/dev/null", "输出：\nmount umount\n", false},
      {"mount -l | head -1 >/dev/null", "（没有输出）", false},
      {"mount -t tmpfs | head -1 >/dev/null", "（没有输出）", false},
      {"sh -c \"mount -t tmpfs none '" + other + "'\"", "（没有输出）", true},
      {"if true; then umount '" + dir + "'; fi; ls '" + dir + "'", "（没有输出）", true},
      {"umount '" + other + "'", "（没有输出）", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.cmd), "退出码：0\n" + c.out + (c.noted ? note : "")) << c.cmd;
    // Outside the commands' space nothing was ever mounted there.
    EXPECT_FALSE(std::filesystem::exists(dir + "/inside")) << c.cmd;
  }
}

// What the machine itself mounts while a command runs reaches the
// commands' space too, where the mount point is shared with it: that is no
// mount of the command's, and the answer has no note. Where commands mount
// apart (as root); in a copy of this program, whose commands' space starts
// after the test made the shared mount point.
TEST(RunShellCommand, NoMountNoteWhenTheMachineMountsDuringACommand) {
  namespace fs = std::filesystem;
  if (const char* shared = std::getenv("SX_TEST_SHARED_MOUNT")) {
    sx::test::TempDir d;
    const std::string sub = std::string(shared) + "/sub";
    std::thread machine([&] {
      if (sx::test::ends_within([&] { return !fs::exists(d / "started"); }, 20s)) {
        EXPECT_EQ(::mount("sx-test", sub.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
      }
      std::ofstream(d / "go") << "";
    });
    const std::string out =
        run("touch started; while [ ! -e go ]; do sleep 0.02; done; grep -cF ' " + sub + " ' /proc/self/mountinfo",
            30, d.path().string());
    machine.join();
    ::umount2(sub.c_str(), MNT_DETACH);
    EXPECT_EQ(out, "退出码：0\n输出：\n1\n") << "the command saw the machine's mount once, and no note";
    return;
  }
  if (::geteuid() != 0 || !sx::commands_mount_apart()) GTEST_SKIP() << "commands cannot mount apart here";
  sx::test::TempDir d;
  const std::string shared = (d / "shared").string();
  fs::create_directories(shared + "/sub");
  ASSERT_EQ(::mount(shared.c_str(), shared.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, shared.c_str(), nullptr, MS_SHARED, nullptr), 0) << std::strerror(errno);
  sx::ProcessSpec how = sx::test::test_copy("RunShellCommand.NoMountNoteWhenTheMachineMountsDuringACommand", false, false);
  how.env_set = {{"SX_TEST_COPY", "1"}, {"SX_TEST_SHARED_MOUNT", shared}};
  auto r = sx::run_process(how, {.timeout = 120s});
  ::umount2(shared.c_str(), MNT_DETACH);
  EXPECT_TRUE(r.ok()) << r.out << r.err;
}

// All commands of one run share one process space with a /proc of its own:
// their numbers differ, and what the shell, ps and /proc say of a number
// agree.
TEST(RunShellCommand, ConcurrentCommandsHaveTheirOwnNumbers) {
  const std::string cmd =
      "echo \"$$ $(cat /proc/$$/comm) $(command -v ps >/dev/null && ps -o comm= -p $$ || echo sh)\"; sleep 0.5";
  std::vector<std::string> outs(3);
  std::vector<std::thread> ts;
  for (auto& o : outs) ts.emplace_back([&o, cmd] { o = run(cmd); });
  for (auto& t : ts) t.join();
  std::set<std::string> numbers;
  for (const auto& o : outs) {
    int n = 0;
    char comm[32] = {}, ps[32] = {};
    ASSERT_EQ(std::sscanf(o.c_str(), "退出码：0\n输出：\n%d %31s %31s", &n, comm, ps), 3) << o;
    numbers.insert(std::to_string(n));
    EXPECT_STREQ(comm, "sh") << "/proc/$$ is not the shell: " << o;
    EXPECT_STREQ(ps, "sh") << "ps -p $$ is not the shell: " << o;
  }
  EXPECT_EQ(numbers.size(), 3u) << outs[0] << outs[1] << outs[2];
  // Inside the space its first process is number 1 (its name cut, as the
  // system cuts every name, to 15 bytes).
  if (sx::process_spaces_available()) {
    EXPECT_EQ(run("cat /proc/1/comm"), "退出码：0\n输出：\nsarvenix-cmdini\n");
  }
}

// A later command stops what an earlier one started: by the number it
// wrote down, and by its name.
TEST(RunShellCommand, ALaterCommandStopsWhatAnEarlierOneStarted) {
  sx::test::TempDir d;
  const std::string a = "1041." + sx::test::fresh_tag(), b = "1042." + sx::test::fresh_tag();
  EXPECT_EQ(run("sleep " + a + " >/dev/null 2>&1 & echo $! > srv.pid; sleep " + b + " >/dev/null 2>&1 &", 20,
                d.path().string()),
            "退出码：0\n（没有输出）");
  ASSERT_TRUE(sx::test::all_started(a, 1, 5s) && sx::test::all_started(b, 1, 5s));
  EXPECT_EQ(run("kill $(cat srv.pid)", 20, d.path().string()), "退出码：0\n（没有输出）");
  EXPECT_TRUE(sx::test::ends_within([&] { return !sx::test::tagged(a).empty(); }, 3s)) << "the first sleep runs on";
  // The bracket keeps the pattern from matching the shell's own command line.
  EXPECT_EQ(run("pkill -f 'slee[p] " + b + "'", 20), "退出码：0\n（没有输出）");
  EXPECT_TRUE(sx::test::ends_within([&] { return !sx::test::tagged(b).empty(); }, 3s)) << "the second sleep runs on";
  sx::test::kill_tagged(a);
  sx::test::kill_tagged(b);
}

// The MCP servers run in a space of their own: no command reaches them.
TEST(RunShellCommand, CommandsCannotSignalAServer) {
  if (!sx::process_spaces_available()) GTEST_SKIP() << "no process spaces here: commands reach the user's every process";
  const std::string tag = "1043." + sx::test::fresh_tag();
  sx::ProcessSpec how{"sleep", {tag}};
  how.die_with_parent = true;
  how.space = sx::ProcessSpace::Servers;
  auto server = sx::Child::spawn(how, nullptr, nullptr);
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(sx::test::all_started(tag, 1, 5s));
  run("pkill -9 -f 'sleep " + tag + "'; kill -9 " + std::to_string((*server)->pid()));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE((*server)->try_wait()) << "a command killed a server";
  (*server)->kill_and_wait();
}

// Only inside RunShellCommand.NothingACommandStartedOutlivesTheProgram, in a
// copy of this test program: commands that leave processes behind in the
// background, in a session of their own (one a loop deaf to SIGTERM), under
// nohup, twice forked and stopped, and one still running.
TEST(RunShellCommand, HelperRunsCommands) {
  const char* tag_env = std::getenv("SX_HELPER_COMMANDS");
  if (!tag_env) GTEST_SKIP() << "runs only as the helper of the test below";
  const std::string tag = tag_env;
  auto r = sx::run_shell_command("setsid sleep 1061." + tag + " >/dev/null 2>&1 & nohup sleep 1062." + tag +
                                     " >/dev/null 2>&1 & sleep 1063." + tag + " >/dev/null 2>&1 & " +
                                     "setsid -f sh -c 'trap \"\" TERM HUP; while :; do sleep 1065." + tag +
                                     "; done' >/dev/null 2>&1; ( ( sleep 1066." + tag + " >/dev/null 2>&1 & ) & ); " +
                                     "sh -c 'kill -STOP $$; : 1067." + tag + "' >/dev/null 2>&1 &",
                                 20, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  std::thread([tag] { (void)sx::run_shell_command("sleep 1064." + tag, 600, std::nullopt); }).detach();
  sx::test::report_watcher_forever();
}

// Killed outright, together with its watcher, or with every process named
// after it (pkill -9 sarvenix: the first process of the commands' space
// too), the program leaves nothing a command started: the commands' process
// space ends with it, and where the system refuses such a space, their
// reaper, or its guard, ends all they left. As this account, and as an
// ordinary one when the tests run as root.
TEST(RunShellCommand, NothingACommandStartedOutlivesTheProgram) {
  // Each sleep, the shell of the loop and the stopped shell.
  sx::test::expect_nothing_outlives_the_program("RunShellCommand.HelperRunsCommands", "SX_HELPER_COMMANDS", 8);
}
