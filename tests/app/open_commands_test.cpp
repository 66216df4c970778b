#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/system_opener.hpp"
#include "support/loopback_server.hpp"
#include "support/private_bus.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using sx::test::ScopedEnv;
using sx::test::TempDir;
using sx::test::TestApp;

namespace {

struct Cmds {
  TestApp ta;
  sx::CommandTable table;
  sx::App* app = &ta.app;  // a test may put in one with the real opener
  Cmds() { sx::register_open_commands(table); }
  // Turns the callback answer into a return value. The answer may come on another thread or before
  // the wait begins; the predicate looks at out under the lock, so an early one is not missed.
  // After 20 seconds without one the result is the error "no answer", so a test fails and does not
  // hang.
  sx::CmdResult call(const std::string& name, sx::Json args) {
    std::optional<sx::CmdResult> out;
    std::mutex mu;
    std::condition_variable cv;
    sx::command_dispatcher(*app, table, sx::CommandCall{name, std::move(args), {}, [&](sx::CmdResult r) {
                                                            // The notify happens under the lock, because mu and
                                                            // cv live on the waiting caller's stack and it can't
                                                            // return while the lock is held.
                                                            std::lock_guard lk(mu);
                                                            out = std::move(r);
                                                            cv.notify_all();
                                                          }});
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return out.has_value(); });
    return out ? *out : sx::CmdResult(std::unexpected("no answer"));
  }
};

void write_exec(const fs::path& p, const std::string& text) {
  ASSERT_TRUE(sx::write_file_direct(p, text, 0755));
}

// Waits (bounded) until a file has at least `lines` lines.
std::string wait_lines(const fs::path& p, size_t lines) {
  std::string t;
  // 200 rounds of 25 ms give about 5 seconds. A file that isn't there yet counts as empty, and on
  // running out the text so far is returned, so the caller's comparison shows what is missing.
  for (int i = 0; i < 200; ++i) {
    auto r = sx::read_file(p);
    t = r ? *r : "";
    if (size_t(std::count(t.begin(), t.end(), '\n')) >= lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return t;
}

}  // namespace

TEST(OpenUrl, OnlyWebAndMailLinksReachTheOpener) {
  Cmds c;
  // The scheme is matched without regard to case, and the text goes on untouched: HTTPS stays in
  // capitals, the space and $(id) are not escaped.
  for (const char* ok : {"https://example.com/a b?q=1&x=$(id)", "http://h/", "HTTPS://h/x", "mailto:a@b.c"}) {
    auto r = c.call("open_url", {{"url", ok}});
    EXPECT_TRUE(r) << ok;
  }
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "/usr/share/applications/x.desktop",
                          "x-scheme-handler:foo", "https:", "", "smb://host/share"}) {
    auto r = c.call("open_url", {{"url", bad}});
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_EQ(c.ta.opener.opened,
            (std::vector<std::string>{"https://example.com/a b?q=1&x=$(id)", "http://h/", "HTTPS://h/x", "mailto:a@b.c"}));
}

TEST(OpenPath, FilesThatWouldRunAreShownNotOpened) {
  Cmds c;
  TempDir t;
  fs::create_directories(t / "folder");
  ASSERT_TRUE(sx::write_file_direct(t / "notes.txt", "x"));
  ASSERT_TRUE(sx::write_file_direct(t / "app.desktop", "[Desktop Entry]\n"));
  ASSERT_TRUE(sx::write_file_direct(t / "APP.DESKTOP", "[Desktop Entry]\n"));
  ASSERT_TRUE(sx::write_file_direct(t / "run.sh", "#!/bin/sh\n", 0744));
  for (const char* n : {"folder", "notes.txt", "app.desktop", "APP.DESKTOP", "run.sh"})
    EXPECT_TRUE(c.call("open_path", {{"path", (t / n).string()}})) << n;
  // Only paths: an address or a relative name never reaches the opener.
  for (const char* bad : {"file:///etc/passwd", "apt:foo", "notes.txt", ""})
    EXPECT_FALSE(c.call("open_path", {{"path", bad}})) << bad;
  EXPECT_EQ(c.ta.opener.opened, (std::vector<std::string>{(t / "folder").string(), (t / "notes.txt").string()}));
  EXPECT_EQ(c.ta.opener.revealed, (std::vector<std::string>{(t / "app.desktop").string(),
                                                            (t / "APP.DESKTOP").string(), (t / "run.sh").string()}));
  c.ta.opener.fail = "no handler";
  EXPECT_EQ(c.call("open_path", {{"path", (t / "notes.txt").string()}}).error(), "no handler");
}

