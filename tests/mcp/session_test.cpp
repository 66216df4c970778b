#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "mcp/call.hpp"
#include "mcp/mcp_fixture.hpp"
#include "mcp/stdio.hpp"
#include "support/helper_copy.hpp"
#include "support/proc_scan.hpp"
#include "util/text.hpp"

namespace {

using Json = nlohmann::json;
using sx::McpPending;
using sx::McpReply;

std::future<McpReply> waiter(McpPending& p, std::uint64_t id) {
  std::lock_guard lk(p.mu);
  return p.waiters[id].get_future();
}

// In a batch every element counts, objects or not: the count of tools left
// out goes to the message that listed them.
TEST(McpParse, BatchMarksToolsLeftOutInTheirOwnMessage) {
  Json tools = Json::array();
  for (int i = 0; i < 130; ++i) tools.push_back({{"name", "t" + std::to_string(i)}});
  Json listing = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"tools", tools}}}};
  Json out = sx::mcp_parse_message("[1, [{\"result\": 2}], \"x\", " + listing.dump() + "]");
  ASSERT_TRUE(out.is_array());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], Json::parse(R"([{"result": 2}])"));
  EXPECT_EQ(out[2], "x");
  EXPECT_EQ(out[3]["result"]["tools"].size(), sx::kMcpMaxTools);
  EXPECT_EQ(out[3]["result"][sx::kMcpToolsLeftOutKey], 2);
}

// Only elements that name a tool take one of the kept places: one refused
// for its name (too long, empty, not a string, missing) or not an object at
// all is dropped, wherever it stands, and is not counted as left out.
TEST(McpParse, RefusedToolsTakeNoPlace) {
  const std::string long_name = '"' + std::string(sx::kMcpToolNameBytes + 1, 'n') + '"';
  struct Case {
    const char* what;
    std::string refused;  // put among the first tools, and again past the bound
    bool long_name;       // refused for its name's length, which the log tells
  } cases[] = {
      {"a name over 1 KB", R"({"description": "long", "name": )" + long_name + "}", true},
      {"a long name after a good one", R"({"name": "a", "inputSchema": {"name": "b"}, "name": )" + long_name + "}", true},
      {"a good name after a long one", R"({"name": )" + long_name + R"(, "name": ""})", false},
      {"an empty name", R"({"name": ""})", false},
      {"a name that is no string", R"({"name": {"name": "a"}})", false},
      {"no name", R"({"description": "nameless", "x": [{"name": "a"}]})", false},
      {"not an object", R"([{"name": "a"}])", false},
      {"a bare string", R"("a")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 5 refused among the first 128, 152 good ones, 5 refused at the end.
    std::string tools;
    for (int i = 0; i < 152; ++i) {
      if (i % 20 == 3 && i < 100) tools += c.refused + ",";
      tools += R"({"name": "t)" + std::to_string(i) + R"("},)";
    }
    for (int i = 0; i < 5; ++i) tools += c.refused + (i < 4 ? "," : "");
    const std::string listing = R"({"jsonrpc": "2.0", "id": 1, "result": {"tools": [)" + tools + "]}}";
    for (bool batch : {false, true}) [&] {
      SCOPED_TRACE("batch = " + ::testing::PrintToString(batch));
      Json out = sx::mcp_parse_message(batch ? "[" + listing + "]" : listing);
      Json& m = batch ? out[0] : out;
      const Json& kept = m["result"]["tools"];
      ASSERT_EQ(kept.size(), sx::kMcpMaxTools);
      for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i]["name"], "t" + std::to_string(i));
      EXPECT_EQ(m["result"][sx::kMcpToolsLeftOutKey], 152 - sx::kMcpMaxTools);
      EXPECT_EQ(m["result"].value(sx::kMcpToolsLongNamesKey, 0), c.long_name ? 10 : 0);
    }();
  }
}

TEST(McpRoute, AnswersCompleteTheirWaiter) {
  McpPending p;
  auto w7 = waiter(p, 7), w8 = waiter(p, 8), w9 = waiter(p, 9), w10 = waiter(p, 10), w11 = waiter(p, 11);
  EXPECT_FALSE(sx::mcp_route_message(Json::parse(R"({"id": "7", "result": {"a": 1}})"), p));
  EXPECT_EQ(w7.get().value(), Json::parse(R"({"a": 1})"));
  // null and -1 are no ids; they are dropped.
  sx::mcp_route_message(Json::parse(R"({"id": null, "result": 1})"), p);
  sx::mcp_route_message(Json::parse(R"({"id": -1, "result": 1})"), p);
  EXPECT_EQ(p.waiters.size(), 4u);
  sx::mcp_route_message(Json::parse(R"({"id": 8, "result": 1, "error": null})"), p);
  EXPECT_EQ(w8.get().error(), "null");
  sx::mcp_route_message(Json::parse(R"({"id": 9, "error": {"code": -32602}})"), p);
  EXPECT_EQ(w9.get().error(), R"({"code":-32602})");
  sx::mcp_route_message(Json::parse(R"({"id": "+10"})"), p);
  EXPECT_TRUE(w10.get().value().is_null());
  sx::mcp_route_message(Json::parse(R"({"id": 11, "error": {"code": 1, "message": "bad"}})"), p);
  EXPECT_EQ(w11.get().error(), "bad");
  // An answer nobody waits for is dropped.
  EXPECT_FALSE(sx::mcp_route_message(Json::parse(R"({"id": 11, "result": 1})"), p));
}

