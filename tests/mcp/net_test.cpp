#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "mcp/mcp_fixture.hpp"
#include "mcp/net.hpp"
#include "support/loopback_server.hpp"

namespace {

using Json = nlohmann::json;
using sx::test::LoopConn;
using sx::test::LoopRequest;
using sx::test::LoopbackServer;

using Events = std::vector<std::pair<std::string, std::string>>;

Events feed(sx::McpSseParser& p, std::string_view chunk) {
  auto r = sx::mcp_parse_sse(p, chunk);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(Events{});
}

TEST(McpSseParse, EventsLinesAndSplits) {
  sx::McpSseParser p;
  auto ev = feed(p, "event: endpoint\r\ndata: /m?x=1\r\n\r\n: ping\n\ndata: a\ndata:b\nid: 4\n\ndata: {\"x\"");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], (std::pair<std::string, std::string>{"endpoint", "/m?x=1"}));
  EXPECT_EQ(ev[1], (std::pair<std::string, std::string>{"message", "a\nb"}));
  ev = feed(p, ":1}\n\n");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second, "{\"x\":1}");
  // A character split across two chunks arrives whole.
  std::string zh = "data: 你好\n\n";
  sx::McpSseParser p2;
  EXPECT_TRUE(feed(p2, zh.substr(0, 8)).empty());  // cuts 你 after its first byte
  ev = feed(p2, zh.substr(8));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second, "你好");
  sx::McpSseParser p3;
  EXPECT_EQ(feed(p3, "data:\n\n")[0].second, "");
  // A CRLF cut between two chunks, and a lone CR that stays in the data.
  sx::McpSseParser p4;
  EXPECT_TRUE(feed(p4, "data: a\r").empty());
  EXPECT_TRUE(feed(p4, "\ndata: b\rc\r\n\r").empty());
  ev = feed(p4, "\n");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second, "a\nb\rc");
}

// The processor time this thread has used: other programs on a busy
// machine, and the pauses they cause, do not count in it.
std::chrono::nanoseconds thread_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The least processor time of five runs.
template <class Run>
std::chrono::nanoseconds least_time(Run&& run) {
  auto best = std::chrono::nanoseconds::max();
  for (int i = 0; i < 5; ++i) {
    const auto t0 = thread_time();
    run();
    best = std::min(best, thread_time() - t0);
  }
  return std::max(best, std::chrono::nanoseconds(1));
}

// A server that sends one event that never ends, or very many events at
// once, costs what its bytes cost: the scan resumes where it stopped. Eight
// times the bytes take about eight times the processor time (a cost that
// grew with the square of the bytes would take sixty-four). The bound leaves
// room for the caches, which hold less of the larger run.
TEST(McpSseParse, LinearInTheBytes) {
  auto fastest = [](auto&& run) { return least_time(run); };
  auto ratio = [&](auto&& run) {
    const auto one = fastest([&] { run(1); }), eight = fastest([&] { run(8); });
    return static_cast<double>(eight.count()) / static_cast<double>(one.count());
  };
  // 2 and 16 MiB of data lines that never reach a blank line, in 4 KiB chunks.
  std::string chunk;
  while (chunk.size() < 4096) chunk += "data: x\n";
  const double endless = ratio([&](int k) {
    sx::McpSseParser p;
    for (std::size_t fed = 0; fed < (std::size_t(k) << 21); fed += chunk.size())
      if (!feed(p, chunk).empty()) return;
  });
  EXPECT_LT(endless, 24.0) << "an event that never ends";
  // 25,000 and 200,000 events in one burst.
  std::string burst;
  for (int i = 0; i < 200000; ++i) burst += "data: {}\n\n";
  const double many = ratio([&](int k) {
    sx::McpSseParser p;
    EXPECT_EQ(feed(p, std::string_view(burst).substr(0, burst.size() / 8 * k)).size(), 25000u * k);
  });
  EXPECT_LT(many, 24.0) << "many events in one burst";
  std::printf("eight times the bytes took %.1f times the processor time (an endless event), %.1f times (a burst)\n", endless,
              many);
}

