// Rewriting the engine's arguments, the user's own arguments, and what the
// installed engine's help says.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_store.hpp"
#include "server/engine_fixture.hpp"
#include "server/launch_args.hpp"

namespace sx::test {
namespace {

// Checks how the engine's argument list is rewritten, how a user's own argument text is split, and
// how the help of an installed engine steers both the fit probe and the speculative flags. The
// list functions are compared with literal expected vectors, so the order of the arguments counts
// too. The help tests start small scripts as engines and tell a cached answer from a new run by
// the lines in a count file. The last test calls a handler through the command table, which is
// built on first use and then shared.
const CommandTable& server_commands() {
  static const CommandTable t = [] {
    CommandTable c;
    register_server_commands(c);
    return c;
  }();
  return t;
}

using L = std::vector<std::string>;
using namespace std::chrono_literals;

// The levels add up: 1 drops both cache type pairs, 3 also turns -fa off, and 5 also cuts -b and
// -ub from 2048 to 256. Level 0 must leave the plan as it is.
TEST(LaunchArgs, SafeLevels) {
  L plan = {"-c", "8192", "-fa", "on", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0",
            "-b", "2048", "-ub", "2048"};
  struct Case {
    std::uint8_t level;
    L want;
  } cases[] = {
      {0, plan},
      {1, {"-c", "8192", "-fa", "on", "-b", "2048", "-ub", "2048"}},
      {3, {"-c", "8192", "-fa", "off", "-b", "2048", "-ub", "2048"}},
      {5, {"-c", "8192", "-fa", "off", "-b", "256", "-ub", "256"}},
  };
  for (auto& c : cases) EXPECT_EQ(apply_safe_level_args(plan, c.level), c.want) << int(c.level);
}

TEST(LaunchArgs, PerformanceSettings) {
  L plan = {"-fa", "on", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0", "--jinja"};
  // With flash attention off only the K cache type stays, because llama.cpp needs flash attention
  // for a quantised V cache.
  EXPECT_EQ(apply_perf_settings_args(plan, "off", "q8_0"),
            (L{"-fa", "off", "--cache-type-k", "q8_0", "--jinja"}));
  EXPECT_EQ(apply_perf_settings_args(plan, "on", "q4_0"),
            (L{"-fa", "on", "--cache-type-k", "q4_0", "--cache-type-v", "q4_0", "--jinja"}));
  // f16 is the engine's own default, so both cache type pairs go instead of being rewritten.
  EXPECT_EQ(apply_perf_settings_args(plan, "on", "f16"), (L{"-fa", "on", "--jinja"}));
  // A trailing -fa has no value to replace; it must stay as it is, with nothing read past the end
  // of the list.
  EXPECT_EQ(apply_perf_settings_args({"--jinja", "-fa"}, "off", "f16"), (L{"--jinja", "-fa"}));
}

TEST(LaunchArgs, MergeCustomArguments) {
  struct Case {
    L plan, custom, want;
  } cases[] = {
      {{"-ngl", "99", "-c", "32768", "--jinja"}, {"--gpu-layers=20"}, {"-c", "32768", "--jinja", "--gpu-layers=20"}},
      {{"-ngl", "99", "-c", "32768", "--jinja"}, {"-c", "4096", "--temp", "0.6"},
       {"-ngl", "99", "--jinja", "-c", "4096", "--temp", "0.6"}},
      {{"--fit", "on", "--fit-target", "1024", "-np", "1"}, {"-ot", "exps=CPU"}, {"-np", "1", "-ot", "exps=CPU"}},
      {{"--split-mode", "-1", "-np", "1"}, {"-sm", "row"}, {"-np", "1", "-sm", "row"}},
      {{"--no-mmap", "--load-mode", "none", "-c", "1"}, {"--mmap"}, {"-c", "1", "--mmap"}},
      {{"-t", "-0.5", "--jinja"}, {"--threads", "4"}, {"--jinja", "--threads", "4"}},
  };
  // A custom argument removes the planned option under any of its spellings, value included, and
  // goes at the end: --gpu-layers=20 takes out "-ngl 99". Related options go as well, as -ot
  // removes both --fit and --fit-target. A planned value such as -1 or -0.5 starts with a dash but
  // must leave with its option, or it would stay behind as a stray argument.
  for (auto& c : cases) EXPECT_EQ(merge_custom_args(c.plan, c.custom), c.want);
}

TEST(LaunchArgs, PlacementAndSpeculativeFlags) {
  EXPECT_TRUE(has_spec_flags({"--draft-max=16"}));
  EXPECT_TRUE(has_spec_flags({"-md", "draft.gguf"}));
  EXPECT_FALSE(has_spec_flags({"-c", "4096"}));
  EXPECT_TRUE(has_placement_flags({"--ctx-size=4096"}));
  // -ctk begins with the letters of -c, yet it is not a placement option: names are compared
  // whole.
  EXPECT_FALSE(has_placement_flags({"-ctk", "q8_0"}));
}

TEST(LaunchArgs, HelpListsWholeOptionsOnly) {
  EXPECT_FALSE(help_lists_flag("  --fit-target N   margin\n", "--fit"));
  EXPECT_TRUE(help_lists_flag("--fit [on|off]", "--fit"));
  // The first hit is inside --fit-target, so the search has to go on to the later, whole --fit.
  EXPECT_TRUE(help_lists_flag("-fit,  --fit-target N\n -fit, --fit X", "--fit"));
  // The option may end the text, with no character after it to check.
  EXPECT_TRUE(help_lists_flag("a\n--fit", "--fit"));
  EXPECT_FALSE(help_lists_flag("x--fit y", "--fit"));
  EXPECT_FALSE(help_lists_flag("--fit_x", "--fit"));
}

TEST(LaunchArgs, SplitCustomArguments) {
  struct Case {
    std::string text;
    L args, dropped;
  } cases[] = {
      {"llama-server -m model.gguf --port 9000 -c 4096", {"-c", "4096"}, {"-m", "--port"}},
      {"--host=0.0.0.0 -ngl 99", {"-ngl", "99"}, {"--host=0.0.0.0"}},
      {"-m -ngl 99", {"-ngl", "99"}, {"-m"}},
      {"LLAMA-SERVER.EXE -c 1 C:\\bin\\llama-server.exe /opt/llama-server llama-server", {"-c", "1", "/opt/llama-server"}, {}},
      {"--chat-template \"a b\" '' 'open rest  x", {"--chat-template", "a b", "", "open rest  x"}, {}},
      {"\"a\"'b'c\t-x\n-y\u3000-z \\\"q\\\"", {"abc", "-x", "-y", "-z", "\\q\\"}, {}},
      {"   ", {}, {}},
  };
  for (auto& c : cases) {
    // In "-m -ngl 99" the -m has no value, so -ngl must survive. Quotes join with the text beside
    // them, '' gives an empty argument, an unclosed quote runs to the end, and a backslash is an
    // ordinary character. The wide space U+3000 separates arguments like a blank does.
    auto r = split_custom_args(c.text);
    EXPECT_EQ(r.args, c.args) << c.text;
    EXPECT_EQ(r.dropped, c.dropped) << c.text;
  }
}

TEST(LaunchArgs, EngineHelpIsReadOncePerPathAndBounded) {
  FakeEngine eng;
  auto count = eng.tmp / "count";
  // Set before the first call, since set() rewrites the engine's script and so changes the file
  // the cache knows.
  eng.set("FAKE_LLAMA_HELP_COUNT_FILE", count.string());
  std::string h = llama_help_text(eng.path.string());
  EXPECT_NE(h.find("--port"), std::string::npos);
  EXPECT_EQ(llama_help_text(eng.path.string()), h);
  EXPECT_TRUE(fit_support_probe(eng.path.string()));
  // Three questions, one run: the fit probe reads the same kept text.
  EXPECT_EQ(read_file(count).value_or(""), "help\n");

  // A hung engine gives an empty help, and is asked again next time.
  FakeEngine hung;
  hung.set("FAKE_LLAMA_HELP_HANG", "1");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(llama_help_text(hung.path.string(), 300ms), "");
  // It never ends by itself: only the bound ends the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  hung.set("FAKE_LLAMA_HELP_HANG", "0");
  EXPECT_NE(llama_help_text(hung.path.string()).find("--port"), std::string::npos);

  // An engine that cannot run has an empty help, kept like any other.
  std::string missing = (eng.tmp / "nothing" / "llama-server").string();
  EXPECT_EQ(llama_help_text(missing), "");
  EXPECT_FALSE(fit_support_probe(missing));
}

// The help is kept while the engine file stays the same: the same path,
// size, modification time and inode.
TEST(LaunchArgs, EngineHelpIsReadAgainWhenTheBinaryChanges) {
  FakeEngine eng;
  auto count = eng.tmp / "count";
  eng.set("FAKE_LLAMA_HELP_COUNT_FILE", count.string());
  const std::string p = eng.path.string();
  // The engine appends one line at each --help, so the newlines are the number of real runs.
  auto runs = [&] {
    auto t = read_file(count).value_or("");
    return std::count(t.begin(), t.end(), '\n');
  };
  // Returns access and modification time in the order utimensat takes them, so they can be put
  // back to the nanosecond.
  auto times = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return std::array<timespec, 2>{st.st_atim, st.st_mtim};
  };
  (void)llama_help_text(p);
  (void)llama_help_text(p);
  EXPECT_EQ(runs(), 1);

  // Another build copied over it, same size: only its time tells.
  auto t = times();
  t[1].tv_sec += 5;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t.data(), 0), 0);
  (void)llama_help_text(p);
  (void)llama_help_text(p);
  EXPECT_EQ(runs(), 2);

