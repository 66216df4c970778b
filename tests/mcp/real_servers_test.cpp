// The client against the reference MCP servers from npm.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "mcp/call.hpp"
#include "mcp/mcp_fixture.hpp"
#include "util/process.hpp"

namespace {

using Json = nlohmann::json;

struct McpReal : ::testing::Test {
  sx::test::TempDir home;
  sx::test::ScopedEnv xdg{"XDG_DATA_HOME", home.path().string()};
  sx::test::RegistryGuard guard;

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(sx::test::peers_dir() / "server-everything"))
        << "the test set-up installs tests/mcp/peers (scripts/deps)";
  }
  void apply(const Json& servers) {
    auto r = sx::mcp_apply_config(Json{{"mcpServers", servers}}.dump());
    ASSERT_TRUE(r) << r.error();
  }
  static Json node_server(const std::vector<std::string>& args) { return {{"command", "node"}, {"args", args}}; }
  std::shared_ptr<sx::McpServer> ready(const std::string& name) {
    auto s = sx::mcp_find_server(name);
    EXPECT_TRUE(s && sx::test::wait_state(*s, "ready", std::chrono::seconds(60)))
        << name << ": " << (s ? s->status.error : "missing");
    return s;
  }
  static void expect_connected_line(sx::McpServer& s) {
    std::lock_guard lk(s.status_mu);
    EXPECT_TRUE(sx::test::log_has(s, "[Sarvenix] 已连接，" + std::to_string(s.status.tools.size()) + " 个工具"));
    EXPECT_GT(s.status.tools.size(), 3u);
    EXPECT_TRUE(s.status.server_info.starts_with("mcp-servers/everything")) << s.status.server_info;
  }
};

std::string everything_js() { return (sx::test::peers_dir() / "server-everything" / "dist" / "index.js").string(); }

TEST_F(McpReal, EverythingOverStdioEchoPictureAndRestartAfterAKill) {
  apply({{"ev", node_server({everything_js(), "stdio"})}});
  auto s = ready("ev");
  ASSERT_TRUE(s);
  expect_connected_line(*s);
  auto r = sx::mcp_call("ev", "echo", {{"message", "你好 MCP"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["text"], "Echo: 你好 MCP");
  r = sx::mcp_call("ev", "get-tiny-image", Json::object());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["images"].size(), 1u);
  EXPECT_TRUE((*r)["images"][0].get<std::string>().starts_with("data:image/png;base64,iVBOR"));

  s->connection()->stdio->child->kill();
  ASSERT_TRUE(sx::test::wait_state(*s, "error"));
  EXPECT_EQ(s->status.error, "程序已退出");
  r = sx::mcp_call("ev", "echo", {{"message", "again"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["text"], "Echo: again");
}

TEST_F(McpReal, FilesystemReadsAFile) {
  sx::test::TempDir docs;
  std::ofstream(docs / "note.txt") << "第一行\nsecond line\n";
  auto fs_js = (sx::test::peers_dir() / "server-filesystem" / "dist" / "index.js").string();
  apply({{"files", node_server({fs_js, docs.path().string()})}});
  auto s = ready("files");
  ASSERT_TRUE(s);
  auto r = sx::mcp_call("files", "read_text_file", {{"path", (docs / "note.txt").string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["text"], "第一行\nsecond line\n");
  EXPECT_EQ((*r)["is_error"], false);
}

// server-everything as a network server on a loopback port of its own. The
// port is taken below the kernel's ephemeral range, where the suites' other
// loopback servers (bound to port 0) never land; should something else still
// take it before the server listens, the server ends and another port is
// tried, so the test never talks to a stranger on that port.
struct NetworkEverything {
  int port = 0;
  std::string transport;
  std::shared_ptr<sx::Child> child;
  explicit NetworkEverything(const std::string& kind) : transport(kind) {
    for (int attempt = 0; attempt < 3 && !child; ++attempt) start_on(sx::test::free_port_run(1));
  }
  ~NetworkEverything() {
    if (child) child->kill_and_wait();
  }
  // Listens on `p`; false when the server could not (and has ended).
  bool start_on(int p) {
    port = p;
    sx::ProcessSpec how;
    how.program = "node";
    how.args = {"--import", (sx::test::mcp_dir() / "loopback_only.mjs").string(), everything_js(), transport};
    how.env_set = {{"PORT", std::to_string(port)}};
    auto c = sx::Child::spawn(how, nullptr, nullptr);
    EXPECT_TRUE(c.has_value());
    if (!c) return false;
    for (int i = 0; i < 3000 && !(*c)->exited() && !sx::test::port_open(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A server that could not listen ends at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if ((*c)->exited()) {
      (*c)->kill_and_wait();
      return false;
    }
    child = *c;
    return true;
  }
  void kill() {
    if (child) child->kill_and_wait();
    child.reset();
  }
  // Killed and started again on the same port, as a person restarts it.
  bool restart() {
    kill();
    return start_on(port);
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST_F(McpReal, EverythingOverSseAndStreamableHttp) {
  NetworkEverything sse("sse"), http("streamableHttp");
  ASSERT_TRUE(sx::test::port_open(sse.port) && sx::test::port_open(http.port));
  apply({{"sse", {{"url", sse.url("/sse")}}}, {"http", {{"url", http.url("/mcp")}}}});
  for (const char* name : {"sse", "http"}) [&] {
    SCOPED_TRACE("name = " + ::testing::PrintToString(name));
    auto s = ready(name);
    ASSERT_TRUE(s);
    expect_connected_line(*s);
    auto r = sx::mcp_call(name, "echo", {{"message", std::string("over ") + name}});
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_EQ((*r)["text"], std::string("Echo: over ") + name);
  }();
  auto st = sx::mcp_status_snapshot();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].kind, "http");
  EXPECT_EQ(st[1].kind, "sse");
}

// The reference server over streamable HTTP restarted on its port no longer
// knows the client's session: the call that finds so connects again and is
// sent once more. A server killed while a call runs fails that call and
// shows the failure, and the next call connects to it again.
TEST_F(McpReal, AStreamableHttpServerRestartedOnItsPortIsUsedAgain) {
  NetworkEverything http("streamableHttp");
  ASSERT_TRUE(http.child);
  apply({{"http", {{"url", http.url("/mcp")}}}});
  auto s = ready("http");
  ASSERT_TRUE(s);
  auto r = sx::mcp_call("http", "echo", {{"message", "before"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(http.restart()) << "port " << http.port << " was taken meanwhile";
  r = sx::mcp_call("http", "echo", {{"message", "after a restart"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["text"], "Echo: after a restart");
  EXPECT_EQ(s->state(), "ready");

  auto call = sx::test::in_background(
      [] { return sx::mcp_call("http", "trigger-long-running-operation", {{"duration", 30}, {"steps", 3}}); });
  // Once the call is out.
  for (int i = 0; i < 1000; ++i) {
    auto c = s->connection();
    {
      std::lock_guard lk(c->pending->mu);
      if (!c->pending->waiters.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  http.kill();
  ASSERT_TRUE(sx::test::ends_within(call, std::chrono::seconds(20))) << "the call outlives its server";
  auto failed = call.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(s->state(), "error");
  {
    std::lock_guard lk(s->status_mu);
    EXPECT_EQ(s->status.error, failed.error());
  }
  ASSERT_TRUE(http.restart()) << "port " << http.port << " was taken meanwhile";
  r = sx::mcp_call("http", "echo", {{"message", "once more"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["text"], "Echo: once more");
  EXPECT_EQ(s->state(), "ready");
}

}  // namespace