// One data line that never ends, arriving in small chunks, costs about
// what keeping its bytes costs: the scan for its end resumes where the last
// chunk's scan stopped instead of starting over (which would cost the
// square of its length: many seconds for these 32 MiB).
TEST(McpSseParse, AnUnendingLineCostsWhatItsBytesCost) {
  constexpr std::size_t kTotal = 32u << 20;
  const std::string chunk(4096, 'x');
  // In processor time, so a busy machine's pauses do not count.
  auto fastest = [](auto&& run) { return least_time(run); };
  // What the bytes cost: gathered in one text, chunk by chunk.
  auto kept = fastest([&] {
    std::string all = "data: ";
    for (std::size_t fed = 0; fed < kTotal; fed += chunk.size()) all += chunk;
    EXPECT_EQ(all.size(), kTotal + 6);
  });
  auto parsed = fastest([&] {
    sx::McpSseParser p;
    EXPECT_TRUE(feed(p, "data: ").empty());
    for (std::size_t fed = 0; fed < kTotal; fed += chunk.size()) {
      auto r = sx::mcp_parse_sse(p, chunk);
      if (!r || !r->empty()) {
        ADD_FAILURE() << "no event is complete yet";
        return;
      }
    }
    EXPECT_EQ(p.buf.size(), kTotal + 6);
  });
  auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(parsed, 4 * kept + std::chrono::milliseconds(200))
      << "parsed: " << ms(parsed) << " ms, kept: " << ms(kept) << " ms";
}

TEST(McpSseParse, AnEventPastTheBoundIsAnError) {
  sx::McpSseParser p;
  p.max_event = 1000;
  // Complete events add up to more than the bound: each is small.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(feed(p, "data: " + std::string(100, 'a') + "\n\n").size(), 1u);
  EXPECT_TRUE(feed(p, "data: " + std::string(500, 'b') + "\n").empty());
  // Past the bound in its data lines, or in one line that never ends.
  auto r = sx::mcp_parse_sse(p, "data: " + std::string(500, 'b') + "\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "服务发来的消息超过 64 MB，已断开");
  sx::McpSseParser line;
  line.max_event = 1000;
  EXPECT_FALSE(sx::mcp_parse_sse(line, "data: " + std::string(1000, 'c')).has_value());
}

TEST(McpUrl, ResolutionOriginsAndPhrases) {
  EXPECT_EQ(*sx::resolve_url("http://127.0.0.1:9/sse", "/messages/?session_id=1"),
            "http://127.0.0.1:9/messages/?session_id=1");
  EXPECT_EQ(*sx::resolve_url("http://h:9/a/sse", "msg"), "http://h:9/a/msg");
  EXPECT_EQ(*sx::resolve_url("http://h:9/sse", "https://o/x"), "https://o/x");
  EXPECT_FALSE(sx::resolve_url("not a url", "/x").has_value());
  EXPECT_EQ(*sx::url_origin("HTTP://H/x"), "http://h:80");
  EXPECT_EQ(*sx::url_origin("https://h:8443/x"), "https://h:8443");
  EXPECT_EQ(sx::http_status_text(404), "404 Not Found");
  EXPECT_EQ(sx::http_status_text(599), "599 <unknown status code>");
}

// A scripted SSE server: GET /sse answers with what `stream` writes; POSTs
// to /messages are recorded and answered by pushing `answer` onto the stream.
struct SseServer {
  std::function<void(LoopConn&, SseServer&)> stream;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> outbox;
  std::vector<LoopRequest> posts;
  std::atomic<bool> end_stream{false};
  std::atomic<bool> stall_posts{false};
  std::atomic<bool> mute_posts{false};  // no head at all
  std::string refuse_prefix;            // POSTs to such a path get 500
  LoopbackServer http{[this](const LoopRequest& r, LoopConn& c) { handle(r, c); }};

  std::string base() { return "http://127.0.0.1:" + std::to_string(http.port()); }
  void push(const std::string& raw) {
    std::lock_guard lk(mu);
    outbox.push_back(raw);
    cv.notify_all();
  }
  // Serves the queued raw pieces until told to end.
  void pump(LoopConn& c) {
    while (!c.stopping()) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return !outbox.empty() || end_stream; });
      auto items = std::move(outbox);
      outbox.clear();
      bool end = end_stream;
      lk.unlock();
      for (auto& i : items)
        if (!c.send(i)) return;
      if (end && items.empty()) return;
    }
  }
  void handle(const LoopRequest& r, LoopConn& c) {
    if (r.method == "GET") {
      c.close_after();
      c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n");
      stream(c, *this);
      return;
    }
    {
      std::lock_guard lk(mu);
      posts.push_back(r);
    }
    if (!refuse_prefix.empty() && r.target.starts_with(refuse_prefix)) return sx::test::serve_status(c, 500, "");
    if (mute_posts) {
      c.pause(std::chrono::seconds(20));
      c.close_after();
      return;
    }
    if (stall_posts) {
      // The head, then a body that never comes (until the server ends).
      c.send("HTTP/1.1 202 Accepted\r\nContent-Length: 100\r\n\r\n");
      c.pause(std::chrono::seconds(300));
      c.close_after();
      return;
    }
    sx::test::serve_status(c, 202, "");
    auto m = Json::parse(r.body);
    if (!m.contains("id")) return;
    Json result = Json::object();
    if (m["method"] == "initialize") result = {{"serverInfo", {{"name", "拆分"}, {"version", "1"}}}};
    if (m["method"] == "tools/list") result = {{"tools", {{{"name", "t"}}}}};
    std::string body = Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump();
    // Sent in two pieces cut inside the first Chinese character.
    std::string ev = "event: message\ndata: " + body + "\n\n";
    auto cut = ev.find("拆") + 1;
    push(ev.substr(0, cut));
    push(ev.substr(cut));
  }
};

