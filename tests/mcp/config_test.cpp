/*
 * Checks how MCP server settings travel from JSON text to running servers. The parser cases hand
 * text straight to mcp_parse_config and compare the resulting list or the error wording, without
 * starting a program. The registry cases work in a temporary data directory and go through apply,
 * save, restart or startup, then look at the entries, their connections and the stored file. The
 * registry outlives a single test, so the fixture empties it before and after. Enabled servers
 * connect in the background after an apply, so the tests poll with a time limit before relying on
 * a connection.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/mcp_config.hpp"
#include "mcp/config.hpp"
#include "mcp/mcp_fixture.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"

namespace {

using sx::mcp_parse_config;

TEST(McpParse, EmptyFormsHaveNoServers) {
  // ASSERT macros return from the enclosing function, so with the body in a lambda a failure ends
  // one case and the loop goes on to the next. The blank text includes U+3000, the full-width
  // space, which has to count as blank too.
  for (const char* t : {"", "  \n\t\u3000", "{}", "{\"mcpServers\": {}}", "{\"servers\": {}}"}) [&] {
    SCOPED_TRACE("t = " + ::testing::PrintToString(t));
    auto r = mcp_parse_config(t);
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_TRUE(r->empty()) << t;
  }();
}

TEST(McpParse, RejectionTexts) {
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {"{\"mcpServers\": []}", "配置里要有 \"mcpServers\": { … }"},
      {"[1]", "配置里要有 \"mcpServers\": { … }"},
      {"{\"mcpServers\": {\"a\": 1}}", "服务「a」的配置要是一个 { … } 对象"},
      {"{\"mcpServers\": {\"a\": {\"args\": [\"x\"]}}}", "服务「a」要写 \"command\"（本机程序）或 \"url\"（网络服务）"},
      // The first failing server in name order ends the parse.
      {"{\"b\": {}, \"a\": 2}", "服务「a」的配置要是一个 { … } 对象"},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.text);
    auto r = mcp_parse_config(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }();
  auto bad = mcp_parse_config("{nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("配置不是合法的 JSON：")) << bad.error();
}

TEST(McpParse, ReadsEveryKeyByItsRule) {
  auto r = mcp_parse_config(R"({"mcpServers": {
    "b": {"command": "x", "args": ["-p", 8080, true], "env": {"A": "1", "B": 2},
          "cwd": "/tmp", "timeout": 30, "disabled": true, "autoApprove": ["t"]},
    "a": {"url": "", "serverUrl": "http://h/sse//", "headers": {"X": "y", "N": 1}, "timeout": -5,
          "autoApprove": []},
    "c": {"url": 5, "serverUrl": "http://h/SSE", "timeout": 2.5, "autoApprove": "yes", "disabled": "yes"},
    "d": {"command": "y", "timeout": 3e1},
    "e": {"command": "y", "timeout": 0, "autoApprove": true}
  }})");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 5u);
  // The list is ordered by name, not by position in the text: b is written first yet sits at index
  // 1.
  auto& a = (*r)[0];
  auto& b = (*r)[1];
  auto& c = (*r)[2];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(b.name, "b");
  // Numbers and booleans in args become their JSON text, so 8080 turns into "8080"; env and
  // headers treat numbers the same way.
  EXPECT_EQ(b.args, (std::vector<std::string>{"-p", "8080", "true"}));
  EXPECT_EQ(b.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(b.cwd, "/tmp");
  EXPECT_EQ(b.timeout, 30u);
  EXPECT_TRUE(b.disabled);
  EXPECT_TRUE(b.auto_approve);
  // An empty or non-string url gives way to serverUrl: a has "" and c has 5. Trailing slashes stay
  // in the stored address, but mcp_kind looks past them for the final /sse. That match is
  // case-sensitive, so /SSE on c counts as http.
  EXPECT_EQ(a.url, "http://h/sse//");
  EXPECT_EQ(sx::mcp_kind(a.url), "sse");
  EXPECT_EQ(a.headers, (std::map<std::string, std::string>{{"N", "1"}, {"X", "y"}}));
  EXPECT_FALSE(a.timeout.has_value());
  // auto_approve is one flag for the server: a non-empty list or true sets it, while [] and the
  // string "yes" leave it off.
  EXPECT_FALSE(a.auto_approve);
  EXPECT_EQ(c.url, "http://h/SSE");
  EXPECT_EQ(sx::mcp_kind(c.url), "http");
  EXPECT_FALSE(c.timeout.has_value());
  EXPECT_FALSE(c.auto_approve);
  EXPECT_FALSE(c.disabled);
  // A time-out must be a non-negative JSON integer. 3e1 equals 30 but is parsed as floating point,
  // so it is dropped like 2.5 and -5, while the 0 on e is kept as a set value.
  EXPECT_FALSE((*r)[3].timeout.has_value());
  EXPECT_EQ((*r)[4].timeout, 0u);
  EXPECT_TRUE((*r)[4].auto_approve);
  EXPECT_EQ(sx::mcp_kind(""), "stdio");
  EXPECT_EQ(sx::mcp_kind("http://h/mcp/sse/"), "sse");
  EXPECT_EQ(sx::mcp_kind("http://h/mcp/"), "http");

  // The wrapper key is optional: a bare map of servers is accepted, and so is "servers" in place
  // of "mcpServers".
  auto bare = mcp_parse_config(R"({"z": {"command": "run"}})");
  ASSERT_TRUE(bare.has_value());
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_EQ((*bare)[0].name, "z");
  auto servers = mcp_parse_config(R"({"servers": {"a": {"url": "http://h/sse/"}}})");
  ASSERT_TRUE(servers.has_value());
  EXPECT_EQ(sx::mcp_kind((*servers)[0].url), "sse");
}

TEST(McpCallTimeout, ClampsTheConfiguredSeconds) {
  using std::chrono::seconds;
  EXPECT_EQ(sx::mcp_call_timeout(std::nullopt), seconds(600));
  EXPECT_EQ(sx::mcp_call_timeout(5), seconds(10));
  // Zero is a configured value, so it is raised to the lower bound of 10 and does not select the
  // 600 used when nothing is set.
  EXPECT_EQ(sx::mcp_call_timeout(0), seconds(10));
  EXPECT_EQ(sx::mcp_call_timeout(100000), seconds(3600));
  EXPECT_EQ(sx::mcp_call_timeout(42), seconds(42));
}

// The registry's apply, with servers of the scripted kind.
class McpApply : public ::testing::Test {
 protected:
  // Member order matters. The directory must exist before XDG_DATA_HOME can point at it, and
  // destruction runs backwards, so the guard closes the servers while the directory and the
  // variable are still in place.
  sx::test::TempDir home;
  sx::test::ScopedEnv xdg{"XDG_DATA_HOME", home.path().string()};
  sx::test::RegistryGuard guard;

  static std::string config(const std::string& servers) { return "{\"mcpServers\": {" + servers + "}}"; }
  // `extra` is pasted after the args array, so it has to bring its own leading comma.
  std::string server(const std::string& name, const std::string& extra = "") {
    std::string script = (sx::test::mcp_dir() / "scripted_server.mjs").string();
    return "\"" + name + "\": {\"command\": \"node\", \"args\": [\"" + script + "\"]" + extra + "}";
  }
  static std::shared_ptr<sx::McpServer> entry(const std::string& name) { return sx::mcp_find_server(name); }
};

TEST_F(McpApply, KeepsUnchangedServersAndReplacesChangedOnes) {
  auto text = config(server("a") + "," + server("b") + "," + server("off", ", \"disabled\": true"));
  ASSERT_TRUE(sx::mcp_apply_config(text));
  auto a = entry("a"), b = entry("b");
  ASSERT_TRUE(sx::test::wait_state(*a, "ready"));
  ASSERT_TRUE(sx::test::wait_state(*b, "ready"));
  EXPECT_EQ(entry("off")->state(), "disabled");
  EXPECT_FALSE(entry("off")->connection());
  // These shared pointers keep the old objects alive through the later applies. A new object
  // therefore cannot reuse an old address, which makes the pointer comparisons below meaningful,
  // and b's program can still be watched after b has left the registry.
  auto a_conn = a->connection();
  auto b_conn = b->connection();
  std::shared_ptr<sx::Child> b_child = b_conn->stdio->child;

  // The same text again, then only the time-out and auto-approval changed.
  ASSERT_TRUE(sx::mcp_apply_config(text));
  EXPECT_EQ(entry("a"), a);
  ASSERT_TRUE(sx::mcp_apply_config(config(server("a", ", \"timeout\": 99, \"autoApprove\": true") + "," +
                                          server("b") + "," + server("off", ", \"disabled\": true"))));
  EXPECT_EQ(entry("a"), a);
  EXPECT_EQ(a->connection(), a_conn);
  EXPECT_EQ(a_conn->call_timeout, std::chrono::seconds(600));  // the running time-out stays
  auto st = sx::mcp_status_snapshot();
  ASSERT_EQ(st.size(), 3u);
  // The new auto-approval shows at once on the kept entry, without a reconnect.
  EXPECT_TRUE(st[0].auto_approve);
  EXPECT_EQ(st[0].state, "ready");

  // An argument changed: a new entry; b removed: its program is killed.
  ASSERT_TRUE(sx::mcp_apply_config(config(server("a", ", \"env\": {\"X\": \"1\"}"))));
  auto a2 = entry("a");
  EXPECT_NE(a2, a);
  EXPECT_FALSE(entry("b"));
  EXPECT_TRUE(b_child->wait_for(std::chrono::seconds(10)).has_value());
  ASSERT_EQ(sx::mcp_status_snapshot().size(), 1u);
  EXPECT_TRUE(sx::test::wait_state(*a2, "ready"));
  EXPECT_TRUE(sx::test::log_has(*a2, "[Sarvenix] 已连接，1 个工具"));
  // The old entry's connection was closed by its stop task.
  EXPECT_TRUE(sx::test::wait_state(*a, "ready"));
  // Closing happens on another task, so this polls for about 5 seconds (500 times 10 ms) before
  // the check.
  for (int i = 0; i < 500 && a->connection(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(a->connection());
}

TEST_F(McpApply, ARejectedTextChangesNothing) {
  // A disabled server is enough here: it gets an entry to compare but starts no program.
  ASSERT_TRUE(sx::mcp_save_config(config(server("keep", ", \"disabled\": true"))));
  auto before = sx::read_mcp_config();
  auto r = sx::mcp_save_config("{\"mcpServers\": {\"x\": {}}}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "服务「x」要写 \"command\"（本机程序）或 \"url\"（网络服务）");
  EXPECT_EQ(sx::read_mcp_config(), before);
  ASSERT_EQ(sx::mcp_status_snapshot().size(), 1u);
  EXPECT_EQ(sx::mcp_status_snapshot()[0].name, "keep");
}

TEST_F(McpApply, SaveStoresTheTextUnchangedAndOwnerOnly) {
  for (std::string text : {std::string("  "), std::string("{}"), config(server("a", ", \"disabled\": true"))}) [&] {
    SCOPED_TRACE("text = " + ::testing::PrintToString(text));
    auto r = sx::mcp_save_config(text);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(sx::read_mcp_config(), text);
  }();
  struct stat st{};
  ASSERT_EQ(::stat((sx::data_dir() / "mcp.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto list = *sx::mcp_save_config(config(server("a", ", \"disabled\": true")));
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  // The keys are compared in sequence and are not alphabetical, so the status objects must keep
  // insertion order; a plain nlohmann::json object would sort them.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "kind", "state", "error", "tools", "tools_left_out", "auto_approve",
                                            "server_info", "log"}));
  EXPECT_EQ(list[0]["state"], "disabled");
}

TEST_F(McpApply, RestartRules) {
  ASSERT_TRUE(sx::mcp_apply_config(config(server("a") + "," + server("off", ", \"disabled\": true"))));
  auto r = sx::mcp_restart("nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "没有这个 MCP 服务");
  r = sx::mcp_restart("off");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "这个服务已停用，先在配置里去掉 \"disabled\": true");
  EXPECT_EQ(entry("off")->state(), "disabled");

  auto a = entry("a");
  ASSERT_TRUE(sx::test::wait_state(*a, "ready"));
  // Holding the old connection keeps its address taken, so the inequality below proves that a new
  // one was made.
  auto old = a->connection();
  r = sx::mcp_restart("a");
  ASSERT_TRUE(r.has_value()) << r.error();
  // It returns only after the attempt has ended.
  EXPECT_EQ(a->state(), "ready");
  EXPECT_NE(a->connection(), old);
  EXPECT_EQ(a->connection()->next_id.load(), 3u);  // initialize 1, tools/list 2
  auto log = sx::test::log_of(*a);
  // The second search starts at the reconnect line, because the first connection has already
  // logged the same success line earlier.
  auto it = std::find(log.begin(), log.end(), "[Sarvenix] 重新连接…");
  ASSERT_NE(it, log.end());
  EXPECT_NE(std::find(it, log.end(), "[Sarvenix] 已连接，1 个工具"), log.end());
}

// "重新连接" pressed while the first attempt is still shaking hands: the
// abandoned attempt must neither mark the server failed nor take the new
// connection down.
TEST_F(McpApply, RestartWhileStartingLeavesOnlyTheNewAttempt) {
  std::string script = (sx::test::mcp_dir() / "scripted_server.mjs").string();
  ASSERT_TRUE(sx::mcp_apply_config(config("\"s\": {\"command\": \"node\", \"args\": [\"" + script + "\", \"slow-init\"]}")));
  auto s = entry("s");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // This waits for a connection, not for "ready": the connection appears before the handshake
  // ends, and the restart has to land in that gap.
  while (!s->connection() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(s->connection());
  auto r = sx::mcp_restart("s");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(s->state(), "ready");
  EXPECT_TRUE(s->connection());
  // status is read directly here, so its mutex must be held.
  std::lock_guard lk(s->status_mu);
  EXPECT_EQ(s->status.error, "");
}

TEST_F(McpApply, ASaveKeepsAFileThatIsNotUtf8AsBad) {
  auto path = sx::data_dir() / "mcp.json";
  // A server folder written in GBK: the editor is shown the starter text.
  const std::string gbk = "{\"mcpServers\": {\"fs\": {\"command\": \"npx\", \"args\": [\"D:\\\\\xd7\xf7\xc6\xb7\"]}}}";
  ASSERT_TRUE(sx::write_file_atomic(path, gbk));
  EXPECT_EQ(sx::read_mcp_config(), "");
  ASSERT_TRUE(sx::mcp_save_config(config(server("a", ", \"disabled\": true"))));
  EXPECT_EQ(sx::read_mcp_config(), config(server("a", ", \"disabled\": true")));
  // The original bytes must survive the save under the added .bad suffix, since the editor never
  // showed them to the user.
  EXPECT_EQ(sx::read_file(path.string() + ".bad").value_or(""), gbk);
  // A readable file is simply replaced, with nothing set aside again.
  std::filesystem::remove(path.string() + ".bad");
  ASSERT_TRUE(sx::mcp_save_config("{}"));
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".bad"));
}

TEST_F(McpApply, StartupReadsTheSavedFile) {
  ASSERT_TRUE(sx::write_file_atomic(sx::data_dir() / "mcp.json", config(server("s", ", \"disabled\": true"))));
  sx::mcp_startup();
  ASSERT_EQ(sx::mcp_status_snapshot().size(), 1u);
  ASSERT_TRUE(sx::write_file_atomic(sx::data_dir() / "mcp.json", "{bad"));
  // Emptying the registry first means the empty list at the end shows that the broken file loaded
  // nothing, with no entry left from the first startup.
  sx::mcp_close_all();
  testing::internal::CaptureStderr();
  sx::mcp_startup();
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("MCP 配置有误：配置不是合法的 JSON："));
  EXPECT_TRUE(sx::mcp_status_snapshot().empty());
}

}  // namespace