TEST(McpRoute, ServerRequestsAndBatches) {
  McpPending p;
  auto r = sx::mcp_route_message(Json::parse(R"({"jsonrpc": "2.0", "id": "abc", "method": "ping"})"), p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"id":"abc","jsonrpc":"2.0","result":{}})");
  r = sx::mcp_route_message(Json::parse(R"({"id": 3, "method": "sampling/createMessage"})"), p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"error":{"code":-32601,"message":"Sarvenix 不支持这个请求"},"id":3,"jsonrpc":"2.0"})");
  EXPECT_FALSE(sx::mcp_route_message(Json::parse(R"({"method": "notifications/message"})"), p));
  r = sx::mcp_route_message(Json::parse(R"([{"id": 1, "method": "ping"}, {"id": 2, "method": "roots/list"}])"), p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"([{"id":1,"jsonrpc":"2.0","result":{}},{"id":2,"jsonrpc":"2.0","result":{"roots":[]}}])");
  auto w = waiter(p, 5);
  EXPECT_FALSE(sx::mcp_route_message(Json::parse(R"([{"id": 5, "result": 1}])"), p));
  EXPECT_EQ(w.get().value(), 1);
  EXPECT_FALSE(sx::mcp_route_message(Json::parse("3"), p));
}

std::shared_ptr<sx::McpServer> connected(const sx::McpServerConfig& c) {
  auto s = std::make_shared<sx::McpServer>(c);
  sx::mcp_run_server(s);
  return s;
}

struct McpStdio : ::testing::Test {
  sx::test::RegistryGuard guard;
};

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using sx::test::ends_within;
using sx::test::error_of;
using sx::test::in_background;

// The handshake's bound is what a person would wait for a server that
// never answers, and it holds: 120 s unless a test shrinks it. A silent
// server is given the whole bound, not less, and then given up on.
TEST_F(McpStdio, ASilentHandshakeEndsAtItsBound) {
  EXPECT_EQ(sx::McpTimings{}.initialize, 120s);
  auto saved = sx::mcp_timings();
  struct Case {
    std::chrono::milliseconds bound;
    const char* error;
  } cases[] = {
      {300ms, "握手失败：等了 0 秒还没有结果，已放弃"},
      {2500ms, "握手失败：等了 2 秒还没有结果，已放弃"},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE("case " + std::to_string(&c - std::data(cases)));
    sx::mcp_timings().initialize = c.bound;
    auto s = std::make_shared<sx::McpServer>(sx::test::scripted("s", "mute-init"));
    auto t0 = Clock::now();
    auto run = in_background([s] {
      sx::mcp_run_server(s);
      return true;
    });
    bool ended = ends_within(run, 30s);
    auto took = Clock::now() - t0;
    sx::mcp_timings() = saved;
    ASSERT_TRUE(ended) << "the handshake is still waiting";
    EXPECT_GE(took, c.bound);
    EXPECT_LT(took, c.bound + 10s);
    EXPECT_EQ(s->state(), "error");
    EXPECT_EQ(s->status.error, c.error);
    s->drop_connection();
  }();
}

// The scripted server "deaf" connected, once it has stopped reading its
// input, into `s`.
void connect_deaf(std::shared_ptr<sx::McpServer>& s) {
  std::string script = (sx::test::mcp_dir() / "scripted_server.mjs").string();
  ASSERT_TRUE(sx::mcp_apply_config("{\"mcpServers\": {\"deaf\": {\"command\": \"node\", \"args\": [\"" + script +
                                   "\", \"deaf\"]}}}"));
  s = sx::mcp_find_server("deaf");
  ASSERT_TRUE(sx::test::wait_state(*s, "ready"));
  std::this_thread::sleep_for(200ms);  // it stops reading a moment after its tool list
}

// A call more than a pipe holds.
const Json kBigCall = {{"name", "echo"}, {"arguments", {{"message", std::string(300000, 'x')}}}};

