/*
 * Exercises the settings file on real temporary folders: loading with a fall back to defaults,
 * repairing folders and node lines, saving, and two operations on AppState that change the record
 * and then save it. load_settings and persist_settings take no path, so a SettingsEnv must be
 * built first to point them at its own folders. Loading keeps refused bytes as the broken copy
 * before fresh defaults take the file's place. Saving writes settings.json.tmp and renames it, and
 * writes straight into settings.json when that fails. Cases that need another account or private
 * mounts save in a child process and hand the outcome back as text.
 */
#include "app/settings_store.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <random>

#include "app/app_state.hpp"
#include "settings_env.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using sx::Settings;
using sx::settings_detail::RepairEnv;
using sx::test::SettingsEnv;

namespace {

// The lines load_settings fills in under a SettingsEnv when the file gives no usable ones.
const std::vector<std::string> kBuiltin{"https://b1.test", "https://b2.test"};

// Continues after the inserted text, so a replacement that contains `from` is not replaced again.
// `from` must not be empty, because an empty string is found at each position and the loop would
// not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t i = 0; (i = s.find(from, i)) != std::string::npos; i += to.size()) s.replace(i, from.size(), to);
  return s;
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type: 0100600
// becomes 0600. A missing file gives 0, which fails a comparison with 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The remaining fields follow the environment at the time of the call, so call it while the test's
// SettingsEnv is alive.
Settings defaults_at(const std::string& models_dir) {
  Settings s = sx::settings_default();
  s.models_dir = models_dir;
  return s;
}

}  // namespace