  // Changed in place with its time put back: only its size tells.
  t = times();
  // The added comment line makes the script 10 bytes longer without changing what it does, and
  // appending keeps the inode. The temporary stream closes at the end of the statement; a later
  // flush would move the time again after it was put back.
  std::ofstream(p, std::ios::app) << "# rebuilt\n";
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t.data(), 0), 0);
  EXPECT_EQ(times()[1].tv_nsec, t[1].tv_nsec);
  (void)llama_help_text(p);
  EXPECT_TRUE(fit_support_probe(p));
  EXPECT_EQ(runs(), 3);

  // Replaced by a copy of the same size and time (an installer that keeps
  // times, a restore): only its inode tells.
  t = times();
  const std::string copy = p + ".new";
  // The original still exists while the copy is made, so the two cannot share an inode.
  std::filesystem::copy_file(p, copy);
  // Set before the rename, which carries the inode and modification time over to the old path.
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), t.data(), 0), 0);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  std::filesystem::rename(copy, p);
  EXPECT_EQ(times()[1].tv_sec, t[1].tv_sec);
  EXPECT_EQ(times()[1].tv_nsec, t[1].tv_nsec);
  (void)llama_help_text(p);
  (void)llama_help_text(p);
  EXPECT_EQ(runs(), 4);
}