// A server that answered the handshake and then stopped reading its input:
// a call fails within its time-out, a second sender waits only until its
// own deadline, and neither a restart nor the exit waits for a write left
// hanging.
TEST_F(McpStdio, AServerThatStopsReadingHoldsNothingUp) {
  std::shared_ptr<sx::McpServer> s;
  ASSERT_NO_FATAL_FAILURE(connect_deaf(s));
  auto conn = s->connection();
  const Json& big = kBigCall;
  auto call = [s, big](std::shared_ptr<sx::McpConnection> c, std::chrono::milliseconds limit) {
    return in_background([s, big, c, limit] { return sx::mcp_request(*c, s.get(), "tools/call", big, limit); });
  };

  auto t0 = Clock::now();
  // The writes below would hang for a minute, far from the bounds here.
  auto first = call(conn, 500ms);
  ASSERT_TRUE(ends_within(first, 40s)) << "the call is still writing";
  EXPECT_EQ(error_of(first.get()), "等了 0 秒还没有结果，已放弃");
  EXPECT_LT(Clock::now() - t0, 40s);

  auto stuck = call(conn, 60s);  // holds the input, writing
  std::this_thread::sleep_for(200ms);
  auto second = call(conn, 300ms);
  ASSERT_TRUE(ends_within(second, 5s)) << "the second sender waits for the first";
  EXPECT_EQ(error_of(second.get()), "等了 0 秒还没有结果，已放弃");

  t0 = Clock::now();
  auto restart = in_background([] { return sx::mcp_restart("deaf"); });
  ASSERT_TRUE(ends_within(restart, 40s)) << "the restart waits for the writer";
  EXPECT_LT(Clock::now() - t0, 40s);
  auto rs = restart.get();
  ASSERT_TRUE(rs.has_value()) << rs.error();
  EXPECT_EQ(s->state(), "ready");
  // The call the restart cut off ends with it, saying why.
  ASSERT_TRUE(ends_within(stuck, 3s));
  EXPECT_EQ(error_of(stuck.get()), "MCP 服务已停止");

  std::this_thread::sleep_for(200ms);
  auto at_exit = call(s->connection(), 60s);
  std::this_thread::sleep_for(200ms);
  t0 = Clock::now();
  auto closed = in_background([] {
    sx::mcp_close_all();
    return true;
  });
  ASSERT_TRUE(ends_within(closed, 40s)) << "the exit waits for the writer";
  EXPECT_LT(Clock::now() - t0, 40s);
  ASSERT_TRUE(ends_within(at_exit, 3s));
  EXPECT_EQ(error_of(at_exit.get()), "MCP 服务已停止");
}

// The caller's stop ends a request at once also while it cannot be written
// to a server that stopped reading: the one writing, and the one waiting
// for the input behind it. Their deadlines lie far beyond the bounds here.
TEST_F(McpStdio, AStopEndsARequestStuckWritingToAServerThatStopsReading) {
  std::shared_ptr<sx::McpServer> s;
  ASSERT_NO_FATAL_FAILURE(connect_deaf(s));
  auto conn = s->connection();
  const Json& big = kBigCall;
  auto call = [s, big, conn](std::stop_token stop) {
    return in_background([s, big, conn, stop] {
      return sx::mcp_request(*conn, s.get(), "tools/call", big, sx::McpWait{Clock::now() + 90s, 90s, stop});
    });
  };
  std::stop_source writing, behind;
  auto first = call(writing.get_token());
  std::this_thread::sleep_for(200ms);
  auto second = call(behind.get_token());
  std::this_thread::sleep_for(200ms);
  behind.request_stop();
  ASSERT_TRUE(ends_within(second, 30s)) << "the stopped request still waits for the input";
  EXPECT_EQ(error_of(second.get()), "已取消");
  writing.request_stop();
  ASSERT_TRUE(ends_within(first, 30s)) << "the stopped request is still writing";
  EXPECT_EQ(error_of(first.get()), "已取消");
}

// A server that sends requests and stops reading the answers: the reader
// left writing them holds up neither a restart nor the exit.
TEST_F(McpStdio, RepliesToAServerThatStopsReadingHoldNothingUp) {
  std::string script = (sx::test::mcp_dir() / "scripted_server.mjs").string();
  ASSERT_TRUE(sx::mcp_apply_config("{\"mcpServers\": {\"p\": {\"command\": \"node\", \"args\": [\"" + script +
                                   "\", \"deaf-pings\"]}}}"));
  auto s = sx::mcp_find_server("p");
  ASSERT_TRUE(sx::test::wait_state(*s, "ready"));
  std::this_thread::sleep_for(500ms);  // its pings arrive; the answers fill its input
  auto t0 = Clock::now();
  auto restart = in_background([] { return sx::mcp_restart("p"); });
  ASSERT_TRUE(ends_within(restart, 40s)) << "the restart waits for the reply being written";
  EXPECT_LT(Clock::now() - t0, 40s);
  std::this_thread::sleep_for(500ms);
  t0 = Clock::now();
  auto closed = in_background([] {
    sx::mcp_close_all();
    return true;
  });
  ASSERT_TRUE(ends_within(closed, 40s)) << "the exit waits for the reply being written";
  EXPECT_LT(Clock::now() - t0, 40s);
}

// A line cut short by its deadline is ended before the next one, so a
// server that reads again understands the next message.
TEST_F(McpStdio, ALineCutByItsDeadlineCostsOnlyThatMessage) {
  auto s = connected(sx::test::scripted("s", "nap"));
  ASSERT_EQ(s->state(), "ready") << s->status.error;
  auto conn = s->connection();
  // It reads nothing for 20 s: far from the bound below.
  auto nap = in_background([s, conn] {
    return sx::mcp_request(*conn, s.get(), "tools/call", {{"name", "nap"}, {"arguments", {{"ms", 20000}}}}, 60s);
  });
  std::this_thread::sleep_for(200ms);
  auto t0 = Clock::now();
  auto cut = sx::mcp_request(*conn, s.get(), "tools/call",
                             {{"name", "echo"}, {"arguments", {{"message", std::string(300000, 'x')}}}}, 300ms);
  EXPECT_EQ(error_of(cut), "等了 0 秒还没有结果，已放弃");
  EXPECT_LT(Clock::now() - t0, 10s);
  ASSERT_TRUE(ends_within(nap, 60s));
  EXPECT_TRUE(nap.get().has_value());
  auto r = sx::mcp_request(*conn, s.get(), "tools/call", {{"name", "echo"}, {"arguments", {{"message", "again"}}}}, 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["content"][0]["text"], "again");
  s->drop_connection();
}