// `broken` and `saved` vary separately. A refused file sets both, a replaced retired pair is only
// saved, and a valid record leaves the disk as it was.
TEST(LoadSettings, Scenarios) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // "@M@" stands for an existing models folder
    bool broken;                      // the file's bytes are kept as settings.broken.json
    bool saved;                       // settings.json now holds the loaded record
    std::function<void(const Settings&, const SettingsEnv&)> check;
  };
  // The expected folder is AI-Models in the home folder, although the refused texts name the @M@
  // folder: nothing is salvaged from a file that fails to read.
  auto is_defaults = [](const Settings& s, const SettingsEnv& e) {
    EXPECT_EQ(s, defaults_at((e.home / "AI-Models").string()));
  };
  const Case cases[] = {
      {"first start", std::nullopt, false, true,
       [&](const Settings& s, const SettingsEnv& e) {
         is_defaults(s, e);
         EXPECT_EQ(s.accel_lines, kBuiltin);
         EXPECT_TRUE(fs::is_directory(e.home / "AI-Models"));
       }},
      {"blank file", " \n\t\r\n ", true, true, is_defaults},
      {"duplicate key", R"({"models_dir": "@M@", "port": 9000, "port": 9000})", true, true, is_defaults},
      {"not UTF-8", "{\"models_dir\": \"@M@\", \"hf_token\": \"\xff\xfe\"}", true, true, is_defaults},
      {"wrong kind", R"({"models_dir": "@M@", "port": "9000"})", true, true, is_defaults},
      {"retired pair", R"({"models_dir": "@M@", "accel_lines": [" https://r1.test/ ", "\u3000https://r2.test//"]})",
       false, true, [](const Settings& s, const SettingsEnv&) { EXPECT_EQ(s.accel_lines, kBuiltin); }},
      {"retired address beside another", R"({"models_dir": "@M@", "accel_lines": ["https://r1.test", "https://o.test", "  "]})",
       false, false,
       [](const Settings& s, const SettingsEnv&) {
         // Only the blank third entry is gone, and the file still holds it because dropping blanks
         // alone does not trigger a write.
         EXPECT_EQ(s.accel_lines, (std::vector<std::string>{"https://r1.test", "https://o.test"}));
       }},
      {"empty node list", R"({"models_dir": "@M@", "accel_lines": []})", false, false,
       [](const Settings& s, const SettingsEnv&) { EXPECT_EQ(s.accel_lines, kBuiltin); }},
      {"only blank nodes", R"({"models_dir": "@M@", "accel_lines": [" ", ""]})", false, false,
       [](const Settings& s, const SettingsEnv&) { EXPECT_EQ(s.accel_lines, kBuiltin); }},
      {"valid record", R"({"models_dir": "@M@", "port": 1234})", false, false,
       [](const Settings& s, const SettingsEnv&) {
         EXPECT_EQ(s.port, 1234);
         EXPECT_EQ(s.accel_lines, kBuiltin);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case, so a broken copy left by one cannot satisfy or upset the
    // next.
    SettingsEnv e;
    std::string models = (e.tmp / "m").string();
    std::optional<std::string> before;
    if (c.file) {
      before = replace_all(*c.file, "@M@", models);
      e.write(*before);
    }
    Settings s = sx::load_settings();
    c.check(s, e);
    // Holds for each case, whether the folder came from the file or from the defaults.
    EXPECT_TRUE(fs::is_directory(s.models_dir));
    if (c.broken) EXPECT_EQ(e.read(e.broken), before);
    else EXPECT_FALSE(fs::exists(e.broken));
    // A saved file must match the record returned, including repaired values; otherwise its bytes
    // must be exactly those written before loading.
    if (c.saved) EXPECT_EQ(e.content(), sx::serialize_settings(s, true));
    else EXPECT_EQ(e.content(), before);
  }
}

// A directory named settings.json cannot be read as a file or replaced by one. Loading must still
// return defaults, leave the directory alone and make no broken copy.
TEST(LoadSettings, FolderInPlaceOfTheFile) {
  SettingsEnv e;
  fs::create_directories(e.file);
  Settings s = sx::load_settings();
  EXPECT_EQ(s, defaults_at((e.home / "AI-Models").string()));
  EXPECT_TRUE(fs::is_directory(e.file));
  EXPECT_FALSE(fs::exists(e.broken));
}

// Whatever bytes the file holds, start-up gets a usable record and the bytes
// are kept.
TEST(LoadSettings, AnyBytesEndInDefaultsAndAKeptCopy) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string binary(4096, '\0');
  for (auto& ch : binary) ch = static_cast<char>(rng());
  std::string deep_arrays(100000, '[');
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\":";
  // This text is well-formed and its key `a` is merely unknown, so depth alone has to make the
  // reader refuse it. Recursing once per level without a limit could exhaust the stack.
  std::string deep_closed = deep_objects + "1" + std::string(100000, '}');
  // A valid array of 1,000,001 numbers, refused because the top level must be an object.
  std::string huge = "[";
  for (int i = 0; i < 1'000'000; ++i) huge += "1,";
  huge += "1]";
  // The explicit length of 12 counts the NUL byte and the brace after it. Without it the string
  // would end at the NUL, and the input would be a plain cut-off object.
  std::string nul_inside("{\"port\": 1\0}", 12);
  const std::pair<const char*, std::string> inputs[] = {
      {"binary", binary},
      {"invalid UTF-8", "\xc3\x28\xa0\xa1"},
      {"deep arrays", deep_arrays},
      {"deep objects", deep_closed},
      {"huge", huge},
      {"huge text", std::string(20'000'000, 'x')},
      {"nul byte", nul_inside},
      {"utf-16", std::string("\xff\xfe{\0}\0", 6)},
  };
  for (auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    SettingsEnv e;
    e.write(bytes);
    Settings s = sx::load_settings();
    EXPECT_EQ(s, defaults_at((e.home / "AI-Models").string()));
    // Compared inside EXPECT_TRUE, so a mismatch does not print up to 20 million bytes, as
    // EXPECT_EQ would.
    EXPECT_TRUE(e.read(e.broken) == bytes);
    EXPECT_EQ(e.content(), sx::serialize_settings(s, true));
  }
}