sx::McpServerConfig sse_config(const std::string& url) {
  sx::McpServerConfig c;
  c.name = "remote";
  c.url = url;
  c.headers = {{"Authorization", "Bearer t0k"}};
  return c;
}

struct McpSse : ::testing::Test {
  sx::test::RegistryGuard guard;
  sx::McpTimings saved = sx::mcp_timings();
  McpSse() {
    sx::mcp_timings().sse_endpoint = std::chrono::milliseconds(300);
    sx::mcp_timings().cancel_notice = std::chrono::milliseconds(300);
  }
  ~McpSse() override { sx::mcp_timings() = saved; }
  // A server connected through `srv`, whose stream starts with `opening`.
  static std::shared_ptr<sx::McpServer> connect(SseServer& srv,
                                                std::string opening = "event: endpoint\ndata: /messages\n\n") {
    srv.stream = [opening](LoopConn& c, SseServer& s) {
      c.send(opening);
      s.pump(c);
    };
    auto s = std::make_shared<sx::McpServer>(sse_config(srv.base() + "/sse"));
    sx::mcp_run_server(s);
    EXPECT_EQ(s->state(), "ready") << s->status.error;
    return s;
  }
  // A waiter on the connection for an answer that never comes, to see how
  // waiters are released.
  static std::future<sx::McpReply> waiter(sx::McpConnection& conn) {
    std::lock_guard lk(conn.pending->mu);
    return conn.pending->waiters[99].get_future();
  }
};

