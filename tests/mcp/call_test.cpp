#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "mcp/call.hpp"
#include "mcp/mcp_fixture.hpp"
#include "util/runtime.hpp"

namespace {

using Json = nlohmann::json;

TEST(McpRender, ContentItems) {
  struct Case {
    const char* answer;
    const char* text;
    size_t images;
    bool is_error;
  } cases[] = {
      {R"({"content": [{"type": "text", "text": "ok"}]})", "ok", 0, false},
      {R"({"content": [{"type": "text", "text": "a"}, {"type": "text", "text": ""}]})", "a\n", 0, false},
      {R"({"content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]})", "a\nb", 0, false},
      {R"({"content": [], "structuredContent": {"n": 1}})", R"({"n":1})", 0, false},
      {R"({"content": [], "isError": true})", "工具执行失败（没有返回说明）", 0, true},
      {R"({"content": [], "isError": "yes"})", "完成（工具没有返回内容）", 0, false},
      {R"(["not an object"])", "完成（工具没有返回内容）", 0, false},
      {R"({"content": [{"type": "resource", "resource": {"text": "body", "uri": "u"}}]})", "body", 0, false},
      {R"({"content": [{"type": "resource", "resource": {"uri": "file:///x"}}]})", "[资源] file:///x", 0, false},
      {R"({"content": [{"type": "resource_link", "name": "doc", "uri": "u"}]})", "[链接] doc u", 0, false},
      {R"({"content": [{"type": "audio", "data": "AA=="}, {"type": "video"}, 5]})", "[音频内容，Sarvenix 暂不能播放]", 0, false},
      {R"({"content": [{"type": "image", "data": "AA=="}]})", "", 1, false},
      {R"({"content": [{"type": "image", "data": "A"}, {"type": "image", "data": "B"}, {"type": "image", "data": "C"},
                       {"type": "image", "data": "D"}, {"type": "image", "data": "E"}]})", "", 4, false},
      // A type a page cannot show as a picture is not put into an address.
      {R"({"content": [{"type": "image", "data": "AA==", "mimeType": "text/html"}]})", "完成（工具没有返回内容）", 0, false},
  };
  for (auto& c : cases) {
    auto r = sx::mcp_render_result(Json::parse(c.answer));
    EXPECT_EQ(r["text"], c.text) << c.answer;
    EXPECT_EQ(r["images"].size(), c.images) << c.answer;
    EXPECT_EQ(r["is_error"], c.is_error) << c.answer;
  }
  auto png = sx::mcp_render_result(Json::parse(R"({"content": [{"type": "image", "data": "AA=="}]})"));
  EXPECT_EQ(png["images"][0], "data:image/png;base64,AA==");
  auto webp = sx::mcp_render_result(
      Json::parse(R"({"content": [{"type": "image", "data": "AA==", "mimeType": "image/webp"}]})"));
  EXPECT_EQ(webp["images"][0], "data:image/webp;base64,AA==");
  std::vector<std::string> keys;
  for (auto& [k, v] : png.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "images", "is_error"}));
}

struct McpCall : ::testing::Test {
  sx::test::TempDir home;
  sx::test::ScopedEnv xdg{"XDG_DATA_HOME", home.path().string()};
  sx::test::RegistryGuard guard;
  sx::McpTimings saved = sx::mcp_timings();
  ~McpCall() override { sx::mcp_timings() = saved; }
  void apply(const std::string& servers) { ASSERT_TRUE(sx::mcp_apply_config("{\"mcpServers\": {" + servers + "}}")); }
  std::string scripted(const std::string& name, const std::string& extra = "") {
    return "\"" + name + "\": {\"command\": \"node\", \"args\": [\"" +
           (sx::test::mcp_dir() / "scripted_server.mjs").string() + "\"]" + extra + "}";
  }
  // The scripted server in `mode`.
  std::string scripted_in(const std::string& name, const std::string& mode, const std::string& extra = "") {
    return scripted(name, ", \"args\": [\"" + (sx::test::mcp_dir() / "scripted_server.mjs").string() + "\", \"" + mode +
                              "\"]" + extra);
  }
};

