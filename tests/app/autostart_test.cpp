/*
 * Switches autostart on and off through get_autostart and set_autostart and checks the desktop
 * entry that results. The entry file is the switch: writing it turns autostart on, removing it
 * turns it off, and the app's settings follow. Further tests call the functions behind the
 * commands for the entry's place, the program it starts, the escaping of paths and the refresh at
 * start.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/autostart.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "settings_env.hpp"
#include "util/atomic_file.hpp"

namespace fs = std::filesystem;
using sx::test::ScopedEnv;
using sx::test::SettingsEnv;
using sx::test::TestApp;

namespace {

// Members are built in this order: env has to come before entry, which is made from env.home. With
// XDG_CONFIG_HOME unset the program falls back to the .config folder there.
struct AutostartEnv {
  SettingsEnv env;
  ScopedEnv no_cfg{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv no_appimage{"APPIMAGE", std::nullopt};
  fs::path entry = env.home / ".config" / "autostart" / "sarvenix.desktop";
  TestApp ta{sx::settings_default()};
  sx::CommandTable table;
  AutostartEnv() { sx::register_autostart_commands(table); }

  // The command must answer before the dispatcher returns: nothing waits here, and the callback
  // writes into the local variable out by reference.
  sx::CmdResult call(const std::string& name, sx::Json args = sx::Json::object()) {
    std::optional<sx::CmdResult> out;
    sx::command_dispatcher(ta.app, table,
                           sx::CommandCall{name, std::move(args), {}, [&](sx::CmdResult r) { out = std::move(r); }});
    EXPECT_TRUE(out) << name;
    return out ? *out : sx::CmdResult(std::unexpected("no answer"));
  }
};

// The kernel's link to the running binary, here the test program, which is what the entry starts
// when APPIMAGE is unset.
std::string exe_path() { return fs::read_symlink("/proc/self/exe").string(); }

}  // namespace

TEST(Autostart, SwitchOnWritesTheSixLinesAndOffRemovesThem) {
  AutostartEnv e;
  ASSERT_EQ(e.call("get_autostart").value(), false);
  auto on = e.call("set_autostart", {{"on", true}});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, true);
  EXPECT_EQ(sx::read_file(e.entry).value(),
            "[Desktop Entry]\nType=Application\nName=Sarvenix\nExec=\"" + exe_path() +
                "\" --autostart\nX-GNOME-Autostart-enabled=true\nTerminal=false\n");
  EXPECT_EQ(e.call("get_autostart").value(), true);
  EXPECT_TRUE(e.ta.state.settings.autostart);
  // The second round finds no file and must still answer false, not fail.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(e.call("set_autostart", {{"on", false}}).value(), false);
  EXPECT_FALSE(fs::exists(e.entry));
  EXPECT_FALSE(e.ta.state.settings.autostart);
}

TEST(Autostart, WhereTheEntryGoesAndWhatItStarts) {
  AutostartEnv e;
  {
    // A relative XDG_CONFIG_HOME does not count.
    ScopedEnv rel{"XDG_CONFIG_HOME", "relative/cfg"};
    EXPECT_EQ(sx::autostart_entry_path(), e.entry);
  }
  {
    ScopedEnv abs{"XDG_CONFIG_HOME", (e.env.tmp / "cfg").string()};
    EXPECT_EQ(sx::autostart_entry_path(), e.env.tmp / "cfg" / "autostart" / "sarvenix.desktop");
  }
  {
    ScopedEnv ai{"APPIMAGE", "/opt/Sarvenix.AppImage"};
    EXPECT_EQ(sx::autostart_program_path().value(), "/opt/Sarvenix.AppImage");
  }
  {
    ScopedEnv empty{"APPIMAGE", ""};
    EXPECT_EQ(sx::autostart_program_path().value(), exe_path());
  }
}

// Quotes, backticks, dollar signs and backslashes are escaped twice. A single backslash in the
// path becomes two for the quoted argument and then four for the string value; a dollar sign gets
// one backslash, which is then doubled. A space needs nothing inside the quotes.
TEST(Autostart, ProgramPathIsEscapedForTheDesktop) {
  struct Case {
    std::string path, exec;
  };
  // The Exec value is unescaped once as a string (\\ -> \) and once as a
  // quoted argument (\" \` \$ \\), and % doubles for field codes.
  const Case cases[] = {
      {"/opt/plain/sarvenix", "Exec=\"/opt/plain/sarvenix\" --autostart"},
      {"/opt/a b/sarvenix", "Exec=\"/opt/a b/sarvenix\" --autostart"},
      {"/opt/q\"uote/s", "Exec=\"/opt/q\\\\\"uote/s\" --autostart"},
      {"/opt/back`tick/s", "Exec=\"/opt/back\\\\`tick/s\" --autostart"},
      {"/opt/$HOME/s", "Exec=\"/opt/\\\\$HOME/s\" --autostart"},
      {"/opt/back\\slash/s", "Exec=\"/opt/back\\\\\\\\slash/s\" --autostart"},
      {"/opt/100%/s", "Exec=\"/opt/100%%/s\" --autostart"},
  };
  for (const auto& c : cases) {
    std::string text = sx::autostart_entry_text(c.path);
    EXPECT_NE(text.find("\n" + c.exec + "\n"), std::string::npos) << c.path << "\n" << text;
  }
}

// The entry shows the program's mark: the picture the window writes into
// the data folder, named by its absolute path once it is there; the entry
// stays one the desktop accepts.
TEST(Autostart, TheEntryNamesTheMarkTheWindowWrote) {
  AutostartEnv e;
  const fs::path icon = sx::autostart_icon_path();
  ASSERT_TRUE(icon.is_absolute()) << icon;
  fs::create_directories(icon.parent_path());
  // Four bytes are no complete picture; the entry names the file because it is there, not for its
  // content.
  ASSERT_TRUE(sx::write_file_direct(icon, "\x89PNG"));
  ASSERT_TRUE(e.call("set_autostart", {{"on", true}}));
  const std::string text = sx::read_file(e.entry).value();
  EXPECT_NE(text.find("\nIcon=" + icon.string() + "\n"), std::string::npos) << text;
  // The outside check runs only where the tool is installed; elsewhere it is passed over.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + e.entry.string() + "'").c_str()), 0) << text;
  }
  // A path is a string value there: escaped as one.
  EXPECT_NE(sx::autostart_entry_text("/p", "/a b/back\\slash.png").find("\nIcon=/a b/back\\\\slash.png\n"), std::string::npos);
}

// A folder does not count as switched on, and switching off must not delete it. Switching on
// fails, because the entry cannot be written in its place.
TEST(Autostart, AFolderNamedLikeTheEntryIsNoEntry) {
  AutostartEnv e;
  fs::create_directories(e.entry);
  EXPECT_EQ(e.call("get_autostart").value(), false);
  EXPECT_EQ(e.call("set_autostart", {{"on", false}}).value(), false);
  EXPECT_TRUE(fs::is_directory(e.entry));
  auto on = e.call("set_autostart", {{"on", true}});
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().rfind("写入开机启动项失败：", 0), 0u) << on.error();
}

TEST(Autostart, StartRewritesOnlyAnExistingEntry) {
  AutostartEnv e;
  sx::refresh_autostart_entry();
  // With no entry there, a refresh must leave no trace, not even the folder.
  EXPECT_FALSE(fs::exists(e.entry.parent_path()));
  fs::create_directories(e.entry.parent_path());
  // Stands for an entry written before the program moved: its Exec line has to follow to the
  // present path.
  ASSERT_TRUE(sx::write_file_direct(e.entry, "[Desktop Entry]\nExec=\"/old/place/sarvenix\" --autostart\n"));
  sx::refresh_autostart_entry();
  EXPECT_NE(sx::read_file(e.entry).value().find("Exec=\"" + exe_path() + "\""), std::string::npos);
}
