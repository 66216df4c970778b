/*
 * Covers both ends of a run: the window size, the autostart argument and the values seeded from
 * settings, then the clean-up that stops child processes and MCP connections. The exit tests put
 * real `sleep` processes into the AppState and the process-wide slots, run app_exit_cleanup, and
 * look at the processes from outside. Those slots are shared by the whole test program, so each
 * exit test ends with them empty.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "fit/tps_table.hpp"
#include "imagegen/engine_slot.hpp"
#include "mcp/registry.hpp"
#include "mcp/session.hpp"
#include "util/process.hpp"
#include "support/test_app.hpp"

namespace {

struct SizeCase {
  double w, h, scale, want_w, want_h;
};

TEST(WindowSize, FollowsTheMonitor) {
  // The figures fit 78% of the width and 82% of the height after dividing by the scale, held
  // between 860x560 and 1240x800. For 1366x768 that gives 1065.48x629.76; for 1024x600 both
  // results, 798.72 and 492, rise to the minimum.
  const SizeCase cases[] = {
      {1920, 1080, 1, 1240, 800},
      {1366, 768, 1, 1065.48, 629.76},
      {1024, 600, 1, 860, 560},
      {800, 600, 1, 800, 560},         // never larger than the monitor
      {3840, 2160, 2, 1240, 800},
      {1000, 700, 0.25, 1240, 800},    // a scale below 0.5 counts as 0.5
  };
  for (auto& c : cases) {
    auto s = sx::compute_window_size(c.w, c.h, c.scale);
    EXPECT_NEAR(s.width, c.want_w, 1e-6) << c.w << "x" << c.h << "@" << c.scale;
    EXPECT_NEAR(s.height, c.want_h, 1e-6) << c.w << "x" << c.h << "@" << c.scale;
  }
}

TEST(Autostart, OnlyTheExactArgumentCounts) {
  EXPECT_TRUE(sx::started_with_autostart({"--autostart"}));
  EXPECT_TRUE(sx::started_with_autostart({"x", "--autostart"}));
  EXPECT_FALSE(sx::started_with_autostart({}));
  EXPECT_FALSE(sx::started_with_autostart({"--Autostart"}));
  EXPECT_FALSE(sx::started_with_autostart({"--autostart=1"}));
  EXPECT_FALSE(sx::started_with_autostart({" --autostart"}));
}

TEST(Seed, FillsTheWorksFolderAndSpeedTable) {
  sx::Settings s;
  s.images_dir = "  /pics \n";
  s.tps_records["/m.gguf"] = {12.0, 10.5};
  sx::seed_process_values(s);
  EXPECT_EQ(sx::works_dir_override(), "/pics");
  // The table is shared across the process, so its records are read under its mutex.
  std::lock_guard lk(sx::tps_table().mu);
  EXPECT_EQ(sx::tps_table().records, s.tps_records);
}

// A registry entry whose connection is a running stdio program.
std::shared_ptr<sx::McpServer> stdio_entry(const std::string& name, std::shared_ptr<sx::Child>* out) {
  auto e = std::make_shared<sx::McpServer>(sx::McpServerConfig{.name = name, .command = "sleep"});
  auto c = sx::Child::spawn({"sleep", {"30"}}, nullptr, nullptr);
  // EXPECT rather than ASSERT, since ASSERT_ needs a function that returns void.
  EXPECT_TRUE(c.has_value());
  *out = *c;
  auto conn = std::make_shared<sx::McpConnection>();
  conn->stdio = std::make_unique<sx::McpStdioTransport>();
  // The child is shared with `*out`, so a test can still watch the process after the registry has
  // dropped the entry.
  conn->stdio->child = *c;
  e->conn = conn;
  return e;
}

TEST(ExitCleanup, KillsEveryChildAndClosesMcp) {
  sx::AppState st{sx::Settings{}};
  auto llama = sx::Child::spawn({"sleep", {"30"}}, nullptr, nullptr);
  auto sd = sx::Child::spawn({"sleep", {"30"}}, nullptr, nullptr);
  ASSERT_TRUE(llama && sd);
  // Taken now because the clean-up empties the slots.
  pid_t p1 = (*llama)->pid(), p2 = (*sd)->pid();
  st.server_slot->proc = sx::ServerProc{.child = *llama};
  sx::image_engine_slot().proc = sx::ImageEngineProc{.child = *sd};
  std::shared_ptr<sx::Child> free_child, busy_child;
  auto e1 = stdio_entry("a", &free_child);
  auto e2 = stdio_entry("b", &busy_child);
  // A request waiting on the free server is released by the close.
  std::future<sx::McpReply> waiting;
  {
    std::lock_guard lk(e1->conn->pending->mu);
    waiting = e1->conn->pending->waiters[1].get_future();
  }
  sx::mcp_registry().entries = {e1, e2};
  // Held across the clean-up on this same thread, so waiting for the mutex would hang the test.
  std::unique_lock busy(e2->slot_mu);  // a server in the middle of a call

  sx::app_exit_cleanup(st);

  EXPECT_FALSE(st.server_slot->proc.has_value());
  EXPECT_FALSE(sx::image_engine_slot().proc.has_value());
  EXPECT_TRUE((*llama)->exited());
  EXPECT_TRUE((*sd)->exited());
  // Signal 0 only probes. A dead child that was not reaped would still answer 0, so failure shows
  // that it was also waited for.
  EXPECT_NE(::kill(p1, 0), 0);
  EXPECT_NE(::kill(p2, 0), 0);
  EXPECT_TRUE(free_child->wait_for(std::chrono::seconds(5)).has_value());
  // The time limit turns a waiter that is never released into a failure instead of a hang in
  // get().
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), "MCP 服务已停止");
  EXPECT_FALSE(busy_child->exited());  // dropped without waiting
  EXPECT_TRUE(sx::mcp_registry().entries.empty());
  // The clean-up left this process running, so the test stops it.
  busy.unlock();
  busy_child->kill();
}

TEST(ExitCleanup, EmptySlotsAndASecondRunAreFine) {
  sx::AppState st{sx::Settings{}};
  std::shared_ptr<sx::Child> child;
  // A server that never connected sits next to one that did.
  auto idle = std::make_shared<sx::McpServer>(sx::McpServerConfig{.name = "idle", .command = "sleep"});
  // The idle entry has no connection to close and comes first, so tripping over it would leave the
  // running child alive.
  sx::mcp_registry().entries = {idle, stdio_entry("a", &child)};
  sx::app_exit_cleanup(st);
  EXPECT_TRUE(child->wait_for(std::chrono::seconds(5)).has_value());
  EXPECT_TRUE(sx::mcp_registry().entries.empty());
  // The exit path may run twice (a signal during the normal exit).
  sx::app_exit_cleanup(st);
  EXPECT_FALSE(st.server_slot->proc.has_value());
  EXPECT_FALSE(sx::image_engine_slot().proc.has_value());
  EXPECT_TRUE(sx::mcp_registry().entries.empty());
}

}  // namespace
