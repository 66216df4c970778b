// Download nodes, the picked server, the line status, and the latency tests
// against stand-in servers on several loopback addresses.
#include <gtest/gtest.h>

#include <thread>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_env.hpp"
#include "network/nodes.hpp"
#include "network/server_tests.hpp"
#include "support/loopback_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sx::AccelNode;
using sx::IpAddress;
using sx::Json;
using sx::Settings;
using sx::test::LoopbackServer;
using sx::test::LoopConn;
using sx::test::LoopRequest;
using sx::test::SettingsEnv;
using sx::test::TestApp;

namespace {

std::vector<std::string> urls(const std::vector<AccelNode>& v) {
  std::vector<std::string> out;
  for (auto& n : v) out.push_back(n.url);
  return out;
}

// Runs line commands against an app with its own settings environment. env is declared first so
// that it is in place before the app is built and outlasts it. live() shows the settings the app
// is using and stored() what was written, and the tests compare the two to see what a command did
// to each.
struct Fixture {
  SettingsEnv env;
  TestApp ta;
  sx::CommandTable table;
  explicit Fixture(Settings s) : ta(std::move(s)) { sx::register_line_commands(table); }

  // Works for commands that answer before the dispatcher returns: out is read straight afterwards,
  // and the callback holds a reference to this local, so a later answer would write to a dead
  // variable.
  sx::CmdResult call(const std::string& name, Json args) {
    std::optional<sx::CmdResult> out;
    bool found = sx::command_dispatcher(
        ta.app, table, sx::CommandCall{name, std::move(args), {}, [&](sx::CmdResult r) { out = std::move(r); }});
    EXPECT_TRUE(found) << name;
    EXPECT_TRUE(out) << name;
    return out ? std::move(*out) : sx::CmdResult(std::unexpected(std::string("no answer")));
  }
  Settings live() { return sx::settings_snapshot(ta.state); }
  // Empty both when there is no content and when the content does not deserialize.
  std::optional<Settings> stored() {
    auto t = env.content();
    if (!t) return std::nullopt;
    auto s = sx::deserialize_settings(*t);
    if (!s) return std::nullopt;
    return *s;
  }
};

// For literals known to parse, since the result is dereferenced without a check.
IpAddress ip(const char* t) { return *IpAddress::parse(t); }

}  // namespace

TEST(NodeList, FromTheLinesOrTheAnnouncedNodes) {
  SettingsEnv env;  // built-in pair https://b1.test, https://b2.test
  const std::vector<AccelNode> announced{{"东京", "https://tokyo.test//"}, {"上海", "https://sh.test"}};
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<AccelNode> nodes;
    std::vector<AccelNode> want;
  };
  std::vector<Case> cases = {
      {"built-in pair with spaces and slashes", {" https://b1.test/ ", "https://b2.test//"}, announced,
       {{"东京", "https://tokyo.test"}, {"上海", "https://sh.test"}}},
      {"built-in pair, nothing announced", {"https://b1.test", "https://b2.test"}, {},
       {{"线路1", "https://b1.test"}, {"线路2", "https://b2.test"}}},
      {"pair in the other order", {"https://b2.test", "https://b1.test"}, announced,
       {{"线路1", "https://b2.test"}, {"线路2", "https://b1.test"}}},
      {"a third entry", {"https://b1.test", "https://b2.test", "https://c.test"}, announced,
       {{"线路1", "https://b1.test"}, {"线路2", "https://b2.test"}, {"线路3", "https://c.test"}}},
      {"blank entries dropped", {" ", "https://c.test/", "/"}, announced, {{"线路1", "https://c.test"}}},
      {"only blanks", {" ", "\t"}, announced, {}},
      {"empty", {}, announced, {}},
  };
  for (auto& c : cases) {
    Settings s;
    s.accel_lines = c.lines;
    s.accel_nodes = c.nodes;
    EXPECT_EQ(sx::download_node_list(s), c.want) << c.name;
  }

  Settings s;
  s.accel_lines = {"https://a.test", "https://b.test", "https://c.test", "https://d.test"};
  s.preferred_line = "https://c.test";
  EXPECT_EQ(urls(sx::ordered_download_lines(s)),
            (std::vector<std::string>{"https://c.test", "https://a.test", "https://b.test", "https://d.test"}));
  s.preferred_line = "https://c.test/";  // byte for byte only
  EXPECT_EQ(urls(sx::ordered_download_lines(s)).front(), "https://a.test");
  // Each match moves to the front and the rest keep their order. Names are given before the move,
  // so the two c.test entries, second and fourth in the list, stay 线路2 and 线路4.
  s.accel_lines = {"https://a.test", "https://c.test", "https://b.test", "https://c.test"};
  s.preferred_line = "https://c.test";
  auto ord = sx::ordered_download_lines(s);
  EXPECT_EQ(urls(ord), (std::vector<std::string>{"https://c.test", "https://c.test", "https://a.test", "https://b.test"}));
  EXPECT_EQ(ord[0].name, "线路2");
  EXPECT_EQ(ord[1].name, "线路4");
}