TEST(LaunchArgs, SpeculativeProbe) {
  FakeEngine eng;
  struct Case {
    std::string help;
    bool wanted, heads, backend;
    L args;
    std::string kind;
  } cases[] = {
      {"--port N\n--cache-reuse N\n--spec-type T  none, ngram-mod, draft-mtp\n--spec-draft-n-max N\n", true, true,
       true, {"--cache-reuse", "256", "--spec-type", "draft-mtp", "--spec-draft-n-max", "3"}, "mtp"},
      {"--port N\n--spec-type T  ngram-mod, draft-mtp\n--spec-ngram-mod-n-min N\n", true, true, false,
       {"--spec-type", "ngram-mod", "--spec-ngram-mod-n-min", "48"}, "ngram"},
      {"--port N\n--cache-reuse N\n--spec-type T ngram-mod\n", false, false, false, {"--cache-reuse", "256"}, ""},
      {"--cache-reuse N\n--spec-type T ngram-mod\n", true, false, false, {}, ""},
  };
  int n = 0;
  // The body is a lambda so that a failed ASSERT leaves only this case and the others still run.
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.help);
    // Each help needs its own engine path: the help is kept per path.
    auto dir = eng.tmp / ("e" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    auto help = eng.file("help" + std::to_string(n), c.help);
    std::string script = "#!/bin/sh\ncat '" + help + "'\n";
    WriteOptions wo;
    wo.mode = 0755;
    ASSERT_TRUE(write_file_atomic(dir / "llama-server", script, wo));
    // The first two helps both list draft-mtp, but without the backend the second falls back to
    // ngram-mod. --cache-reuse is added even when no speculation is wanted, provided the help
    // lists it; the last help has no --port and gives nothing at all.
    auto r = spec_flags_probe((dir / "llama-server").string(), c.wanted, c.heads, c.backend);
    EXPECT_EQ(r.args, c.args) << c.help;
    EXPECT_EQ(r.kind, c.kind) << c.help;
  }();
}

TEST(CustomArgsCommand, StoresTrimmedTextAndReportsManagedOptions) {
  TempDir tmp;
  // Both folders are redirected before the app is built, so the settings file lands under the
  // temporary folder, where it is read back below.
  ScopedEnv home("HOME", (tmp / "home").string());
  ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").string());
  TestApp t;
  CallContext ctx{t.app, {}, {}};
  auto call = [&](const std::string& args) {
    Json j = {{"path", "/m/a.gguf"}, {"args", args}};
    Args a("set_custom_args", j);
    return server_commands().find("set_custom_args")->fn(ctx, a);
  };
  auto r = call("  -c 8192 --port 1 ");
  ASSERT_TRUE(r);
  // The managed option is reported by name, without its value, while the stored text keeps it;
  // only the outer blanks are trimmed.
  EXPECT_EQ(r->dump(), R"(["--port"])");
  EXPECT_EQ(t.state.settings.custom_args.at("/m/a.gguf"), "-c 8192 --port 1");
  // Read back from disk, to show that the command saved the change and did not only alter the
  // state in memory.
  auto saved = settings_detail::read_settings_file(tmp / "xdg" / "Sarvenix");
  EXPECT_EQ(saved.custom_args.at("/m/a.gguf"), "-c 8192 --port 1");

  r = call(" \t ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), "[]");
  // Blank text removes the model's entry rather than storing an empty one.
  EXPECT_EQ(t.state.settings.custom_args.count("/m/a.gguf"), 0u);
}

}  // namespace
}  // namespace sx::test
