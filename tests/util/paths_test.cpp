/*
 * Pins down where the data folder is placed, when an install counts as portable, and how stored
 * paths follow a portable install that has moved. The functions under test take the portable root,
 * the XDG value and the home folder as arguments, so no test has to change environment variables.
 * A root found by detect_portable_at is the kind of value that data_dir_with and relocate_with
 * take first, with nullopt meaning normal mode. Tests work on real files below their own TempDir,
 * and tables of cases label failures with the case name or input.
 */
#include "util/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/test_app.hpp"

namespace fs = std::filesystem;
using sx::paths_detail::data_dir_with;
using sx::paths_detail::detect_portable_at;
using sx::paths_detail::relocate_with;

namespace {

// The parent folders come first because ofstream creates a file but not the folders above it.
void touch(const fs::path& p, const std::string& text = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(DataDir, XdgRules) {
  sx::test::TempDir t;
  struct Case {
    const char* name;
    std::string xdg, home;
    fs::path want;
  } cases[] = {
      {"XDG set", (t / "xdg").string(), (t / "home").string(), t / "xdg" / "Sarvenix"},
      {"relative XDG ignored", "rel/xdg", (t / "home").string(), t / "home/.local/share/Sarvenix"},
      {"empty XDG", "", (t / "home").string(), t / "home/.local/share/Sarvenix"},
  };
  for (auto& c : cases) {
    auto d = data_dir_with({std::nullopt, c.xdg, c.home});
    EXPECT_EQ(d, c.want) << c.name;
    // Nothing here made xdg or home, so the folder exists only because data_dir_with made it; the
    // third case finds the one the second left.
    EXPECT_TRUE(fs::is_directory(d)) << c.name;
  }
}

TEST(DataDir, NoHomeGivesAFolderOfTheWorkingFolder) {
  sx::test::TempDir t;
  auto old = fs::current_path();
  fs::current_path(t.path());
  auto d = data_dir_with({std::nullopt, "", ""});
  // The working folder belongs to the whole process, so it is put back before the checks. The
  // result stays relative, which is why the folder is then looked for through t.
  fs::current_path(old);
  EXPECT_EQ(d, fs::path(".") / "Sarvenix");
  EXPECT_TRUE(fs::is_directory(t / "Sarvenix"));
}

TEST(DataDir, OlderFolderIsMovedOnce) {
  sx::test::TempDir t;
  touch(t / "xdg/Kestrovane/settings.json", "old");
  auto d = data_dir_with({std::nullopt, (t / "xdg").string(), ""});
  EXPECT_FALSE(fs::exists(t / "xdg/Kestrovane"));
  EXPECT_TRUE(fs::exists(d / "settings.json"));
  // With both present nothing moves.
  touch(t / "xdg/Kestrovane/other.json", "x");
  // The first call left d in place, so the older folder made again is neither moved nor merged
  // into it.
  data_dir_with({std::nullopt, (t / "xdg").string(), ""});
  EXPECT_TRUE(fs::exists(t / "xdg/Kestrovane/other.json"));
  EXPECT_FALSE(fs::exists(d / "other.json"));
}

TEST(DataDir, PortableUsesTheFolderBesideTheProgram) {
  sx::test::TempDir t;
  // XDG and home are both usable here, to show that the portable root wins over them.
  auto d = data_dir_with({t.path(), (t / "xdg").string(), (t / "home").string()});
  EXPECT_EQ(d, t / "SarvenixData");
  EXPECT_TRUE(fs::is_directory(d));
  EXPECT_FALSE(fs::exists(t / "xdg"));
}

TEST(Portable, Markers) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool portable;
  } cases[] = {
      {"none", [](const fs::path&) {}, false},
      {"portable.txt file", [](const fs::path& e) { touch(e / "portable.txt"); }, true},
      {"portable.txt folder", [](const fs::path& e) { fs::create_directory(e / "portable.txt"); }, false},
      {"portable folder", [](const fs::path& e) { fs::create_directory(e / "portable"); }, true},
      {"portable file", [](const fs::path& e) { touch(e / "portable"); }, true},
      {"SarvenixData folder", [](const fs::path& e) { fs::create_directory(e / "SarvenixData"); }, true},
      {"SarvenixData file", [](const fs::path& e) { touch(e / "SarvenixData"); }, false},
      {"dangling link", [](const fs::path& e) { fs::create_symlink(e / "nowhere", e / "portable"); }, false},
      // A marker whose data folder cannot be made: normal mode, no message.
      {"broken marker", [](const fs::path& e) { touch(e / "portable.txt"); touch(e / "SarvenixData"); }, false},
  };
  for (auto& c : cases) {
    // A fresh folder for each case, or a marker from one case would decide the next.
    sx::test::TempDir t;
    c.make(t.path());
    // The program file is never created: only its path counts, and the root returned is its parent
    // folder.
    auto r = detect_portable_at(t / "sarvenix");
    EXPECT_EQ(r.has_value(), c.portable) << c.name;
    if (c.portable) {
      EXPECT_EQ(*r, t.path());
      EXPECT_TRUE(fs::is_directory(t / "SarvenixData")) << c.name;
      EXPECT_FALSE(fs::exists(t / "SarvenixData/.write-test")) << c.name;
    }
  }
}

