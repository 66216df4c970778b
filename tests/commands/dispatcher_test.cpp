/*
 * Drives the command dispatcher from the outside, first with a small table made up here for
 * argument decoding and exact names, then with the program's real table. Most tests go through
 * call(), which hands over a name, JSON arguments and a window reference, then collects whether
 * the name was known, the answer and how often it came. Tests that need control over the waiting
 * pass their own answer callback instead. The data directory tests redirect XDG_DATA_HOME to a
 * temporary folder before an app is built, so the file commands work on a folder of their own.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "support/test_app.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sx::Json;

namespace {

// Calls a command through the dispatcher and waits (bounded) for its one
// answer; counts answers so a second one would show.
struct Outcome {
  bool known = false;
  // Empty means no answer within the bound, or an unknown name. A command that failed still fills
  // it, with the error inside the CmdResult.
  std::optional<sx::CmdResult> result;
  int answers = 0;
};

// Returns early for an unknown name, leaving result empty and answers at 0, so such a call does
// not sit out the ten seconds.
Outcome call(sx::App& app, const sx::CommandTable& t, const std::string& name, Json args,
             sx::WindowRef w = {}) {
  // Promise and counter are shared with the callback by value: an answer that comes after the wait
  // has run out still finds them alive once this function has returned.
  auto prom = std::make_shared<std::promise<sx::CmdResult>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  Outcome o;
  o.known = sx::command_dispatcher(app, t, {name, std::move(args), w, [prom, count](sx::CmdResult r) {
                                              // Only the first answer sets the promise, as a
                                              // second set_value would throw. Later ones just
                                              // raise the count.
                                              if ((*count)++ == 0) prom->set_value(std::move(r));
                                            }});
  if (!o.known) return o;
  auto f = prom->get_future();
  if (f.wait_for(10s) == std::future_status::ready) o.result = f.get();
  // Leaves a moment for a wrong second answer to arrive before the count is read.
  std::this_thread::sleep_for(5ms);
  o.answers = count->load();
  return o;
}

// A table shaped like the program's: the argument kinds the page sends.
sx::CommandTable probe_table() {
  sx::CommandTable t;
  t.add("start_model", sx::RunKind::Task, [](sx::CallContext&, sx::Args& a) -> sx::CmdResult {
    auto path = a.str("path");
    auto ctx = a.opt_i64("ctx");
    auto safe = a.opt_i64("safe");
    // One check after all the reads covers every argument, so the readers must return even when a
    // key is missing or of the wrong kind.
    if (!a.ok()) return sx::args_failed(a);
    // An absent optional is written as null rather than left out, so the tests see all three keys
    // in each success.
    return sx::OJson{{"path", path}, {"ctx", ctx ? sx::OJson(*ctx) : sx::OJson()},
                     {"safe", safe ? sx::OJson(*safe) : sx::OJson()}};
  });
  t.add("remove_local", sx::RunKind::Task, [](sx::CallContext&, sx::Args& a) -> sx::CmdResult {
    auto path = a.str("path");
    auto del = a.boolean("deleteFiles");
    if (!a.ok()) return sx::args_failed(a);
    return sx::OJson{{"path", path}, {"deleteFiles", del}};
  });
  t.add("load_attachments", sx::RunKind::Task, [](sx::CallContext&, sx::Args& a) -> sx::CmdResult {
    auto p = a.strings("paths");
    if (!a.ok()) return sx::args_failed(a);
    return sx::OJson(p);
  });
  // Throws instead of returning, to show that the exception's text comes back as the command's
  // error.
  t.add("boom", sx::RunKind::Immediate, [](sx::CallContext&, sx::Args&) -> sx::CmdResult {
    throw std::runtime_error("unexpected");
  });
  return t;
}

TEST(Dispatcher, ArgumentDecodingAsATableOfCalls) {
  sx::test::TestApp t;
  auto table = probe_table();
  struct Case {
    const char* name;
    Json args;
    std::optional<std::string> err;  // nothing = success
    // Compared only when err is empty.
    Json want = nullptr;
  } cases[] = {
      {"start_model", {{"path", "/m.gguf"}}, std::nullopt,
       {{"path", "/m.gguf"}, {"ctx", nullptr}, {"safe", nullptr}}},
      {"start_model", {{"path", "/m.gguf"}, {"ctx", nullptr}, {"safe", 2}}, std::nullopt,
       {{"path", "/m.gguf"}, {"ctx", nullptr}, {"safe", 2}}},
      {"start_model", {{"path", "/m.gguf"}, {"ctx", "8192"}},
       "invalid args `ctx` for command `start_model`: invalid type: string \"8192\", expected i64"},
      {"start_model", {{"ctx", 4096}}, "command start_model missing required key path"},
      {"start_model", {{"path", 7}},
       "invalid args `path` for command `start_model`: invalid type: integer `7`, expected a string"},
      {"start_model", nullptr, "command start_model missing required key path"},
      {"remove_local", {{"path", "/m.gguf"}}, "command remove_local missing required key deleteFiles"},
      {"remove_local", {{"path", "/m.gguf"}, {"deleteFiles", 1}},
       "invalid args `deleteFiles` for command `remove_local`: invalid type: integer `1`, expected a boolean"},
      // snake_case instead of the page's camelCase key is a missing key
      {"remove_local", {{"path", "/m.gguf"}, {"delete_files", true}},
       "command remove_local missing required key deleteFiles"},
      {"load_attachments", {{"paths", {"a", 2}}},
       "invalid args `paths` for command `load_attachments`: invalid type: integer `2`, expected a string"},
      {"load_attachments", {{"paths", {"a", "b"}}}, std::nullopt, {"a", "b"}},
      {"boom", Json::object(), "unexpected"},
  };
  // Each case runs in its own lambda because a failed ASSERT returns from the enclosing function:
  // it ends that case and the next ones still run.
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.name);
    auto o = call(t.app, table, c.name, c.args);
    ASSERT_TRUE(o.known) << c.name;
    ASSERT_TRUE(o.result.has_value()) << c.name << " never answered";
    EXPECT_EQ(o.answers, 1) << c.name;
    if (c.err) {
      ASSERT_FALSE(o.result->has_value()) << c.name << " " << c.args.dump();
      EXPECT_EQ(o.result->error(), *c.err);
    } else {
      ASSERT_TRUE(o.result->has_value()) << o.result->error();
      // Dumped and parsed again so that both sides are the same JSON type.
      EXPECT_EQ(Json::parse(o.result->value().dump()), c.want);
    }
  }();
}

// What ends with the page when its web process dies: the work only that
// page waits on. Downloads, a model's start and everything else of the
// program's own go on for the page that comes back.
TEST(Dispatcher, OnlyThePagesOwnWorkEndsWithIt) {
  std::vector<std::string> marked;
  for (const auto& name : sx::command_table().names())
    if (sx::command_table().find(name)->ends_with_page) marked.push_back(name);
  // Sorted so that the table's own order does not matter. The comparison is exact: marking another
  // command, or unmarking one of these, must be matched in the list.
  std::sort(marked.begin(), marked.end());
  EXPECT_EQ(marked, (std::vector<std::string>{"agent_tool", "generate_image", "generate_video", "mcp_call",
                                              "tool_run_command"}));
}

TEST(Dispatcher, NamesMatchExactly) {
  sx::test::TestApp t;
  auto table = probe_table();
  for (const char* n : {"Start_model", "start_model ", " start_model", "START_MODEL", ""})
    EXPECT_FALSE(call(t.app, table, n, Json::object()).known) << "'" << n << "'";
}

// Checks right after the dispatcher returns, with no wait. The callback may hold a plain local by
// reference only because it has to run before that return.
TEST(Dispatcher, ImmediateCommandsAnswerBeforeReturning) {
  sx::test::TestApp t;
  bool answered = false;
  bool known = sx::command_dispatcher(t.app, sx::command_table(),
                                      {"mcp_config", Json::object(), {}, [&](sx::CmdResult) { answered = true; }});
  EXPECT_TRUE(known);
  EXPECT_TRUE(answered);
}

// The page stops a running task it named: cancel_call with the same id
// answers the running call at once as cancelled, and an id nothing runs
// under is no error.
TEST(Dispatcher, CancelCallStopsTheNamedTask) {
  sx::test::TestApp t;
  auto prom = std::make_shared<std::promise<sx::CmdResult>>();
  ASSERT_TRUE(sx::command_dispatcher(t.app, sx::command_table(),
                                     {"tool_run_command", {{"command", "sleep 60"}, {"callId", "c-1"}}, {},
                                      [prom](sx::CmdResult r) { prom->set_value(std::move(r)); }}));
  auto f = prom->get_future();
  // Still unanswered after 300 ms shows the command is really running, so the later answer comes
  // from the cancel and not from an early failure.
  EXPECT_EQ(f.wait_for(300ms), std::future_status::timeout) << "the command ended before it was stopped";
  auto c = call(t.app, sx::command_table(), "cancel_call", {{"callId", "c-1"}});
  ASSERT_TRUE(c.known);
  // Waiting 0.3 s, at most about 10 s in call() and 30 s here stays below the 60 s sleep, so the
  // command ending by itself cannot pass for a cancel.
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get().error(), "已取消");
  auto none = call(t.app, sx::command_table(), "cancel_call", {{"callId", "nothing-runs"}});
  ASSERT_TRUE(none.result);
  EXPECT_TRUE(*none.result);
}

// Member order matters: dir must exist before xdg takes its path, and xdg is undone before dir
// goes.
struct DataDirTest : ::testing::Test {
  sx::test::TempDir dir;
  sx::test::ScopedEnv xdg{"XDG_DATA_HOME", dir.path().string()};
  fs::path mcp() { return sx::data_dir() / "mcp.json"; }
};

TEST_F(DataDirTest, McpConfigTextAndPath) {
  sx::test::TestApp t;
  const std::string def = "{\n  \"mcpServers\": {\n  }\n}";
  // Pins the default text to the byte: 2 + 18 + 4 + 1 for its four lines, line ends included.
  ASSERT_EQ(def.size(), 25u);
  struct Case {
    const char* name;
    // Nothing means no file at all, which differs from a file holding only blanks.
    std::optional<std::string> file;
    std::string want;
  } cases[] = {
      {"missing", std::nullopt, def},
      {"blank", std::string(" \n\n  "), def},
      {"invalid json kept as is", std::string("{ not json "), "{ not json "},
      {"not trimmed", std::string("\n{\"mcpServers\":{}}\n"), "\n{\"mcpServers\":{}}\n"},
      {"not text", std::string("\xff\xfe{}", 4), def},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind, so a case without a file really has none whatever
    // the order.
    fs::remove(mcp());
    // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
    // statement, before the command reads the file.
    if (c.file) std::ofstream(mcp(), std::ios::binary) << *c.file;
    auto o = call(t.app, sx::command_table(), "mcp_config", Json::object());
    ASSERT_TRUE(o.result && o.result->has_value()) << c.name;
    auto v = o.result->value();
    ASSERT_TRUE(v.is_array() && v.size() == 2) << c.name;
    EXPECT_EQ(v[0], c.want) << c.name;
    EXPECT_EQ(v[1], mcp().string()) << c.name;
  }();
  // The file is never written here.
  fs::remove(mcp());
  // Asked once more with no file present: the default text must be answered without being saved.
  call(t.app, sx::command_table(), "mcp_config", Json::object());
  EXPECT_FALSE(fs::exists(mcp()));
}

TEST_F(DataDirTest, LoraDirPathCreatesTheOwnFolder) {
  sx::Settings s;
  s.models_dir = (dir / "models").string();
  sx::test::TestApp t(s);
  auto o = call(t.app, sx::command_table(), "lora_dir_path", Json::object());
  ASSERT_TRUE(o.result && o.result->has_value());
  EXPECT_EQ(o.result->value(), (dir / "models/image/loras").string());
  EXPECT_TRUE(fs::is_directory(dir / "models/image/loras"));
  // A linked ComfyUI folder with loras wins.
  fs::create_directories(dir / "comfy/models/loras");
  {
    // The lock ends with this block, before call() waits, so a command needing the settings on
    // another thread is not held up by the waiting test.
    std::lock_guard lk(t.state.settings_mu);
    // Blanks around the path are deliberate: the answer below must come without them.
    t.state.settings.comfy_dir = "  " + (dir / "comfy").string() + " ";
  }
  o = call(t.app, sx::command_table(), "lora_dir_path", Json::object());
  EXPECT_EQ(o.result->value(), (dir / "comfy/models/loras").string());
}

// Theme names reach the window layer unchanged and in order, "Light" included, so no check or
// change of case happens on the way.
TEST(Dispatcher, WindowTheme) {
  sx::test::TestApp t;
  for (const char* theme : {"light", "dark", "auto", "Light"}) [&] {
    SCOPED_TRACE("theme = " + ::testing::PrintToString(theme));
    auto o = call(t.app, sx::command_table(), "set_window_theme", {{"theme", theme}});
    ASSERT_TRUE(o.result && o.result->has_value());
    EXPECT_TRUE(o.result->value().is_null());
  }();
  EXPECT_EQ(t.windows.themes, (std::vector<std::string>{"light", "dark", "auto", "Light"}));
  // Same command and a good theme, but a window reference that is no window: the answer is an
  // error.
  auto o = call(t.app, sx::command_table(), "set_window_theme", {{"theme", "dark"}},
                sx::WindowRef{nullptr, false});
  EXPECT_EQ(o.result->error(), "current webview is not a WebviewWindow");
}

}  // namespace