// How often the server's program was started: its launch lines.
std::size_t launches(sx::McpServer& s) {
  auto log = sx::test::log_of(s);
  return std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("[Sarvenix] 启动："); });
}

TEST_F(McpCall, FailuresBeforeTheCall) {
  apply(scripted("off", ", \"disabled\": true") + "," + scripted("gone", ", \"command\": \"no-such-program-x\""));
  auto r = sx::mcp_call("nope", "t", Json::object());
  EXPECT_EQ(r.error(), "没有 MCP 服务「nope」");
  r = sx::mcp_call("off", "t", Json::object());
  EXPECT_EQ(r.error(), "MCP 服务「off」没有连上：这个服务已停用，先在配置里去掉 \"disabled\": true");
  auto gone = sx::mcp_find_server("gone");
  ASSERT_TRUE(sx::test::wait_state(*gone, "error"));
  r = sx::mcp_call("gone", "t", Json::object());
  EXPECT_EQ(r.error(), "MCP 服务「gone」没有连上：找不到程序「no-such-program-x」，请确认已经安装，或者在 command 里写完整路径");
}

TEST_F(McpCall, ArgumentsAndReconnectAfterTheProgramDies) {
  apply(scripted("s"));
  auto s = sx::mcp_find_server("s");
  ASSERT_TRUE(sx::test::wait_state(*s, "ready"));
  auto r = sx::mcp_call("s", "args", Json::array({1}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["text"], "{}");  // arguments that are not an object go as {}
  r = sx::mcp_call("s", "args", Json{{"k", "v"}});
  EXPECT_EQ((*r)["text"], R"({"k":"v"})");

  s->connection()->stdio->child->kill();
  ASSERT_TRUE(sx::test::wait_state(*s, "error"));
  EXPECT_EQ(s->status.error, "程序已退出");
  EXPECT_TRUE(sx::test::log_has(*s, "[Sarvenix] 程序已退出"));
  r = sx::mcp_call("s", "echo", Json{{"message", "again"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["text"], "again");
  EXPECT_EQ(s->state(), "ready");
  auto log = sx::test::log_of(*s);
  EXPECT_EQ(std::count(log.begin(), log.end(), "[Sarvenix] 已连接，1 个工具"), 2);
}

// A call made while its server is being connected (at start, by a restart)
// waits for the connection within its own time-out; one that runs out says
// why instead of leaving the reason empty.
TEST_F(McpCall, ACallWaitsForAServerBeingConnected) {
  apply(scripted("s", ", \"args\": [\"" + (sx::test::mcp_dir() / "scripted_server.mjs").string() +
                          "\", \"slow-init\"]") +
        "," +
        scripted("mute", ", \"timeout\": 10, \"args\": [\"" +
                             (sx::test::mcp_dir() / "scripted_server.mjs").string() + "\", \"mute-init\"]"));
  auto s = sx::mcp_find_server("s");
  // It answers the handshake after 600 ms: the call is made before that.
  auto r = sx::mcp_call("s", "echo", Json{{"message", "first"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["text"], "first");
  // Calls made while a restart replaces the connection.
  auto restart = std::async(std::launch::async, [] { return sx::mcp_restart("s"); });
  // Once the old connection has left the slot.
  for (int i = 0; i < 5000 && s->state() == "ready" && s->connection(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::future<std::expected<nlohmann::ordered_json, std::string>>> calls;
  for (int i = 0; i < 5; ++i)
    calls.push_back(std::async(std::launch::async, [i] {
      return sx::mcp_call("s", "echo", Json{{"message", "again " + std::to_string(i)}});
    }));
  for (int i = 0; i < 5; ++i) {
    auto c = calls[i].get();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ((*c)["text"], "again " + std::to_string(i));
  }
  ASSERT_TRUE(restart.get());
  // A server that never finishes connecting: the call gives up at its
  // time-out (10 s here), saying so.
  auto t0 = std::chrono::steady_clock::now();
  r = sx::mcp_call("mute", "echo", Json{{"message", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MCP 服务「mute」没有连上：正在连接，等了 10 秒还没连好");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // Removed from the configuration meanwhile: the call ends then, not at
  // its time-out.
  auto removed = std::async(std::launch::async, [] { return sx::mcp_call("mute", "echo", Json{{"message", "x"}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  apply(scripted("s", ", \"args\": [\"" + (sx::test::mcp_dir() / "scripted_server.mjs").string() +
                          "\", \"slow-init\"]"));
  ASSERT_EQ(removed.wait_for(std::chrono::seconds(8)), std::future_status::ready) << "the call waits for a removed server";
  auto gone = removed.get();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "MCP 服务已停止");
}

// The page's stop of a tool call (cancel_call with the call's id) ends the
// call at once instead of when the server answers: it fails as cancelled,
// the server is told that the user cancelled it, and its late answer is
// dropped, the connection still serving the next call.
TEST_F(McpCall, TheStopEndsARunningCallAndTheServerHearsOfIt) {
  apply(scripted_in("s", "slow", ", \"autoApprove\": true"));
  auto s = sx::mcp_find_server("s");
  ASSERT_TRUE(sx::test::wait_state(*s, "ready"));
  sx::test::TestApp t;
  sx::Runtime rt(16, 2, 2);
  sx::App app{t.state, rt, t.events, t.ui, t.dialogs, t.opener, t.windows};
  sx::CommandTable table;
  sx::register_mcp_commands(table);
  auto prom = std::make_shared<std::promise<sx::CmdResult>>();
  auto running = prom->get_future();
  ASSERT_TRUE(sx::command_dispatcher(
      app, table,
      {"mcp_call", {{"server", "s"}, {"tool", "slow"}, {"args", {{"ms", 30000}}}, {"callId", "mcp-1"}}, {},
       [prom](sx::CmdResult r) { prom->set_value(std::move(r)); }}));
  // Once the request is out.
  auto conn = s->connection();
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lk(conn->pending->mu);
      if (!conn->pending->waiters.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sx::cancel_call("mcp-1"));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(15)), std::future_status::ready)
      << "the stopped call waits for the server's answer";
  auto r = running.get();
  ASSERT_FALSE(r) << r->dump();
  EXPECT_EQ(r.error(), "已取消");
  auto seen = sx::mcp_call("s", "seen", Json::object());
  ASSERT_TRUE(seen) << seen.error();
  auto told = Json::parse((*seen)["text"].get<std::string>());
  ASSERT_EQ(told.size(), 1u) << told.dump();
  EXPECT_EQ(told[0]["reason"], "user cancelled");
  EXPECT_TRUE(told[0]["requestId"].is_number()) << told.dump();
  EXPECT_EQ(s->state(), "ready");
  rt.shutdown();
}

// A call keeps its server's time-out from its start, whatever connecting
// happens inside it, and a text that names a wait names the one the caller
// had: the connect a call starts runs on within its own bound while the
// call gives up at the call's; a call that came while the first connect was
// under way is told how that connect ended, not held through a second one.
TEST_F(McpCall, ConnectingInsideACallKeepsTheCallsBound) {
  sx::mcp_timings().initialize = std::chrono::milliseconds(300);
  apply(scripted_in("mute", "mute-init", ", \"timeout\": 10"));
  auto mute = sx::mcp_find_server("mute");
  ASSERT_TRUE(sx::test::wait_state(*mute, "error"));
  // A handshake longer than the call's 10 s.
  sx::mcp_timings().initialize = std::chrono::seconds(40);
  auto call = sx::test::in_background([] { return sx::mcp_call("mute", "echo", Json{{"message", "x"}}); });
  ASSERT_TRUE(sx::test::ends_within(call, std::chrono::seconds(35))) << "the call waits for the handshake's bound";
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MCP 服务「mute」没有连上：正在连接，等了 10 秒还没连好");
  EXPECT_EQ(launches(*mute), 2u);

  sx::mcp_timings().initialize = std::chrono::milliseconds(1500);
  apply(scripted_in("first", "mute-init"));
  auto first = sx::mcp_find_server("first");
  r = sx::mcp_call("first", "echo", Json{{"message", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MCP 服务「first」没有连上：握手失败：等了 1 秒还没有结果，已放弃");
  EXPECT_EQ(launches(*first), 1u) << "the call waited through a second handshake";
}

}  // namespace