TEST(Portable, ReadOnlyFolderMeansNormalMode) {
  sx::test::TempDir t;
  touch(t / "portable.txt");
  ::chmod(t.path().c_str(), 0555);
  if (::geteuid() == 0) {
    // Root ignores modes: decide in a child that has dropped its rights.
    pid_t pid = fork();
    if (pid == 0) {
      // The group goes first, since after setuid the process may no longer change it. Exit 3 keeps
      // a failed drop apart from 1, portable, and 0, normal mode.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      // _exit skips destructors and exit handlers, so the child neither cleans up t nor runs on
      // into the remaining tests.
      _exit(detect_portable_at(t / "sarvenix").has_value() ? 1 : 0);
    }
    int st = 0;
    // The folder must stay read-only until the child has answered, so the mode is restored only
    // after this wait.
    waitpid(pid, &st, 0);
    ::chmod(t.path().c_str(), 0755);
    // The child may not even reach the folder; either way it is not portable.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  } else {
    EXPECT_FALSE(detect_portable_at(t / "sarvenix").has_value());
    ::chmod(t.path().c_str(), 0755);
  }
}

TEST(Relocate, MovedPortableInstall) {
  sx::test::TempDir t;
  fs::path e = t / "media/usb/app";
  // Only the engine file exists at the new place, so the models cases show that a path is
  // rewritten even when its target is absent.
  touch(e / "SarvenixData/engines/b1/llama-server");
  // The part from SarvenixData/engines or models onwards is kept and what precedes it becomes e:
  // /old/app/models turns into e/models. Backslashes become slashes on the way. A path with
  // neither part, such as settings.json, an empty one, and one already below e come back
  // unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/old/app/SarvenixData/engines/b1/llama-server", (e / "SarvenixData/engines/b1/llama-server").string()},
      {"D:\\Tools\\app\\models\\Org__Repo\\model.gguf", (e / "models/Org__Repo/model.gguf").string()},
      {"/old/app/models", (e / "models").string()},
      {"/old/app/SarvenixData/settings.json", "/old/app/SarvenixData/settings.json"},
      {"", ""},
      {(e / "SarvenixData/engines").string(), (e / "SarvenixData/engines").string()},
  };
  for (auto& c : cases) EXPECT_EQ(relocate_with(e, c.in), c.want) << c.in;
  // Normal mode changes nothing.
  EXPECT_EQ(relocate_with(std::nullopt, "/old/app/models"), "/old/app/models");
}

}  // namespace
