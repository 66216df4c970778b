// Tool work (MCP servers, the model's calls that wait on other programs)
// never holds up the commands the page waits on.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "mcp/mcp_fixture.hpp"
#include "support/proc_scan.hpp"
#include "support/test_app.hpp"
#include "tools/tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sx::Json;
using Clock = std::chrono::steady_clock;

using sx::test::resident_bytes;

// How long the page waits for a command's answer; none: no answer in 30 s.
std::optional<Clock::duration> answer_time(sx::App& app, const std::string& name, Json args, sx::CmdResult* out) {
  auto prom = std::make_shared<std::promise<sx::CmdResult>>();
  auto f = prom->get_future();
  const auto t0 = Clock::now();
  EXPECT_TRUE(sx::command_dispatcher(app, sx::command_table(), {name, std::move(args), {}, [prom](sx::CmdResult r) {
                                                                  prom->set_value(std::move(r));
                                                                }}));
  if (f.wait_for(30s) != std::future_status::ready) return std::nullopt;
  auto took = Clock::now() - t0;
  *out = f.get();
  return took;
}

std::string first_tool(sx::McpServer& s) {
  std::lock_guard lk(s.status_mu);
  return s.status.tools.empty() ? std::string() : s.status.tools.front().name;
}

// The program with small pools, so that work piling up on them would show
// within a test, and its MCP servers' work bound to them.
struct SmallPools {
  explicit SmallPools(unsigned tasks) : rt(tasks, 4, 4) { sx::mcp_bind_runtime(&rt); }
  ~SmallPools() {
    sx::mcp_close_all();
    sx::mcp_bind_runtime(nullptr);
  }
  sx::test::TempDir d;
  sx::test::ScopedEnv home{"HOME", (d / "home").string()};
  sx::test::ScopedEnv xdg{"XDG_DATA_HOME", (d / "xdg").string()};
  sx::test::TestApp t;
  sx::test::RegistryGuard guard;
  sx::Runtime rt;
  sx::App app{t.state, rt, t.events, t.ui, t.dialogs, t.opener, t.windows};
};

// Servers of the scripted kind, named name0, name1, …
Json scripted_servers(const std::string& mode, int count) {
  Json servers = Json::object();
  for (int i = 0; i < count; ++i)
    servers[mode + std::to_string(i)] = {{"command", "node"},
                                         {"args", {(sx::test::mcp_dir() / "scripted_server.mjs").string(), mode}}};
  return {{"mcpServers", servers}};
}

// A server that sends "tools changed" without end, each listing taking it
// 200 ms: one listing is in flight at a time, the program's memory stays
// flat, the tools are still brought up to date, and saving the chats and a
// folder listing answer at once throughout; so they do while more calls wait
// on the server than the pools have threads.
TEST(ToolWork, AServerSendingChangeNoticesWithoutEndHoldsNothingUp) {
  SmallPools p(16);
  auto& d = p.d;
  auto& app = p.app;
  auto& rt = p.rt;
  sx::test::put_file(d / "f/a.txt", "alpha");

  Json cfg = {{"mcpServers",
               {{"storm", {{"command", "node"}, {"args", {(sx::test::mcp_dir() / "scripted_server.mjs").string(), "storm"}}}}}}};
  ASSERT_TRUE(sx::mcp_apply_config(cfg.dump()));
  auto s = sx::mcp_find_server("storm");
  ASSERT_TRUE(s);
  ASSERT_TRUE(sx::test::wait_state(*s, "ready"));

  std::this_thread::sleep_for(1s);  // the storm is under way
  const std::size_t rss0 = resident_bytes();
  const std::string tool0 = first_tool(*s);
  Clock::duration slowest{};
  int n = 0;
  for (const auto until = Clock::now() + 5s; Clock::now() < until; ++n) {
    sx::CmdResult r;
    auto saved = answer_time(app, "chats_save",
                             {{"order", {"c" + std::to_string(n)}}, {"ids", {"c" + std::to_string(n)}},
                              {"text", R"({"id":"c)" + std::to_string(n) + R"(","messages":[]})"}},
                             &r);
    ASSERT_TRUE(saved) << "saving the chats never answered";
    EXPECT_TRUE(r) << r.error();
    auto listed = answer_time(app, "tool_list_dir", {{"path", (d / "f").string()}}, &r);
    ASSERT_TRUE(listed) << "a folder listing never answered";
    EXPECT_TRUE(r) << r.error();
    slowest = std::max({slowest, *saved, *listed});
    std::this_thread::sleep_for(100ms);
  }
  const std::size_t rss1 = resident_bytes();
  // Held behind the endless listings, a save would not answer at all.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 10000) << "over " << n << " rounds";
  EXPECT_LT(rss1, rss0 + (64u << 20)) << "grew " << ((rss1 - rss0) >> 20) << " MiB in 5 s";
  EXPECT_NE(first_tool(*s), tool0) << "the tools were not listed again";

  auto conn = s->connection();
  ASSERT_TRUE(conn);
  auto stats = sx::mcp_request(*conn, s.get(), "tools/call", {{"name", "stats"}, {"arguments", Json::object()}}, 10s);
  ASSERT_TRUE(stats) << stats.error();
  auto seen = Json::parse((*stats)["content"][0]["text"].get<std::string>());
  EXPECT_EQ(seen["most"], 1) << "lists in flight at once";
  EXPECT_GE(seen["lists"], 10);

  // More tool calls waiting on the server than the pool has threads: the
  // chats are still saved at once.
  for (int i = 0; i < 24; ++i)
    sx::command_dispatcher(app, sx::command_table(),
                           {"mcp_call", {{"server", "storm"}, {"tool", "slow"}, {"args", {{"ms", 20000}}}}, {}, [](sx::CmdResult) {}});
  std::this_thread::sleep_for(500ms);
  sx::CmdResult r;
  auto saved = answer_time(app, "chats_save", {{"order", {"last"}}, {"ids", {"last"}}, {"text", R"({"id":"last"})"}}, &r);
  ASSERT_TRUE(saved) << "saving the chats never answered";
  EXPECT_TRUE(r) << r.error();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(*saved).count(), 10000);
  rt.shutdown();
}

// More servers than the task pool has threads, each always being listed
// again, slowly: the chats are still saved at once.
TEST(ToolWork, ServersListingWithoutEndOutnumberingTheTaskThreadsHoldNothingUp) {
  SmallPools p(4);
  const int servers = 6;
  ASSERT_TRUE(sx::mcp_apply_config(scripted_servers("busy-lists", servers).dump()));
  for (int i = 0; i < servers; ++i) {
    auto s = sx::mcp_find_server("busy-lists" + std::to_string(i));
    ASSERT_TRUE(s);
    ASSERT_TRUE(sx::test::wait_state(*s, "ready"));
  }
  for (int n = 0; n < 5; ++n) {
    sx::CmdResult r;
    const std::string id = "c" + std::to_string(n);
    auto saved = answer_time(p.app, "chats_save", {{"order", {id}}, {"ids", {id}}, {"text", R"({"id":")" + id + R"("})"}}, &r);
    ASSERT_TRUE(saved) << "saving the chats never answered";
    EXPECT_TRUE(r) << r.error();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(*saved).count(), 10000);
    std::this_thread::sleep_for(100ms);
  }
  p.rt.shutdown();
}

}  // namespace