TEST_F(McpSse, ConnectsWithARelativeEndpointAndReadsSplitCharacters) {
  SseServer srv;
  auto s = connect(srv, ": ping\n\nevent: endpoint\ndata: /messages/?session_id=1\n\n");
  ASSERT_EQ(s->state(), "ready");
  EXPECT_EQ(s->status.server_info, "拆分 1");
  std::lock_guard lk(srv.mu);
  ASSERT_GE(srv.posts.size(), 3u);
  EXPECT_EQ(srv.posts[0].target, "/messages/?session_id=1");
  EXPECT_EQ(srv.posts[0].header("Authorization"), "Bearer t0k");
  EXPECT_EQ(srv.posts[0].header("User-Agent"), "Sarvenix/3.2.0");
  srv.end_stream = true;
}

TEST_F(McpSse, RefusesAnEndpointOnAnotherOrigin) {
  SseServer srv, other;
  srv.stream = [&](LoopConn& c, SseServer& s) {
    c.send("event: endpoint\ndata: " + other.base() + "/messages\n\n");
    s.pump(c);
  };
  auto s = std::make_shared<sx::McpServer>(sse_config(srv.base() + "/sse"));
  sx::mcp_run_server(s);
  EXPECT_EQ(s->state(), "error");
  EXPECT_TRUE(s->status.error.starts_with("服务给的消息地址（" + other.base() + "/messages）")) << s->status.error;
  EXPECT_TRUE(other.http.requests().empty());
  srv.end_stream = true;
}

TEST_F(McpSse, NoEndpointInTimeAndAStreamThatCloses) {
  SseServer silent;
  silent.stream = [](LoopConn& c, SseServer& s) {
    c.send(": ping\n\n");
    s.pump(c);
  };
  auto s = std::make_shared<sx::McpServer>(sse_config(silent.base() + "/sse"));
  sx::mcp_run_server(s);
  EXPECT_EQ(s->status.error, "等不到服务的 endpoint 消息（不是 SSE 版 MCP 服务？）");
  silent.end_stream = true;

  SseServer closing;
  closing.stream = [](LoopConn&, SseServer&) {};
  auto s2 = std::make_shared<sx::McpServer>(sse_config(closing.base() + "/sse"));
  sx::mcp_run_server(s2);
  EXPECT_EQ(s2->status.error, "服务断开了连接");
}

TEST_F(McpSse, AStreamEndingAfterConnectFailsWaitersAndMarksTheServer) {
  SseServer srv;
  auto s = connect(srv);
  ASSERT_EQ(s->state(), "ready");
  auto w = waiter(*s->connection());
  srv.end_stream = true;
  ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(w.get().error(), "SSE 连接断开了");
  EXPECT_TRUE(sx::test::wait_state(*s, "error"));
  EXPECT_EQ(s->status.error, "SSE 连接断开了");
  EXPECT_TRUE(sx::test::log_has(*s, "[Sarvenix] SSE 连接断开了"));
}

TEST_F(McpSse, APostWhoseBodyNeverEndsIsBounded) {
  SseServer srv;
  auto s = connect(srv);
  ASSERT_EQ(s->state(), "ready");
  sx::mcp_timings().http_head = std::chrono::milliseconds(300);
  srv.stall_posts = true;
  auto t0 = std::chrono::steady_clock::now();
  auto r = sx::mcp_request(*s->connection(), s.get(), "tools/list", Json::object(), std::chrono::milliseconds(300));
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  srv.end_stream = true;
}