TEST(InstallUpdate, MissingPackageDmgAndLinks) {
  Cmds c;
  TempDir t;
  auto gone = c.call("install_update", {{"path", (t / "Sarvenix.deb").string()}});
  EXPECT_EQ(gone.error(), "安装包不见了，请重新下载");
  ASSERT_TRUE(sx::write_file_direct(t / "Sarvenix.AppImage", "pkg"));
  fs::create_symlink(t / "Sarvenix.AppImage", t / "latest");
  ASSERT_TRUE(sx::write_file_direct(t / "S.dmg", "pkg"));
  ASSERT_TRUE(sx::write_file_direct(t / "S.DMG", "pkg"));
  // latest is a link, and the path revealed for it is the AppImage it points to.
  EXPECT_TRUE(c.call("install_update", {{"path", (t / "latest").string()}}));
  EXPECT_TRUE(c.call("install_update", {{"path", (t / "S.dmg").string()}}));
  EXPECT_TRUE(c.call("install_update", {{"path", (t / "S.DMG").string()}}));
  // The match on .dmg is exact: S.dmg is opened, S.DMG is revealed like the AppImage.
  EXPECT_EQ(c.ta.opener.opened, (std::vector<std::string>{(t / "S.dmg").string()}));
  // Revealed paths are resolved, so the expected ones start from the canonical folder in case the
  // temporary folder itself lies behind a link.
  auto real = fs::canonical(t.path());
  EXPECT_EQ(c.ta.opener.revealed,
            (std::vector<std::string>{(real / "Sarvenix.AppImage").string(), (real / "S.DMG").string()}));
}

// The real opener: what a stand-in xdg-open on PATH receives.
TEST(SystemOpener, HandsTheLinkOverAsOneArgument) {
  TempDir t;
  fs::create_directories(t / "bin");
  // Each argument gets a line of its own and "end" closes the call, so one link makes two lines; a
  // link split at its spaces would make four.
  write_exec(t / "bin" / "xdg-open",
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (t / "args").string() + "'; done\n"
             "echo end >> '" + (t / "args").string() + "'\n");
  ScopedEnv path{"PATH", (t / "bin").string() + ":/usr/bin:/bin"};
  Cmds c;
  sx::SystemOpener real;
  // The parts are the fixture's own, with the opener alone exchanged.
  sx::App app{c.ta.state, c.ta.rt, c.ta.events, c.ta.ui, c.ta.dialogs, real, c.ta.windows};
  c.app = &app;
  auto call = [&](const char* name, const std::string& arg) { return c.call(name, {{"url", arg}, {"path", arg}}); };
  EXPECT_TRUE(call("open_url", "https://example.com/a b;$(touch x)"));
  EXPECT_EQ(wait_lines(t / "args", 2), "https://example.com/a b;$(touch x)\nend\n");
  EXPECT_FALSE(call("open_url", "file:///etc/passwd"));
  EXPECT_FALSE(call("open_url", "javascript:alert(1)"));
  ASSERT_TRUE(sx::write_file_direct(t / "x.desktop", "[Desktop Entry]\nExec=/bin/false\n"));
  // A desktop entry is revealed: with no file manager on the bus, its folder
  // is opened instead.
  ScopedEnv nobus{"DBUS_SESSION_BUS_ADDRESS", "disabled:"};
  EXPECT_TRUE(call("open_path", (t / "x.desktop").string()));
  // The script appends: two lines from the first link, two for the folder. Nothing in between
  // shows that the two refused links never started it.
  EXPECT_EQ(wait_lines(t / "args", 4), "https://example.com/a b;$(touch x)\nend\n" + t.path().string() + "\nend\n");
}

TEST(SystemOpener, RevealGoesToTheFileManagerOnTheSessionBus) {
  sx::test::PrivateBus bus;
  ASSERT_EQ(bus.failure(), "");
  // failure() is checked first: a bus that broke fails the test, and only one that is absent
  // without an error skips it.
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon";
  TempDir t;
  ASSERT_TRUE(bus.start_service((sx::test::test_bin_dir() / "app" / "file_manager_standin").string(),
                                {(t / "shown").string()}))
      << bus.failure();
  ScopedEnv env{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  // The space in the name must arrive as %20, since the file manager is given a URI and not a
  // path.
  ASSERT_TRUE(sx::write_file_direct(t / "Sarvenix 3.3.0.AppImage", "pkg"));
  sx::SystemOpener real;
  EXPECT_FALSE(real.reveal((t / "Sarvenix 3.3.0.AppImage").string()));
  EXPECT_EQ(wait_lines(t / "shown", 1), "file://" + t.path().string() + "/Sarvenix%203.3.0.AppImage\n");
}

TEST(ClientConfig, FirstBaseWithJsonWins) {
  using sx::test::LoopConn;
  using sx::test::LoopRequest;
  sx::test::LoopbackServer bad{[](const LoopRequest&, LoopConn& c) { sx::test::serve_status(c, 200, "<html>busy</html>"); }};
  std::mutex mu;
  std::string seen;
  sx::test::LoopbackServer good{[&](const LoopRequest& q, LoopConn& c) {
    {
      std::lock_guard lk(mu);
      seen = q.target + "|" + q.header("Cache-Control").value_or("");
    }
    // The status is not looked at: the body decides.
    sx::test::serve_status(c, 500, R"({"update":{"version":"3.3.0"}})");
  }};
  // Bases are split at the semicolon. The space after it and the final slash must not reach the
  // request: the target seen starts with a single slash.
  ScopedEnv cfg{"SARVENIX_CONFIG_SERVICE", "http://127.0.0.1:" + std::to_string(bad.port()) +
                                               "; http://127.0.0.1:" + std::to_string(good.port()) + "/"};
  Cmds c;
  auto r = c.call("client_config", sx::Json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["update"]["version"], "3.3.0");
  EXPECT_EQ(seen, "/api.php?act=client_config|no-cache");
  ScopedEnv none{"SARVENIX_CONFIG_SERVICE", ""};
  EXPECT_FALSE(c.call("client_config", sx::Json::object()));
}