TEST(LineCommands, SetAccelNodesKeepsHttpsNodesAndClearsALostPick) {
  Settings start;
  // These lines equal the built-in pair, so the announced nodes are the ones in effect and the
  // pick can refer to one of them.
  start.accel_lines = {"https://b1.test", "https://b2.test"};
  start.accel_nodes = {{"A", "https://a.test"}};
  start.preferred_line = "https://a.test";
  start.preferred_ip = "10.0.0.5";
  Fixture f(start);

  // The same nodes after cleaning: nothing written, the status as it is.
  auto r = f.call("set_accel_nodes", Json{{"nodes", Json::array({{{"name", " A "}, {"url", "https://a.test/ "}}})}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(),
            R"({"lines":["https://a.test"],"nodes":[{"name":"A","url":"https://a.test"}],"preferred":"https://a.test","preferred_ip":"10.0.0.5"})");
  EXPECT_FALSE(f.stored());

  // New nodes without the picked one; plain http and scheme-less addresses
  // are not taken from the configuration service.
  r = f.call("set_accel_nodes", Json{{"nodes", Json::array({{{"name", "B"}, {"url", "https://b.test"}},
                                                             {{"name", "C"}, {"url", "http://c.test"}},
                                                             {{"name", "D"}, {"url", "d.test"}},
                                                             {{"name", "B2"}, {"url", "https://b.test"}}})}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(),
            R"({"lines":["https://b.test","https://b.test"],"nodes":[{"name":"B","url":"https://b.test"},{"name":"B2","url":"https://b.test"}],"preferred":"","preferred_ip":""})");
  ASSERT_TRUE(f.stored());
  EXPECT_EQ(f.stored()->accel_nodes, f.live().accel_nodes);
  EXPECT_EQ(f.stored()->preferred_line, "");

  // Nothing usable: the announced list empties and the built-in pair serves.
  r = f.call("set_accel_nodes", Json{{"nodes", Json::array({{{"name", "X"}, {"url", "ftp://x.test"}}})}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["lines"].dump(), R"(["https://b1.test","https://b2.test"])");
  EXPECT_EQ((*r)["nodes"][0]["name"], "线路1");

  // A failed write is the command's failure, but the new nodes are in use.
  fs::remove(f.env.file);
  fs::create_directories(f.env.file);
  r = f.call("set_accel_nodes", Json{{"nodes", Json::array({{{"name", "E"}, {"url", "https://e.test"}}})}});
  ASSERT_FALSE(r);
  EXPECT_EQ(f.live().accel_nodes, (std::vector<AccelNode>{{"E", "https://e.test"}}));

  // A malformed argument is the reader's text.
  r = f.call("set_accel_nodes", Json{{"nodes", Json::array({{{"name", "X"}}})}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("url"), std::string::npos) << r.error();
}

TEST(LineCommands, SetPreferredLineStoresTheCleanedPick) {
  Settings start;
  start.accel_lines = {"https://a.test", "https://b.test"};
  Fixture f(start);
  // The answer lists the pick first, but b.test keeps the name 线路2 from its place in the settings.
  auto r = f.call("set_preferred_line", Json{{"url", " https://b.test// "}, {"ip", "  10.0.0.9 "}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(),
            R"({"lines":["https://b.test","https://a.test"],"nodes":[{"name":"线路2","url":"https://b.test"},{"name":"线路1","url":"https://a.test"}],"preferred":"https://b.test","preferred_ip":"10.0.0.9"})");
  ASSERT_TRUE(f.stored());
  EXPECT_EQ(f.stored()->preferred_ip, "10.0.0.9");

  // A null ip and an absent one both clear the stored address. The body is a lambda called at
  // once, so a failing ASSERT leaves this round alone and the next argument still runs; the trace
  // tells which one failed.
  for (Json args : {Json{{"url", "https://a.test"}, {"ip", nullptr}}, Json{{"url", "https://a.test"}}}) [&] {
    SCOPED_TRACE("args = " + ::testing::PrintToString(args));
    r = f.call("set_preferred_line", args);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["preferred"], "https://a.test");
    EXPECT_EQ((*r)["preferred_ip"], "");
  }();
  // The address cleans to nothing, which clears the pick, and the IP sent along is dropped because
  // it has no node to belong to.
  r = f.call("set_preferred_line", Json{{"url", "///"}, {"ip", "10.0.0.1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["preferred"], "");
  EXPECT_EQ((*r)["preferred_ip"], "");

  // A failed write answers with the system's text and changes nothing live.
  fs::remove(f.env.file);
  fs::create_directories(f.env.file);
  // Unlike set_accel_nodes, this command leaves the live settings alone when the write fails: the
  // pick is still the empty one from the step before.
  r = f.call("set_preferred_line", Json{{"url", "https://b.test"}, {"ip", "10.0.0.9"}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(f.live().preferred_line, "");
}

// ---- latency tests ------------------------------------------------------------

namespace {

// Servers on 127.0.0.2 and 127.0.0.3 sharing one port, as two servers of
// one node do behind its name.
struct TwoServers {
  // Looked up at request time, so a test can set it after the servers have started, but it must be
  // set before the first request: calling an empty function throws. Being declared first, it also
  // outlives both servers.
  std::function<void(const std::string& who, const LoopRequest&, LoopConn&)> answer;
  std::unique_ptr<LoopbackServer> a, b;
  TwoServers() {
    // b has to take the port a was given, and that port may already be in use on 127.0.0.3. In
    // that case both are built again, up to 20 times; the test checks bound() because the last try
    // can fail too.
    for (int i = 0; i < 20 && !(b && b->bound()); ++i) {
      a = std::make_unique<LoopbackServer>([this](const LoopRequest& q, LoopConn& c) { answer("a", q, c); }, "127.0.0.2");
      b = std::make_unique<LoopbackServer>([this](const LoopRequest& q, LoopConn& c) { answer("b", q, c); }, "127.0.0.3",
                                           a->port());
    }
  }
  int port() const { return a->port(); }
};

}  // namespace

TEST(PingServers, OneRowPerResolvedServerPinnedToItsAddress) {
  SettingsEnv env;
  TwoServers s;
  ASSERT_TRUE(s.b->bound());
  std::atomic<int> hits_a{0}, hits_b{0};
  // The Host header must carry the node's name although the connection goes to a fixed address.
  // Server a answers after 30 ms, which gives its time a known lower limit, and b fails at once.
  s.answer = [&](const std::string& who, const LoopRequest& q, LoopConn& c) {
    EXPECT_EQ(q.target, "/ping");
    EXPECT_EQ(q.header("Host"), "node.test:" + std::to_string(s.port()));
    if (who == "a") {
      ++hits_a;
      c.pause(30ms);
      sx::test::serve_status(c, 200, "pong");
    } else {
      ++hits_b;
      sx::test::serve_status(c, 404);
    }
  };
  Settings st;
  const std::string node = "http://node.test:" + std::to_string(s.port());
  // Three kinds of line: one that resolves, one without a scheme, which gives no row, and one
  // whose host has no addresses, which gives a single failed row with index 0. The last is still
  // 线路3, so the skipped line keeps its number.
  st.accel_lines = {node, "no-scheme.test", "http://nowhere.test"};
  auto resolve = [](const std::string& host) -> std::vector<IpAddress> {
    if (host == "node.test") return {ip("127.0.0.3"), ip("::1"), ip("127.0.0.2"), ip("127.0.0.3")};
    return {};
  };
  sx::PingTiming t;
  t.connect = 2s;
  auto rows = sx::ping_servers(st, resolve, t);
  // The measured time varies, so the expected text borrows it from the row. This runs before the
  // size is asserted, hence the guard for an empty result.
  EXPECT_EQ(sx::server_pings_json(rows).dump(),
            R"([{"line":")" + node + R"(","line_name":"线路1","index":1,"ip":"127.0.0.2","ok":true,"ms":)" +
                std::to_string(rows.empty() ? 0 : rows[0].ms) +
                R"(},{"line":")" + node + R"(","line_name":"线路1","index":2,"ip":"127.0.0.3","ok":false,"ms":0},)" +
                R"({"line":"http://nowhere.test","line_name":"线路3","index":0,"ip":"","ok":false,"ms":0}])");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_GE(rows[0].ms, 30u);
  EXPECT_EQ(hits_a.load(), 3);
  EXPECT_EQ(hits_b.load(), 1);  // a first failure ends that server's test
}

// The time told is the best answer's: not the first (slow), nor the failed
// one (at once). The two answers lie far apart, so which one was chosen
// shows on any machine, however busy.
TEST(PingServers, BestOfThreeAttemptsAfterAFirstSuccess) {
  std::atomic<int> n{0};
  LoopbackServer srv([&](const LoopRequest&, LoopConn& c) {
    // Attempts are told apart by arrival: 0 succeeds after 2500 ms, 1 fails at once, 2 succeeds
    // after 80 ms. The failure in the middle does not end the test, as a failed first attempt
    // would, so the count reaches 3.
    int k = n++;
    if (k == 0) c.pause(2500ms);
    if (k == 1) return sx::test::serve_status(c, 500);
    if (k == 2) c.pause(80ms);
    sx::test::serve_status(c, 200, "ok");
  });
  Settings st;
  st.accel_lines = {"http://node.test:" + std::to_string(srv.port())};
  auto rows = sx::ping_servers(st, [](const std::string&) { return std::vector<IpAddress>{ip("127.0.0.1")}; });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].ok);
  EXPECT_GE(rows[0].ms, 80u);
  EXPECT_LT(rows[0].ms, 2500u);
  EXPECT_EQ(n.load(), 3);
}

TEST(PingServers, AddressesIPv4FirstSortedWithoutRepeats) {
  EXPECT_EQ(sx::server_addresses({ip("10.0.0.10"), ip("::1"), ip("10.0.0.9"), ip("10.0.0.10")}),
            (std::vector<IpAddress>{ip("10.0.0.9"), ip("10.0.0.10")}));
  EXPECT_EQ(sx::server_addresses({ip("2001:db8::2"), ip("::1"), ip("2001:db8::2")}),
            (std::vector<IpAddress>{ip("::1"), ip("2001:db8::2")}));
  EXPECT_EQ(ip("2001:db8:0:0:0:0:0:1").text(), "2001:db8::1");
  EXPECT_FALSE(IpAddress::parse("fast"));

  sx::Runtime rt;
  auto found = sx::resolve_host(rt, "localhost");
  // Tests for membership rather than equality, because localhost may resolve to ::1 as well.
  EXPECT_TRUE(std::ranges::count(found, ip("127.0.0.1")) > 0);
  rt.shutdown();
}

TEST(TestLines, EveryNodeByNamePickedFirst) {
  std::atomic<int> hits{0};
  LoopbackServer up([&](const LoopRequest& q, LoopConn& c) {
    ++hits;
    EXPECT_EQ(q.target, "/ping");
    sx::test::serve_status(c, 204);
  });
  LoopbackServer down([&](const LoopRequest&, LoopConn& c) { sx::test::serve_status(c, 503); });
  Settings st;
  // The same server is listed twice, the second time with a trailing slash. Both entries get a row
  // and three requests each, which makes the 6 hits, and the slash must not turn the target into
  // //ping.
  st.accel_lines = {up.url(""), down.url(""), up.url("/")};
  st.preferred_line = down.url("");
  auto rows = sx::test_lines(st);
  ASSERT_EQ(rows.size(), 3u);
  auto j = sx::line_tests_json(rows);
  EXPECT_EQ(j[0].dump(), R"({"url":")" + down.url("") + R"(","name":"线路2","ok":false,"ms":0})");
  EXPECT_EQ(j[1]["name"], "线路1");
  EXPECT_EQ(j[1]["ok"], true);
  EXPECT_EQ(j[2]["name"], "线路3");
  EXPECT_EQ(hits.load(), 6);
}