// "重新连接" while the first attempt still waits for its endpoint: when that
// attempt gets its transport after the new one is ready, it must neither
// take the slot nor leave its broken connection there.
TEST_F(McpSse, AnOvertakenAttemptLeavesTheSlotToTheNewOne) {
  sx::mcp_timings().sse_endpoint = std::chrono::seconds(10);
  SseServer srv;
  srv.refuse_prefix = "/old";
  std::atomic<int> gets{0};
  std::atomic<bool> release{false}, old_sent{false};
  srv.stream = [&](LoopConn& c, SseServer& s) {
    if (++gets == 1) {
      while (!release && !c.stopping()) c.pause(std::chrono::milliseconds(10));
      c.send("event: endpoint\ndata: /old\n\n");
      old_sent = true;
      // Held open, but it takes none of the answers meant for the other stream.
      while (!s.end_stream && !c.stopping()) c.pause(std::chrono::milliseconds(10));
      return;
    }
    c.send("event: endpoint\ndata: /messages\n\n");
    s.pump(c);
  };
  ASSERT_TRUE(sx::mcp_apply_config("{\"mcpServers\": {\"remote\": {\"url\": \"" + srv.base() + "/sse\"}}}"));
  auto s = sx::mcp_find_server("remote");
  for (int i = 0; i < 1000 && gets == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(gets, 1);
  auto r = sx::mcp_restart("remote");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(s->state(), "ready") << s->status.error;
  release = true;
  for (int i = 0; i < 1000 && !old_sent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The old attempt now opens its transport and would fail its handshake.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(s->state(), "ready");
  auto conn = s->connection();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->sse->endpoint, srv.base() + "/messages");
  auto listed = sx::mcp_request(*conn, s.get(), "tools/list", Json::object(), std::chrono::seconds(10));
  EXPECT_EQ(sx::test::error_of(listed), "(succeeded)");
  srv.end_stream = true;
}

// A server that takes the connection and never answers: the handshake ends
// at its bound, and every transport says so in the same words. The notice
// that cancels the handshake's request goes on its own: the one who waited
// is not held for its round trip too.
TEST_F(McpSse, AServerThatNeverAnswersSaysSoLikeTheOthers) {
  using sx::test::ends_within;
  using sx::test::in_background;
  auto run = [](const std::shared_ptr<sx::McpServer>& s) {
    auto f = in_background([s] {
      sx::mcp_run_server(s);
      return true;
    });
    EXPECT_TRUE(ends_within(f, std::chrono::seconds(10))) << "the connect is still waiting";
    return s->status.error;
  };
  sx::mcp_timings().initialize = std::chrono::milliseconds(300);
  sx::mcp_timings().cancel_notice = std::chrono::seconds(30);
  // Streamable HTTP: the POST of "initialize" never gets its head.
  LoopbackServer silent([](const LoopRequest&, LoopConn& c) {
    c.pause(std::chrono::seconds(20));
    c.close_after();
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(silent.port());
  EXPECT_EQ(run(std::make_shared<sx::McpServer>(sse_config(base + "/mcp"))), "握手失败：等了 0 秒还没有结果，已放弃");
  // SSE: the messages posted never get their head.
  SseServer mute;
  mute.mute_posts = true;
  mute.stream = [](LoopConn& c, SseServer& s) {
    c.send("event: endpoint\ndata: /messages\n\n");
    s.pump(c);
  };
  EXPECT_EQ(run(std::make_shared<sx::McpServer>(sse_config(mute.base() + "/sse"))), "握手失败：等了 0 秒还没有结果，已放弃");
  mute.end_stream = true;
  // SSE: the event stream itself never gets its head.
  sx::mcp_timings().http_head = std::chrono::milliseconds(300);
  EXPECT_EQ(run(std::make_shared<sx::McpServer>(sse_config(base + "/sse"))),
            "连不上 " + base + "/sse：等了 0 秒还没有结果，已放弃");
}

// One message that passes the bound ends the stream with a clear error.
TEST_F(McpSse, AMessagePastTheBoundEndsTheStream) {
  SseServer srv;
  auto s = connect(srv);
  ASSERT_EQ(s->state(), "ready");
  auto w = waiter(*s->connection());
  srv.push("data: " + std::string(sx::kMcpMaxMessage + 100, 'x'));
  ASSERT_EQ(w.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(sx::test::error_of(w.get()), "服务发来的消息超过 64 MB，已断开");
  EXPECT_TRUE(sx::test::wait_state(*s, "error"));
  EXPECT_EQ(s->status.error, "服务发来的消息超过 64 MB，已断开");
  EXPECT_TRUE(sx::test::log_has(*s, "[Sarvenix] 服务发来的消息超过 64 MB，已断开"));
  srv.end_stream = true;
}

TEST_F(McpSse, RedirectsOnlyWithinTheOrigin) {
  LoopbackServer other([](const LoopRequest&, LoopConn& c) { sx::test::serve_status(c, 200, ""); });
  LoopbackServer redir([&](const LoopRequest&, LoopConn& c) {
    sx::test::serve_status(c, 302, "", "Location: http://127.0.0.1:" + std::to_string(other.port()) + "/sse\r\n");
  });
  auto s = std::make_shared<sx::McpServer>(sse_config("http://127.0.0.1:" + std::to_string(redir.port()) + "/sse"));
  sx::mcp_run_server(s);
  EXPECT_EQ(s->state(), "error");
  EXPECT_TRUE(s->status.error.starts_with("服务把连接转到了别的网站")) << s->status.error;
  EXPECT_TRUE(other.requests().empty());
}

// Streamable HTTP against a scripted server.
struct HttpPeer {
  std::function<void(const LoopRequest&, LoopConn&)> on;
  LoopbackServer http{[this](const LoopRequest& r, LoopConn& c) { on(r, c); }};
  std::string url() { return "http://127.0.0.1:" + std::to_string(http.port()) + "/mcp/"; }
  // A server started against this peer (it may have failed; the caller checks).
  std::shared_ptr<sx::McpServer> start() {
    sx::McpServerConfig cfg;
    cfg.name = "h";
    cfg.url = url();
    auto s = std::make_shared<sx::McpServer>(cfg);
    sx::mcp_run_server(s);
    return s;
  }
};

void json_answer(const LoopRequest& r, LoopConn& c, const std::string& extra = "") {
  auto m = Json::parse(r.body);
  if (!m.contains("id")) return sx::test::serve_status(c, 202, "", extra);
  Json result = Json::object();
  if (m["method"] == "tools/list") result = {{"tools", {{{"name", "t"}}}}};
  sx::test::serve_status(c, 200, Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump(),
                         "Content-Type: application/json\r\n" + extra);
}

TEST(McpHttp, SessionIdTravelsAfterTheServerGivesOne) {
  HttpPeer p;
  p.on = [](const LoopRequest& r, LoopConn& c) { json_answer(r, c, "Mcp-Session-Id: abc\r\n"); };
  sx::McpServerConfig cfg;
  cfg.name = "h";
  cfg.url = p.url();
  auto s = std::make_shared<sx::McpServer>(cfg);
  sx::mcp_run_server(s);
  ASSERT_EQ(s->state(), "ready") << s->status.error;
  auto reqs = p.http.requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/mcp/");
  EXPECT_FALSE(reqs[0].header("Mcp-Session-Id"));
  EXPECT_EQ(reqs[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(reqs[1].header("Mcp-Session-Id"), "abc");
  EXPECT_EQ(reqs[1].header("MCP-Protocol-Version"), "2025-06-18");
  // A reconnect forgets the id until the server sends one again.
  p.http.clear_requests();
  p.on = [](const LoopRequest& r, LoopConn& c) { json_answer(r, c); };
  sx::mcp_run_server(s);
  reqs = p.http.requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header("Mcp-Session-Id"));
  EXPECT_FALSE(reqs.back().header("Mcp-Session-Id"));
}

TEST(McpHttp, StatusesEventStreamsAndRedirects) {
  HttpPeer p;
  std::atomic<int> mode{0};
  p.on = [&](const LoopRequest& r, LoopConn& c) {
    auto m = Json::parse(r.body);
    if (mode == 1) return sx::test::serve_status(c, 404, "no such session " + std::string(400, 'x'));
    if (mode == 2)
      return sx::test::serve_status(c, 307, "", "Location: http://127.0.0.2:1/elsewhere\r\n");
    if (mode == 3 && m.contains("method") && m.contains("id")) {
      // A server request with our id first, then the answer, as events.
      std::string body = "data: " + Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"method", "ping"}}.dump() +
                         "\n\ndata: not json\n\ndata: " +
                         Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"content", {{{"type", "text"}, {"text", "流"}}}}}}}.dump() +
                         "\n\n";
      return sx::test::serve_status(c, 200, body, "Content-Type: text/event-stream\r\n");
    }
    if (mode == 5 && m.contains("id")) {
      std::string body = "data: " + Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"method", "ping"}}.dump() + "\n\n";
      return sx::test::serve_status(c, 200, body, "Content-Type: text/event-stream\r\n");
    }
    if (!m.contains("method")) return sx::test::serve_status(c, 202, "");
    if (mode == 4 && m.contains("id")) return sx::test::serve_status(c, 200, "  \n", "Content-Type: application/json\r\n");
    json_answer(r, c);
  };
  auto s = p.start();
  ASSERT_EQ(s->state(), "ready") << s->status.error;
  auto conn = s->connection();
  auto call = [&](std::chrono::milliseconds t = std::chrono::seconds(10)) {
    return sx::mcp_request(*conn, s.get(), "tools/call", {{"name", "t"}, {"arguments", Json::object()}}, t);
  };
  mode = 1;
  auto r = call();
  EXPECT_EQ(r.error(), "服务返回 404 Not Found（网址不对，或者会话过期了）：no such session " + std::string(284, 'x'));
  mode = 2;
  r = call();
  EXPECT_TRUE(r.error().starts_with("服务返回 307 Temporary Redirect：")) << r.error();
  mode = 3;
  p.http.clear_requests();
  r = call();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["content"][0]["text"], "流");
  EXPECT_TRUE(sx::test::log_has(*s, "[SSE] not json"));
  auto reqs = p.http.requests();
  ASSERT_EQ(reqs.size(), 2u);  // the call, then the answer to the server's ping
  EXPECT_EQ(Json::parse(reqs[1].body)["result"], Json::object());
  // A server that answers every reply with another request cannot drive
  // the client into endless nesting.
  mode = 5;
  r = call(std::chrono::milliseconds(200));
  EXPECT_FALSE(r.has_value());
  mode = 4;
  r = call(std::chrono::milliseconds(100));
  EXPECT_EQ(r.error(), "等了 0 秒还没有结果，已放弃");
}