// A server that describes itself at length: what is kept (and sent to the
// page with every status) is bounded like a log line, cut between
// characters.
TEST_F(McpStdio, AHugeServerInfoIsCut) {
  auto s = connected(sx::test::scripted("s", "huge-info"));
  ASSERT_EQ(s->state(), "ready") << s->status.error;
  std::string info;
  {
    std::lock_guard lk(s->status_mu);
    info = s->status.server_info;
  }
  EXPECT_LE(info.size(), 2000u);
  EXPECT_TRUE(sx::is_valid_utf8(info));
  std::string names;
  for (int i = 0; i < 666; ++i) names += "名";  // 1998 bytes: the 667th would pass 2000
  EXPECT_TRUE(info.starts_with(names)) << info.substr(0, 40);
  EXPECT_LT(sx::mcp_status_json(s->status).dump().size(), 10000u);
  s->drop_connection();
}

TEST_F(McpStdio, HandshakeIdsInfoAndTools) {
  auto s = connected(sx::test::scripted("s", "plain"));
  ASSERT_EQ(s->state(), "ready") << s->status.error;
  EXPECT_EQ(s->status.server_info, "scripted 1.0");
  ASSERT_EQ(s->status.tools.size(), 1u);
  EXPECT_EQ(s->status.tools[0].name, "echo");
  EXPECT_EQ(s->connection()->next_id.load(), 3u);
  EXPECT_TRUE(sx::test::log_has(*s, "[Sarvenix] 已连接，1 个工具"));
  auto name_only = connected(sx::test::scripted("d", "info-name-only"));
  EXPECT_EQ(name_only->status.server_info, "demo");
  name_only->drop_connection();
  s->drop_connection();
}

TEST_F(McpStdio, ClosingReleasesEveryRequestInFlight) {
  auto s = connected(sx::test::scripted("s", "slow"));
  ASSERT_EQ(s->state(), "ready");
  auto conn = s->connection();
  std::vector<std::future<McpReply>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return sx::mcp_request(*conn, s.get(), "tools/call", {{"name", "slow"}, {"arguments", {{"ms", 60000}}}},
                             std::chrono::seconds(60));
    }));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(conn->pending->mu);
      if (conn->pending->waiters.size() == 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s->drop_connection();
  for (auto& c : calls) EXPECT_EQ(c.get().error(), "MCP 服务已停止");
}

TEST_F(McpStdio, ALateAnswerIsDroppedAndTheServerToldOfTheCancel) {
  auto s = connected(sx::test::scripted("s", "slow"));
  ASSERT_EQ(s->state(), "ready");
  auto conn = s->connection();
  auto r = sx::mcp_request(*conn, s.get(), "tools/call", {{"name", "slow"}, {"arguments", {{"ms", 300}}}},
                           std::chrono::milliseconds(50));
  EXPECT_EQ(r.error(), "等了 0 秒还没有结果，已放弃");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the late answer arrives and is dropped
  auto seen = sx::mcp_request(*conn, s.get(), "tools/call", {{"name", "seen"}, {"arguments", Json::object()}},
                              std::chrono::seconds(10));
  ASSERT_TRUE(seen) << seen.error();
  auto list = Json::parse((*seen)["content"][0]["text"].get<std::string>());
  EXPECT_EQ(list, Json::parse(R"([{"reason": "timeout", "requestId": 3}])"));
  s->drop_connection();
}

TEST_F(McpStdio, ExitDuringTheHandshake) {
  auto s = connected(sx::test::scripted("s", "exit-in-handshake"));
  EXPECT_EQ(s->state(), "error");
  EXPECT_EQ(s->status.error, "握手失败：MCP 服务程序退出了，看看服务日志里的报错");
  EXPECT_TRUE(sx::test::log_has(*s, "[Sarvenix] 握手失败：MCP 服务程序退出了，看看服务日志里的报错"));
}

TEST_F(McpStdio, TwentyPagesOfToolsAtMost) {
  auto s = connected(sx::test::scripted("s", "pages"));
  ASSERT_EQ(s->state(), "ready") << s->status.error;
  auto& tools = s->status.tools;
  ASSERT_EQ(tools.size(), 21u);  // t0..t19 and "bare"; the nameless one is left out
  EXPECT_EQ(tools[0].name, "t0");
  EXPECT_EQ(tools[1].name, "bare");
  EXPECT_EQ(tools[1].input_schema, Json::parse(R"({"type": "object", "properties": {}})"));
  EXPECT_EQ(tools.back().name, "t19");
  s->drop_connection();
}

