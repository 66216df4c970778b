// What a stdio server starts ends with the program, however the program
// ends: also a helper it started in a session of its own, and a server
// behind a shell wrapper that does not end when its input closes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/registry.hpp"
#include "mcp/session.hpp"
#include "mcp/stdio.hpp"
#include "support/helper_copy.hpp"
#include "support/test_app.hpp"
#include "util/process.hpp"

using namespace std::chrono_literals;

namespace {

// The shape of npx and uvx launchers: a shell waits for the server, which
// ignores its closed input, and the server has started a helper in a
// session of its own.
sx::McpServerConfig wrapped_server(const std::string& name, const std::string& tag) {
  sx::McpServerConfig c;
  c.name = name;
  c.command = "sh";
  c.args = {"-c", "setsid sleep 1071." + tag + " >/dev/null 2>&1 & sleep 1072." + tag + "; true"};
  return c;
}

}  // namespace

// Only inside McpStdioEnd.NothingAServerStartedOutlivesTheProgram, in a copy
// of this test program: two such servers, started as the program starts
// them.
TEST(McpStdioEnd, HelperStartsServers) {
  const char* tag_env = std::getenv("SX_HELPER_SERVERS");
  if (!tag_env) GTEST_SKIP() << "runs only as the helper of the test below";
  const std::string tag = tag_env;
  std::vector<std::unique_ptr<sx::McpStdioTransport>> kept;
  for (const char* name : {"a", "b"}) [&] {
    SCOPED_TRACE("name = " + ::testing::PrintToString(name));
    auto server = std::make_shared<sx::McpServer>(wrapped_server(name, tag));
    auto t = sx::mcp_open_stdio(server, std::make_shared<sx::McpPending>());
    ASSERT_TRUE(t) << t.error();
    kept.push_back(std::move(*t));
  }();
  sx::test::report_watcher_forever();
}

// Killed outright, or together with its watcher, the program leaves nothing
// of its servers: the servers' process space ends with it, and where the
// system refuses such a space, their reaper ends all they left. As this
// account, and as an ordinary one when the tests run as root.
TEST(McpStdioEnd, NothingAServerStartedOutlivesTheProgram) {
  // Each server: its shell, its sleep and its helper.
  sx::test::expect_nothing_outlives_the_program("McpStdioEnd.HelperStartsServers", "SX_HELPER_SERVERS", 6);
}

// The gentle end still holds in the servers' space: input closed, then
// SIGTERM to the server's group, and its end is told.
TEST(McpStdioEnd, AServerInItsSpaceEndsGently) {
  const std::string tag = sx::test::fresh_tag();
  sx::ProcessSpec how{"sh", {"-c", "trap 'echo term; exit 7' TERM; sleep 1073." + tag + " & wait"}};
  how.die_with_parent = true;
  how.space = sx::ProcessSpace::Servers;
  std::mutex mu;
  std::vector<std::string> lines;
  auto child = sx::Child::spawn(how, [&](const std::string& l) {
    std::lock_guard lk(mu);
    lines.push_back(l);
  }, nullptr);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(sx::test::all_started(tag, 1, 5s));
  sx::mcp_end_child(**child);
  auto st = (*child)->try_wait();
  ASSERT_TRUE(st);
  // Its own exit, from its SIGTERM handler: not killed.
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 7) << *st;
  EXPECT_TRUE(sx::test::ends_within([&] { return !sx::test::tagged(tag).empty(); }, 3s));
  EXPECT_TRUE(sx::test::ends_within(
      [&] {
        std::lock_guard lk(mu);
        return lines.empty();
      },
      3s));
  std::lock_guard lk(mu);
  EXPECT_EQ(lines, std::vector<std::string>{"term"});
}