// An answer whose head came but whose body never ends (an event stream
// that neither carries the answer nor closes) must not hold the caller
// beyond the connection's time bound.
TEST(McpHttp, AStalledAnswerBodyEndsWithinTheTimeBound) {
  HttpPeer p;
  std::atomic<bool> stall{false};
  p.on = [&](const LoopRequest& r, LoopConn& c) {
    auto m = Json::parse(r.body);
    if (!stall || !m.contains("id")) return json_answer(r, c);
    c.send("HTTP/1.1 200 OK\r\nContent-Type: " + std::string(m["method"] == "tools/call" ? "text/event-stream" : "application/json") +
           "\r\nContent-Length: 100000\r\n\r\n: waiting\n");
    c.pause(std::chrono::seconds(300));  // until the server ends
    c.close_after();
  };
  auto s = p.start();
  ASSERT_EQ(s->state(), "ready") << s->status.error;
  auto conn = s->connection();
  conn->call_timeout = std::chrono::milliseconds(300);
  auto saved = sx::mcp_timings();
  sx::mcp_timings().http_head = std::chrono::milliseconds(300);
  stall = true;
  for (const char* method : {"tools/call", "tools/list"}) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = sx::mcp_request(*conn, s.get(), method, Json::object(), std::chrono::milliseconds(300));
    EXPECT_FALSE(r.has_value()) << method;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60)) << method;
  }
  sx::mcp_timings() = saved;
}