TEST(LoadSettings, BrokenCopyReplacesTheOlderOne) {
  SettingsEnv e;
  ASSERT_TRUE(sx::write_file_direct(e.broken, "old copy"));
  e.write("{");
  sx::load_settings();
  EXPECT_EQ(e.read(e.broken), "{");
  // The copy may hold a token from the old file, so it must be as private as the settings file
  // itself.
  EXPECT_EQ(mode_of(e.broken), 0600u);
}

// Calls repair_settings directly with a chosen RepairEnv, so portable and normal mode, and a
// missing home folder, can be tried without touching the process environment.
TEST(RepairSettings, Cases) {
  SettingsEnv e;
  fs::path base = e.tmp / "media/usb/app";
  fs::path old = e.tmp / "old/app";  // never exists
  fs::path existing = e.tmp / "existing";
  fs::create_directories(base);
  fs::create_directories(existing);
  std::string b = base.string(), o = old.string(), t = e.tmp.path().string();
  struct Case {
    const char* name;
    std::string models_dir;
    std::vector<std::string> imported;
    RepairEnv env;
    std::string want_models;
    std::vector<std::string> want_imported;
    bool changed;
  };
  // A set first member means portable mode and gives the folder that paths are moved to. With
  // nullopt the default models folder is built from the home folder, or from the data folder when
  // home is empty.
  const RepairEnv portable{base, e.home.string(), e.data};
  const RepairEnv normal{std::nullopt, e.home.string(), e.data};
  // Re-basing depends on the models folder being missing. In the first case `old/app/models` is
  // gone, so it becomes `media/usb/app/models`, and the import below it moves along, while
  // `data/b.gguf` lies outside and stays. If the models folder exists, imports are left alone even
  // when their own path is gone. Paths with backslashes are matched too and come out with forward
  // slashes.
  const Case cases[] = {
      {"moved portable install", o + "/models", {o + "/models/Org__Repo/a.gguf", t + "/data/b.gguf"}, portable,
       b + "/models", {b + "/models/Org__Repo/a.gguf", t + "/data/b.gguf"}, true},
      {"portable, models folder exists", existing.string(), {o + "/models/x.gguf"}, portable,
       existing.string(), {o + "/models/x.gguf"}, false},
      {"portable, written elsewhere with backslashes", "D:\\Tools\\app\\models", {"D:\\Tools\\app\\models\\a.gguf"},
       portable, b + "/models", {b + "/models/a.gguf"}, true},
      {"portable first start", "", {}, portable, b + "/models", {}, true},
      {"normal first start", " \u3000", {}, normal, e.home.string() + "/AI-Models", {}, true},
      {"no home folder", "", {}, RepairEnv{std::nullopt, "", e.data}, e.data.string() + "/models", {}, true},
      {"normal mode never re-bases", o + "/models", {o + "/models/a.gguf"}, normal, o + "/models",
       {o + "/models/a.gguf"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.models_dir = c.models_dir;
    s.imported = c.imported;
    // A line that is neither blank nor retired needs no repair, so `changed` reflects the folders
    // alone.
    s.accel_lines = {"https://o.test"};
    bool changed = sx::settings_detail::repair_settings(s, c.env);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(s.models_dir, c.want_models);
    EXPECT_EQ(s.imported, c.want_imported);
    EXPECT_EQ(s.accel_lines, (std::vector<std::string>{"https://o.test"}));
  }
}

TEST(RepairSettings, NoBuiltinPairInTheBuild) {
  SettingsEnv e;
  // Built after the SettingsEnv so that these values override its own, and destroyed before it.
  // The built-in variables are removed, while the retired ones are set but empty.
  sx::test::ScopedEnv n1("SARVENIX_BUILTIN_NODE_1", std::nullopt), n2("SARVENIX_BUILTIN_NODE_2", std::nullopt);
  sx::test::ScopedEnv r1("SARVENIX_RETIRED_NODE_1", ""), r2("SARVENIX_RETIRED_NODE_2", "");
  Settings s;
  s.models_dir = "/m";
  s.accel_lines = {""};
  // The empty retired addresses must not match the blank line and count as a retired pair. The
  // blank is dropped, there is no pair to fill in, and the result is still false, so no save is
  // asked for.
  EXPECT_FALSE(sx::settings_detail::repair_settings(s, {std::nullopt, "/h", e.data}));
  EXPECT_TRUE(s.accel_lines.empty());
}

TEST(PersistSettings, NewFileIsOwnerOnlyAndComplete) {
  SettingsEnv e;
  Settings s = defaults_at("/m");
  s.hf_token = "hf_secret";
  ASSERT_TRUE(sx::persist_settings(s));
  EXPECT_EQ(e.content(), sx::serialize_settings(s, true));
  EXPECT_EQ(mode_of(e.file), 0600u);
  // The rename has used up the temporary name.
  EXPECT_FALSE(fs::exists(e.data / "settings.json.tmp"));
}

// Saving replaces the file: a link to the old one keeps the old text, so a
// crash mid-write can never leave a torn settings file behind.
TEST(PersistSettings, SavingReplacesTheFileRatherThanWritingIntoIt) {
  SettingsEnv e;
  e.write("{}");
  ASSERT_EQ(::link(e.file.c_str(), (e.data / "old-link").c_str()), 0);
  Settings s = defaults_at("/m");
  ASSERT_TRUE(sx::persist_settings(s));
  EXPECT_EQ(e.content(), sx::serialize_settings(s, true));
  EXPECT_EQ(e.read(e.data / "old-link"), "{}");
  // The mode is that of the new file, so saving also ends with an owner-only file when an older
  // one is replaced.
  EXPECT_EQ(mode_of(e.file), 0600u);
}

TEST(PersistSettings, TemporaryFileBlockedWritesDirectly) {
  SettingsEnv e;
  // A directory under the temporary name makes that file impossible to open, which forces the
  // direct write. No settings.json exists yet, so the 0600 check covers creation on this route as
  // well.
  fs::create_directories(e.data / "settings.json.tmp");
  Settings s = defaults_at("/m");
  ASSERT_TRUE(sx::persist_settings(s));
  EXPECT_EQ(e.content(), sx::serialize_settings(s, true));
  EXPECT_EQ(mode_of(e.file), 0600u);
}

// In a sticky shared folder the rename over another owner's file is refused
// while writing into it is allowed: the direct write must leave the whole text.
TEST(PersistSettings, FailedRenameStillLeavesACompleteFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the file as another account";
  SettingsEnv e;
  // Walks from the data folder up to and including the temporary root, because another account
  // needs search permission on each folder along the path.
  for (fs::path p = e.data; p != e.tmp.path().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // Anyone may create files here, so the temporary file can be written, but the sticky bit lets an
  // unprivileged account rename only over files it owns.
  fs::permissions(e.data, fs::perms::all | fs::perms::sticky_bit);
  // The old text is 100,002 bytes, longer than the new one, so a direct write that fails to
  // shorten the file would leave a visible tail.
  e.write(std::string(100000, ' ') + "{}");
  // Open to writing by others, so the direct write can succeed where the rename is refused.
  fs::permissions(e.file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  Settings s = defaults_at("/m");
  auto out = sx::test::run_unprivileged([&] {
    auto r = sx::persist_settings(s);
    return r ? std::string("ok") : r.error();
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "ok");
  EXPECT_EQ(e.content(), sx::serialize_settings(s, true));
  // The rename failed: its temporary file stays.
  EXPECT_TRUE(fs::exists(e.data / "settings.json.tmp"));
}

// The same for any account: a file that is a mount point cannot be renamed
// over, but can be written into. The child gets mounts of its own (and, when
// not root, a user namespace to be allowed to make them).
TEST(PersistSettings, FileThatCannotBeReplacedIsWrittenWhole) {
  SettingsEnv e;
  e.write(std::string(100000, ' ') + "{}");
  Settings s = defaults_at("/m");
  const std::string file = e.file.string();
  auto out = sx::test::run_in_child([&]() -> std::string {
    // Binding the file onto itself makes it a mount point, which rename refuses to replace.
    // own_mounts has to come first, so the bind stays within the child. Writes still reach the
    // same underlying file, which is how the parent can check the content afterwards.
    if (!sx::test::own_mounts() || ::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "no namespaces";
    auto r = sx::persist_settings(s);
    return r ? std::string("ok") : r.error();
  });
  ASSERT_TRUE(out);
  // This text must match the one returned in the child, or a machine without namespaces would fail
  // the test instead of skipping it.
  if (*out == "no namespaces") GTEST_SKIP() << "this machine gives no mount namespace";
  EXPECT_EQ(*out, "ok");
  EXPECT_EQ(e.content(), sx::serialize_settings(s, true));
  // The rename failed: its temporary file stays.
  EXPECT_TRUE(fs::exists(e.data / "settings.json.tmp"));
}

TEST(PersistSettings, UnwritableFolderGivesTheSystemText) {
  SettingsEnv e;
  for (fs::path p = e.xdg; p != e.tmp.path().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // Read and search but no write for anyone, so neither the temporary file nor settings.json can
  // be created. Root would pass these bits, hence the unprivileged run.
  fs::permissions(e.data, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  Settings s = defaults_at("/m");
  auto out = sx::test::run_unprivileged([&] {
    auto r = sx::persist_settings(s);
    return r ? std::string("ok") : r.error();
  });
  ASSERT_TRUE(out);
  // The whole error is the system's text, with no path or prefix added.
  EXPECT_EQ(*out, sx::errno_text(EACCES));
  EXPECT_FALSE(fs::exists(e.file));
}

TEST(ForgetImportedModel, RemovesEveryCopyAndItsArguments) {
  SettingsEnv e;
  Settings s = defaults_at("/m");
  // `/a.gguf` is listed twice with another entry between, so removing only the first match would
  // fail. The rest must keep its order.
  s.imported = {"/a.gguf", "/b.gguf", "/a.gguf", "/c.gguf"};
  s.custom_args = {{"/a.gguf", "-x"}, {"/b.gguf", "-y"}};
  sx::AppState st(s);
  ASSERT_TRUE(sx::forget_imported_model(st, "/a.gguf"));
  EXPECT_EQ(st.settings.imported, (std::vector<std::string>{"/b.gguf", "/c.gguf"}));
  EXPECT_EQ(st.settings.custom_args, (std::map<std::string, std::string>{{"/b.gguf", "-y"}}));
  EXPECT_EQ(e.content(), sx::serialize_settings(st.settings, true));

  // With the file gone, its return proves that the next call wrote it, even though the path was
  // not in the list.
  fs::remove(e.file);
  ASSERT_TRUE(sx::forget_imported_model(st, "/not-listed.gguf"));
  EXPECT_EQ(e.content(), sx::serialize_settings(st.settings, true));  // written all the same
}

TEST(ResetModelCompatRecords, WritesOnlyWhenSomethingWasThere) {
  SettingsEnv e;
  sx::AppState st(defaults_at("/m"));
  sx::reset_model_compat_records(st);
  // No compatibility record existed, so no file may appear.
  EXPECT_FALSE(fs::exists(e.file));

  // One non-empty list is enough to cause the save; the next step covers the other two in a single
  // call.
  st.settings.no_fit = {"/a.gguf"};
  sx::reset_model_compat_records(st);
  EXPECT_TRUE(st.settings.no_fit.empty());
  EXPECT_EQ(e.content(), sx::serialize_settings(st.settings, true));

  st.settings.safe_levels = {{"/a.gguf", 2}};
  st.settings.no_spec = {"/b.gguf"};
  sx::reset_model_compat_records(st);
  EXPECT_TRUE(st.settings.safe_levels.empty());
  EXPECT_TRUE(st.settings.no_spec.empty());
  EXPECT_EQ(e.content(), sx::serialize_settings(st.settings, true));
}