TEST_F(McpStdio, LogKeepsNoiseAndCutsLongLines) {
  auto s = connected(sx::test::scripted("s", "noisy"));
  ASSERT_EQ(s->state(), "ready") << s->status.error;
  // The log line before the answer does not disturb the answer.
  EXPECT_TRUE(sx::test::log_has(*s, "not json: about to answer"));
  auto r = sx::mcp_request(*s->connection(), s.get(), "tools/call",
                           {{"name", "echo"}, {"arguments", {{"message", "hi"}}}}, std::chrono::seconds(10));
  ASSERT_TRUE(r) << r.error();
  for (int i = 0; i < 500 && !sx::test::log_has(*s, "line 249"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto log = sx::test::log_of(*s);
  EXPECT_EQ(log.size(), 200u);
  for (auto& l : log) EXPECT_LE(l.size(), 2000u);
  sx::McpLog ring;
  auto handle = std::make_shared<sx::McpLog>();
  sx::mcp_push_log(handle, std::string(1999, 'a') + "中");
  EXPECT_EQ(sx::mcp_log_tail(handle, 1)[0], std::string(1999, 'a'));
  s->drop_connection();
}

// Lines of a server's output pushed a read at a time keep their order
// among the program's own lines, and the log shows the same newest 200
// whether they were pushed one by one or as floods: noise of standard
// output trimmed (blank lines dropped), standard error as written, each
// cut between characters.
TEST(McpLogLines, FloodsKeepOrderAndTheNewestLines) {
  auto batched = std::make_shared<sx::McpLog>();
  std::vector<std::string> want;
  auto push_one = [&](std::string line) {
    sx::mcp_push_log(batched, line);
    want.push_back(sx::utf8_prefix(line, 2000));
  };
  auto push_many = [&](const std::vector<std::string>& lines, bool trim) {
    std::vector<std::string_view> views(lines.begin(), lines.end());
    sx::mcp_push_log_lines(batched, views, trim);
    for (auto& l : lines) {
      std::string shown = trim ? sx::trim_unicode(l) : l;
      if (!trim || !shown.empty()) want.push_back(sx::utf8_prefix(shown, 2000));
    }
  };
  auto numbered = [](const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };
  push_one("[Sarvenix] 启动：x");
  push_many(numbered("err ", 150), false);
  push_many({"  out 1 \t", "\u3000", " out 2"}, true);
  push_many(numbered("err again ", 120), false);
  push_one("[Sarvenix] 已连接，1 个工具");
  push_many(numbered("flood ", 450), true);
  push_many({std::string(1999, 'a') + "中" + std::string(3000, 'b'), "tail"}, false);
  auto tail = [&] { return std::vector<std::string>(want.end() - std::min<std::size_t>(want.size(), 200), want.end()); };
  EXPECT_EQ(sx::mcp_log_tail(batched, 200), tail());
  push_one("[Sarvenix] 程序已退出");
  push_many({"a"}, true);
  EXPECT_EQ(sx::mcp_log_tail(batched, 200), tail());
  EXPECT_EQ(sx::mcp_log_tail(batched, 3), (std::vector<std::string>{"tail", "[Sarvenix] 程序已退出", "a"}));
}

TEST_F(McpStdio, AChangeNoticeRefreshesTheTools) {
  auto s = connected(sx::test::scripted("s", "list-changed"));
  ASSERT_EQ(s->state(), "ready");
  auto r = sx::mcp_request(*s->connection(), s.get(), "tools/call", {{"name", "grow"}, {"arguments", Json::object()}},
                           std::chrono::seconds(10));
  ASSERT_TRUE(r) << r.error();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(s->status_mu);
      if (s->status.tools.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lk(s->status_mu);
  ASSERT_EQ(s->status.tools.size(), 2u);
  EXPECT_EQ(s->status.tools[1].name, "grown");
  s->drop_connection();
}

// A notice that comes while a listing is in flight is not lost: once that
// listing (which may predate the change) is in, the tools are listed again.
TEST_F(McpStdio, ANoticeDuringAListingListsAgainAfterIt) {
  auto s = connected(sx::test::scripted("s", "held-lists"));
  ASSERT_EQ(s->state(), "ready") << s->status.error;
  auto conn = s->connection();
  auto call = [&](const char* tool) {
    auto r = sx::mcp_request(*conn, s.get(), "tools/call", {{"name", tool}, {"arguments", Json::object()}}, 10s);
    EXPECT_TRUE(r) << tool << ": " << r.error();
    return r ? (*r)["content"][0]["text"].get<std::string>() : std::string();
  };
  auto tool_names = [&] {
    std::lock_guard lk(s->status_mu);
    std::vector<std::string> names;
    for (auto& t : s->status.tools) names.push_back(t.name);
    return names;
  };
  call("grow");
  // The listing the notice started waits at the server…
  bool waiting = false;
  for (int i = 0; i < 1000 && !(waiting = call("held") == "1"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(waiting) << "the notice started no listing";
  // …when the tools change again.
  call("grow");
  EXPECT_EQ(call("release"), "released");
  const std::vector<std::string> now = {"echo", "grown", "grown2"};
  for (int i = 0; i < 1000 && tool_names() != now; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tool_names(), now);
  s->drop_connection();
}

// A server's output is bounded as the network transports bound theirs: a
// message past 64 MB ends the connection with the same words (the call
// waiting for it learns why, the server is marked, its program ended).
TEST_F(McpStdio, OutputPastTheBoundEndsTheConnection) {
  auto s = connected(sx::test::scripted("s", "plain"));
  ASSERT_EQ(s->state(), "ready") << s->status.error;
  auto conn = s->connection();
  auto flood = in_background([s, conn] {
    return sx::mcp_request(*conn, s.get(), "tools/call",
                           {{"name", "flood"}, {"arguments", {{"stream", "out"}, {"mb", 80}}}}, 600s);
  });
  ASSERT_TRUE(ends_within(flood, 60s)) << "the call still waits behind a message that never ends";
  const std::string why = "服务发来的消息超过 64 MB，已断开";
  EXPECT_EQ(error_of(flood.get()), why);
  ASSERT_TRUE(sx::test::wait_state(*s, "error"));
  {
    std::lock_guard lk(s->status_mu);
    EXPECT_EQ(s->status.error, why);
  }
  EXPECT_TRUE(sx::test::log_has(*s, "[Sarvenix] " + why));
  // The program is ended: its output ends.
  for (int i = 0; i < 1000 && !sx::test::log_has(*s, "[Sarvenix] 程序已退出"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sx::test::log_has(*s, "[Sarvenix] 程序已退出"));
}

using sx::test::resident_bytes;

// Standard error only feeds the log: however long a line grows, no more of
// it is kept than the log shows.
TEST_F(McpStdio, AnEndlessLineOnStandardErrorKeepsOnlyWhatTheLogShows) {
  auto s = connected(sx::test::scripted("s", "plain"));
  ASSERT_EQ(s->state(), "ready") << s->status.error;
  const std::size_t before = resident_bytes();
  ASSERT_GT(before, 0u);
  // 150 MiB, still without its line end when the answer comes (a pipe write
  // returns only once nearly all of it has been read).
  auto r = sx::mcp_request(*s->connection(), s.get(), "tools/call",
                           {{"name", "flood"}, {"arguments", {{"stream", "err"}, {"mb", 150}}}}, 120s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["content"][0]["text"], "flooded");
  const std::size_t after = resident_bytes();
  EXPECT_LT(after, before + (48u << 20)) << "kept " << ((after - before) >> 20) << " MiB of one line";
  // The log's reader may still be behind the answer's.
  const std::string shown(2000, 'x');
  for (int i = 0; i < 1000 && !sx::test::log_has(*s, shown); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sx::test::log_has(*s, shown));
  EXPECT_EQ(s->state(), "ready");
}

// What a server lists is bounded where it is kept, so every status the page
// reads and every turn that offers the tools stays small: a description is
// cut between characters (still more than the model is given of it), a
// schema too large is replaced, a tool whose name is too long to call by is
// left out, and so are tools past the total.
TEST_F(McpStdio, ToolListsAreBoundedWhenKeptAndSent) {
  auto s = connected(sx::test::scripted("s", "huge-tools"));
  ASSERT_EQ(s->state(), "ready") << s->status.error;
  std::vector<sx::McpTool> tools;
  {
    std::lock_guard lk(s->status_mu);
    tools = s->status.tools;
  }
  ASSERT_GE(tools.size(), 3u);
  EXPECT_EQ(tools[0].name, "wordy");
  EXPECT_LE(tools[0].description.size(), 4096u);
  EXPECT_GE(tools[0].description.size(), 4093u);
  EXPECT_TRUE(sx::is_valid_utf8(tools[0].description));
  EXPECT_EQ(tools[1].name, "fat");
  EXPECT_EQ(tools[1].description, "fat schema");
  EXPECT_EQ(tools[1].input_schema, Json::parse(R"({"type": "object", "properties": {}})"));
  EXPECT_EQ(tools[2].name, "t0");  // the long name is gone
  EXPECT_EQ(tools[2].input_schema["properties"]["p"]["description"].get<std::string>().size(), 60u << 10);
  // 40 tools of 60 KB would be 2.4 MB: the later ones are left out.
  EXPECT_LT(tools.size(), 42u);
  EXPECT_GT(tools.size(), 30u);
  EXPECT_LT(sx::mcp_status_json(s->status).dump().size(), 2200000u);
  EXPECT_TRUE(sx::test::log_has(*s, "[Sarvenix] 工具「fat」的参数说明超过 64 KB，已换成空的"));
  EXPECT_TRUE(sx::test::log_has(*s, "[Sarvenix] 跳过了名字超过 1 KB 的工具"));
  EXPECT_TRUE(sx::test::log_has(*s, "[Sarvenix] 工具说明合计超过 2 MB，只收下了前 " + std::to_string(tools.size()) +
                                         " 个工具"));
  s->drop_connection();
}

// A million small tools: no request to a model can carry more than 128
// functions, so no more of one server are kept; the rest are counted for
// the page, and the status the page polls and the program itself stay small.
TEST_F(McpStdio, AMillionToolsKeepOnlyWhatOneRequestCouldCarry) {
  const std::size_t before = resident_bytes();
  auto c = sx::test::scripted("s", "many-tools");
  c.args.push_back("1000000");
  auto s = connected(c);
  ASSERT_EQ(s->state(), "ready") << s->status.error;
  sx::McpStatus st;
  {
    std::lock_guard lk(s->status_mu);
    st = s->status;
  }
  ASSERT_EQ(st.tools.size(), 128u);
  EXPECT_EQ(st.tools.front().name, "t0");
  EXPECT_EQ(st.tools.back().name, "t127");
  EXPECT_EQ(st.tools_left_out, 1000000u - 128u);
  const std::string shown = sx::mcp_status_json(st).dump();
  EXPECT_LT(shown.size(), 16u << 10);
  EXPECT_NE(shown.find("\"tools_left_out\":999872"), std::string::npos);
  EXPECT_TRUE(sx::test::log_has(*s, "[Sarvenix] 服务列出的工具超过 128 个，只收下了前 128 个"));
  EXPECT_TRUE(sx::test::log_has(*s, "[Sarvenix] 已连接，128 个工具"));
  const std::size_t after = resident_bytes();
  EXPECT_LT(after, before + (256u << 20)) << "holds " << ((after - before) >> 20) << " MiB more";
  s->drop_connection();
}

namespace {

// A server of the scripted kinds that note how they were ended in `marker`.
std::string ended_server(const std::string& mode, const std::filesystem::path& marker) {
  Json e = {{"command", "node"},
            {"args", {(sx::test::mcp_dir() / "scripted_server.mjs").string(), mode, marker.string()}}};
  return e.dump();
}

std::string read_marker(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The pids a marker names ("start <pid>" lines).
std::vector<pid_t> marker_pids(const std::string& text) {
  std::vector<pid_t> out;
  for (std::size_t at = 0; (at = text.find("start ", at)) != std::string::npos; at += 6)
    out.push_back(static_cast<pid_t>(std::stol(text.substr(at + 6))));
  return out;
}

// Whether the server that noted `pid` in `marker` has ended. It numbers
// itself as its process space does: the last of the numbers the system
// lists for a process, one per space it is in.
bool gone(pid_t pid, const std::filesystem::path& marker) {
  for (pid_t p : sx::test::tagged(marker.string())) {
    std::ifstream in("/proc/" + std::to_string(p) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("NSpid:") && std::stol(line.substr(line.find_last_of(" \t") + 1)) == pid) return false;
  }
  return true;
}

}  // namespace

// A server is ended as a program that saves its state expects: its input is
// closed first, then it is asked to end, and only then killed; a restart
// waits for the old program before it starts the new one.
TEST_F(McpStdio, ARestartLetsTheServerEnd) {
  sx::test::TempDir dir;
  struct Case {
    const char* mode;
    std::vector<std::string> ends;  // what the old program may have noted
  } cases[] = {
      {"saves", {"eof\n"}},
      {"holds-on", {"term\n"}},
      {"stubborn", {"term-ignored\n", ""}},  // noted before the kill, or killed first
  };
  std::string servers;
  for (auto& c : cases)
    servers += std::string(servers.empty() ? "" : ",") + "\"" + c.mode + "\": " + ended_server(c.mode, dir / c.mode);
  ASSERT_TRUE(sx::mcp_apply_config("{\"mcpServers\": {" + servers + "}}"));
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.mode);
    auto s = sx::mcp_find_server(c.mode);
    ASSERT_TRUE(sx::test::wait_state(*s, "ready"));
    const std::string first = read_marker(dir / c.mode);
    ASSERT_EQ(marker_pids(first).size(), 1u) << first;
    auto r = sx::mcp_restart(c.mode);
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::string text = read_marker(dir / c.mode);
    ASSERT_TRUE(text.starts_with(first)) << text;
    std::string rest = text.substr(first.size());
    auto pids = marker_pids(text);
    ASSERT_EQ(pids.size(), 2u) << text;
    rest = rest.substr(0, rest.find("start "));
    EXPECT_NE(std::find(c.ends.begin(), c.ends.end(), rest), c.ends.end()) << c.mode << " noted: " << rest;
    EXPECT_TRUE(gone(pids[0], dir / c.mode)) << c.mode;
  }();
}

// At exit every server gets the same chance, all at once: the exit waits
// for the slowest one, not for the sum of them.
TEST_F(McpStdio, TheExitEndsEveryServerTogether) {
  sx::test::TempDir dir;
  std::vector<std::string> modes = {"saves", "holds-on", "stubborn", "stubborn", "stubborn", "stubborn"};
  std::string servers;
  for (std::size_t i = 0; i < modes.size(); ++i)
    servers += std::string(i ? "," : "") + "\"s" + std::to_string(i) + "\": " +
               ended_server(modes[i], dir / ("m" + std::to_string(i)));
  ASSERT_TRUE(sx::mcp_apply_config("{\"mcpServers\": {" + servers + "}}"));
  for (std::size_t i = 0; i < modes.size(); ++i)
    ASSERT_TRUE(sx::test::wait_state(*sx::mcp_find_server("s" + std::to_string(i)), "ready"));
  // Long waits for each, so that the slowest one and the sum of them lie
  // far apart on any machine.
  const auto saved = sx::mcp_timings();
  sx::mcp_timings().end_after_eof = 2s;
  sx::mcp_timings().end_after_term = 8s;
  const auto one = sx::mcp_timings().end_after_eof + sx::mcp_timings().end_after_term;
  auto t0 = Clock::now();
  auto closed = in_background([] {
    sx::mcp_close_all();
    return true;
  });
  const bool ended = ends_within(closed, 120s);
  sx::mcp_timings() = saved;
  ASSERT_TRUE(ended) << "the exit still waits";
  auto took = Clock::now() - t0;
  // One after another, the four that ignore both would take four times as
  // long as the slowest one.
  EXPECT_LT(took, 3 * one) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(read_marker(dir / "m0").ends_with("eof\n")) << read_marker(dir / "m0");
  EXPECT_TRUE(read_marker(dir / "m1").ends_with("term\n")) << read_marker(dir / "m1");
  for (std::size_t i = 0; i < modes.size(); ++i) {
    auto pids = marker_pids(read_marker(dir / ("m" + std::to_string(i))));
    EXPECT_EQ(pids.size(), 1u) << modes[i];
    if (pids.size() == 1) {
      EXPECT_TRUE(gone(pids[0], dir / ("m" + std::to_string(i)))) << modes[i] << " " << pids[0] << " outlived the exit";
    }
  }
}

TEST(McpLoginPath, OwnShellSystemAndHomeEntriesOnce) {
  using sx::mcp_detail::build_login_path;
  EXPECT_EQ(build_login_path({"/usr/bin:/a::/a", "noise__SXPATH__/b:/usr/bin:/c \n", "/h"}),
            "/usr/bin:/a:/b:/c:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/bin:/usr/sbin:/sbin:"
            "/h/.local/bin:/h/.cargo/bin:/h/.bun/bin:/h/.volta/bin:/h/.deno/bin:/h/bin");
  // No marker, no home: nothing from the shell and no relative entries.
  EXPECT_EQ(build_login_path({"", "/x:/y", ""}),
            "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST(McpProgram, LookupNeedsARunnableFileAndMissingOnesGetHints) {
  sx::test::TempDir d;
  auto dir = d.path().string();
  std::ofstream(d / "plain") << "x";
  std::ofstream(d / "tool") << "#!/bin/sh\n";
  ::chmod((d / "tool").c_str(), 0755);
  std::filesystem::create_directory(d / "sub");
  using sx::mcp_detail::resolve_program;
  EXPECT_EQ(resolve_program("tool", "/nonexistent:" + dir), dir + "/tool");
  EXPECT_EQ(resolve_program("plain", dir), "");  // not executable
  EXPECT_EQ(resolve_program("sub", dir), "");    // a folder
  EXPECT_EQ(resolve_program(dir + "/sub", ""), dir + "/sub");  // a path is taken as written
  EXPECT_EQ(resolve_program("./server.py", dir), "");

  using sx::mcp_detail::missing_program_text;
  EXPECT_TRUE(missing_program_text("NPX").starts_with("找不到 Node.js（npx）。请到 https://nodejs.org"));
  EXPECT_TRUE(missing_program_text("uvx").starts_with("找不到 uv（uvx）。"));
  EXPECT_TRUE(missing_program_text("Python3").starts_with("找不到 Python。"));
  EXPECT_EQ(missing_program_text("docker"), "找不到 Docker。请先安装并打开 Docker Desktop");
  EXPECT_EQ(missing_program_text("./server.py"), "找不到程序「./server.py」，请确认已经安装，或者在 command 里写完整路径");
  EXPECT_EQ(missing_program_text("/usr/bin/npx"), "找不到程序「/usr/bin/npx」，请确认已经安装，或者在 command 里写完整路径");
}

TEST(McpProgram, LaunchLineMasksSecretArguments) {
  using sx::mcp_detail::launch_line;
  EXPECT_EQ(launch_line("/bin/x", {}), "[Sarvenix] 启动：/bin/x ");
  EXPECT_EQ(launch_line("/bin/x", {"-y", "--api-key", "s3cret", "TOKEN=abc", "--password=pw", "dir"}),
            "[Sarvenix] 启动：/bin/x -y --api-key *** TOKEN=*** --password=*** dir");
  // A header handed to a bridge program carries its token in the header's
  // value; the header name says so, not the flag before it.
  EXPECT_EQ(launch_line("/bin/x", {"mcp-remote", "https://h/mcp", "--header", "Authorization: Bearer sk-1",
                                   "--header", "X-Api-Key:k2", "--header", "Accept: text/plain"}),
            "[Sarvenix] 启动：/bin/x mcp-remote https://h/mcp --header Authorization:*** --header X-Api-Key:*** "
            "--header Accept: text/plain");
}

TEST_F(McpStdio, MissingProgramAndEnvPath) {
  auto cfg = sx::test::scripted("s", "plain");
  cfg.command = "npx-that-is-not-there";
  auto s = connected(cfg);
  EXPECT_EQ(s->state(), "error");
  EXPECT_EQ(s->status.error, "找不到程序「npx-that-is-not-there」，请确认已经安装，或者在 command 里写完整路径");
  EXPECT_FALSE(s->connection());
  // A configured PATH wins over the login PATH in the child.
  sx::test::TempDir d;
  auto script = d / "srv.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"PATH=$PATH\" >&2\nexec node \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  auto node = sx::mcp_detail::resolve_program("node", sx::mcp_login_path());
  ASSERT_FALSE(node.empty());
  cfg = sx::test::scripted("p", "plain");
  cfg.command = script.string();
  cfg.env["PATH"] = std::filesystem::path(node).parent_path().string() + ":/own/bin";
  auto p = connected(cfg);
  ASSERT_EQ(p->state(), "ready") << p->status.error;
  EXPECT_TRUE(sx::test::log_has(*p, "PATH=" + cfg.env["PATH"]));
  p->drop_connection();
}

}  // namespace