// What the user reads after "连不上 …：" and the like: the client's own words,
// which the page translates, never the HTTP library's English.
bool latin_word_outside(const std::string& text, const std::string& url) {
  std::string t = text;
  if (!url.empty())
    for (auto at = t.find(url); at != std::string::npos; at = t.find(url)) t.erase(at, url.size());
  for (auto at = t.find("HTTPS"); at != std::string::npos; at = t.find("HTTPS")) t.erase(at, 5);
  int run = 0;
  for (unsigned char c : t) {
    run = std::isalpha(c) ? run + 1 : 0;
    if (run >= 2) return true;
  }
  return false;
}

TEST(McpHttp, FailuresAreWrittenInTheClientsOwnWords) {
  // Every kind of failure and the libcurl results that mean something to a user.
  for (auto kind : {sx::HttpErrorKind::Connect, sx::HttpErrorKind::HeadTimeout, sx::HttpErrorKind::IdleTimeout,
                    sx::HttpErrorKind::TotalTimeout, sx::HttpErrorKind::Cancelled, sx::HttpErrorKind::Stopped,
                    sx::HttpErrorKind::Body}) {
    for (int code : {0, 1, 3, 5, 6, 7, 18, 23, 28, 35, 42, 52, 55, 56, 60, 77, 99}) {
      sx::HttpError e{kind, "Callback aborted", false, code};
      auto t = sx::mcp_http_failure_text(e, std::chrono::seconds(3));
      EXPECT_FALSE(t.empty());
      EXPECT_FALSE(latin_word_outside(t, "")) << static_cast<int>(kind) << " " << code << ": " << t;
    }
  }
  EXPECT_EQ(sx::mcp_http_failure_text({sx::HttpErrorKind::HeadTimeout, "x", false, 28}, std::chrono::seconds(3)),
            "等了 3 秒还没有结果，已放弃");

  // Against real sockets: a server that closes without a word, one that
  // breaks off its answer, and a port where nothing listens.
  HttpPeer p;
  std::atomic<int> mode{0};
  p.on = [&](const LoopRequest& r, LoopConn& c) {
    auto m = Json::parse(r.body);
    if (mode == 1 && m.contains("id")) return c.close_after();
    if (mode == 2 && m.contains("id")) {
      c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\"");
      return c.close_after();
    }
    json_answer(r, c);
  };
  auto s = p.start();
  ASSERT_EQ(s->state(), "ready") << s->status.error;
  auto conn = s->connection();
  auto call = [&] { return sx::mcp_request(*conn, s.get(), "tools/call", {{"name", "t"}}, std::chrono::seconds(10)); };
  mode = 1;
  auto r = call();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "连不上 " + p.url() + "：服务没有回应就断开了");
  mode = 2;
  r = call();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "连接中途断开了");

  std::string dead;
  {
    HttpPeer gone;
    dead = gone.url();
  }
  sx::McpServerConfig cfg;
  cfg.name = "gone";
  cfg.url = dead;
  auto g = std::make_shared<sx::McpServer>(cfg);
  sx::mcp_run_server(g);
  EXPECT_EQ(g->state(), "error");
  EXPECT_EQ(g->status.error, "握手失败：连不上 " + dead + "：连接被拒绝：这个地址上没有服务在运行");
  for (const auto& [text, url] : {std::pair{g->status.error, dead}, std::pair{r.error(), p.url()}})
    EXPECT_FALSE(latin_word_outside(text, url)) << text;
}

TEST(McpHttp, HeadersThatWouldSplitAreRefused) {
  HttpPeer p;
  p.on = [](const LoopRequest& r, LoopConn& c) { json_answer(r, c); };
  sx::McpServerConfig cfg;
  cfg.name = "h";
  cfg.url = p.url();
  cfg.headers = {{"X-A", "1\r\nX-Injected: yes"}};
  auto s = std::make_shared<sx::McpServer>(cfg);
  sx::mcp_run_server(s);
  EXPECT_EQ(s->state(), "error");
  EXPECT_EQ(s->status.error, "握手失败：连不上 " + p.url() + "：请求头「X-A」不合法");
  EXPECT_TRUE(p.http.requests().empty());
}

}  // namespace
