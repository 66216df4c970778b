/*
 * Runs the real HttpClient against servers inside the test process. Each test scripts a
 * LoopbackServer with a lambda that receives the request and writes raw bytes, pauses or closes,
 * then sends a request to that server's URL. Success is judged by the final head and body, failure
 * by the error kind, whether a head had arrived, and the text shown to users. Where a server falls
 * silent, the client's limits are set far below the pause, so the limit has to end the request.
 */
#include "util/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/loopback_server.hpp"

using namespace std::chrono_literals;
using sx::HttpClient;
using sx::HttpErrorKind;
using sx::HttpRequest;
using sx::test::LoopbackServer;
using sx::test::LoopConn;
using sx::test::LoopRequest;

namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value. The streamed
// c.error() is evaluated only when the check fails, so it is not touched on success.
HttpClient client(sx::HttpClientOptions o = {}) {
  auto c = HttpClient::create(std::move(o));
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

}  // namespace

TEST(Http, FetchesAndReportsTheHead) {
  LoopbackServer srv([](const LoopRequest& q, LoopConn& c) {
    if (q.target == "/hop") {
      // The redirect carries a body and a Location of its own, so that the checks below can tell
      // whether either leaks into the final response.
      c.send("HTTP/1.1 302 Found\r\nLocation: /end\r\nContent-Length: 4\r\n\r\nmove");
      return;
    }
    sx::test::serve_status(c, 200, "hello", "ETag: \"x\"\r\nContent-Type: text/plain\r\n");
  });
  auto r = client().fetch(get(srv.url("/hop")));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->head.content_length, 5u);
  // Asked for in lower case though sent as "ETag": header lookup ignores case.
  ASSERT_TRUE(r->head.header("etag"));
  EXPECT_EQ(*r->head.header("etag"), "\"x\"");
  EXPECT_EQ(r->head.header("Location"), nullptr);  // the redirect's headers are gone
  EXPECT_EQ(r->head.effective_url, srv.url("/end"));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Entry 0 is /hop and entry 1 the followed request, so this shows that the agent name survives
  // the redirect.
  EXPECT_EQ(reqs[1].header("User-Agent"), "Sarvenix/0.1");
}

TEST(Http, CodedBodiesHaveNoExactLength) {
  LoopbackServer srv([](const LoopRequest&, LoopConn& c) {
    // One chunk of 3 bytes, then the closing chunk of size 0. The head announces no total, so
    // content_length stays empty even after the body has arrived whole.
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  });
  auto r = client().fetch(get(srv.url("/")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc");
  EXPECT_EQ(r->head.content_length, std::nullopt);
}

TEST(Http, PinnedHostNeedsNoNameLookup) {
  // Echoes the Host header as the body, which lets the test see what name the client sent.
  LoopbackServer srv([](const LoopRequest& q, LoopConn& c) { sx::test::serve_status(c, 200, *q.header("Host")); });
  sx::HttpClientOptions o;
  // Names under .invalid never resolve in DNS, so only this pin can lead to the server. Its port
  // has to match the one in the URL.
  o.pins.push_back({"models.invalid", "127.0.0.1", static_cast<unsigned>(srv.port())});
  auto r = client(o).fetch(get("http://models.invalid:" + std::to_string(srv.port()) + "/x"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "models.invalid:" + std::to_string(srv.port()));
  EXPECT_EQ(sx::resolve_entry({"h", "10.0.0.5", 443}), "h:443:10.0.0.5");
  // An IPv6 address is put in brackets, since its colons would otherwise run into the separators
  // of the entry.
  EXPECT_EQ(sx::resolve_entry({"h", "::1", 443}), "h:443:[::1]");
}

TEST(Http, CustomAuthorizationStaysWithItsHost) {
  // Declared before srv, whose handler refers to it, so it is also destroyed after srv.
  LoopbackServer other([](const LoopRequest&, LoopConn& c) { sx::test::serve_status(c, 200, "ok"); });
  LoopbackServer srv([&](const LoopRequest&, LoopConn& c) {
    // Another host name for the same machine, so the redirect leaves the host.
    c.send("HTTP/1.1 302 Found\r\nLocation: http://localhost:" + std::to_string(other.port()) +
           "/f\r\nContent-Length: 0\r\n\r\n");
  });
  HttpRequest q = get(srv.url("/f"));
  q.headers = {{"Authorization", "Bearer secret"}};
  auto r = client().fetch(q);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(srv.requests().at(0).header("Authorization"), "Bearer secret");
  // Makes sure the redirect was really followed; without a second request the missing header would
  // prove nothing.
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);
}

TEST(Http, Failures) {
  int port;
  {
    // The server lives only for this block. Its port was free a moment ago and nobody listens on
    // it afterwards, so the connection is refused.
    LoopbackServer gone([](const LoopRequest&, LoopConn&) {});
    port = gone.port();
  }
  auto r = client().fetch(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Connect);
  EXPECT_FALSE(r.error().head_received);
  EXPECT_FALSE(r.error().text.empty());

  // A scheme other than HTTP fails as Connect too, rather than reading the local file.
  auto only_http = client().fetch(get("file:///etc/passwd"));
  ASSERT_FALSE(only_http);
  EXPECT_EQ(only_http.error().kind, HttpErrorKind::Connect);

  // Silent for minutes (until the server ends), far past the bound.
  LoopbackServer silent([](const LoopRequest&, LoopConn& c) { c.pause(300s); });
  HttpRequest q = get(silent.url("/"));
  q.head_timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto h = client().fetch(q);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, HttpErrorKind::HeadTimeout);
  // Generous for a slow machine, yet well under the 300 s pause, so waiting for the server to
  // speak would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);

  // The head and 3 of 100 bytes arrive, so the head limit is met and the 300 ms idle limit has to
  // end the 5 s silence.
  LoopbackServer stall([](const LoopRequest&, LoopConn& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    c.pause(5s);
  });
  q = get(stall.url("/"));
  q.idle_timeout = 300ms;
  auto s = client().fetch(q);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, HttpErrorKind::IdleTimeout);
  EXPECT_TRUE(s.error().head_received);

  // Same bytes as above, but the connection closes 97 bytes short: a Body error, not a timeout.
  LoopbackServer cut([](const LoopRequest&, LoopConn& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    c.close_after();
  });
  auto b = client().fetch(get(cut.url("/")));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, HttpErrorKind::Body);

  LoopbackServer big([](const LoopRequest&, LoopConn& c) { sx::test::serve_status(c, 200, std::string(5000, 'x')); });
  // The second argument caps the body: 5000 bytes against a limit of 1000 ends as Stopped.
  auto l = client().fetch(get(big.url("/")), 1000);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, HttpErrorKind::Stopped);
}

TEST(Http, CancelStopsAWaitingRequest) {
  LoopbackServer silent([](const LoopRequest&, LoopConn& c) { c.pause(300s); });
  std::atomic<bool> stop{false};
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  // The callback is asked during the wait; it turns true after about 200 ms, while the server is
  // still silent.
  auto r = client().fetch(get(silent.url("/")), 1 << 20, [&] { return stop.load(); });
  // Joined before the ASSERT, which may return early: destroying a joinable std::thread ends the
  // program.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

TEST(Http, HandlersCanStopAtTheHead) {
  // The large body gives on_data plenty to receive if the stop at the head were ignored.
  LoopbackServer srv([](const LoopRequest&, LoopConn& c) { sx::test::serve_status(c, 404, std::string(100000, 'x')); });
  sx::HttpHandlers h;
  long seen = 0;
  bool data = false;
  h.on_head = [&](const sx::HttpResponseHead& hd) {
    seen = hd.status;
    // False from on_head ends the transfer with Stopped, and head_received is still true because
    // the head was delivered.
    return false;
  };
  h.on_data = [&](const char*, std::size_t) {
    data = true;
    return true;
  };
  auto r = client().stream(get(srv.url("/")), h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Stopped);
  EXPECT_TRUE(r.error().head_received);
  EXPECT_EQ(seen, 404);
  EXPECT_FALSE(data);
}

// What a user reads about a failed request: our own words for the usual
// causes, libcurl's English only as the detail of an uncommon one.
TEST(Http, FailuresInTheUsersWords) {
  int port;
  {
    LoopbackServer gone([](const LoopRequest&, LoopConn&) {});
    port = gone.port();
  }
  auto refused = client().fetch(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(sx::http_error_text(refused.error()), "连接被拒绝：这个地址上没有服务在运行");

  // Closes without sending a byte, which reads differently to the user than the cut below, where a
  // head and part of the body had arrived.
  LoopbackServer mute([](const LoopRequest&, LoopConn& c) { c.close_after(); });
  auto nothing = client().fetch(get(mute.url("/")));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(sx::http_error_text(nothing.error()), "服务没有回应就断开了");

  LoopbackServer cut([](const LoopRequest&, LoopConn& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    c.close_after();
  });
  auto broke = client().fetch(get(cut.url("/")));
  ASSERT_FALSE(broke);
  EXPECT_EQ(sx::http_error_text(broke.error()), "连接中途断开了");

  LoopbackServer silent([](const LoopRequest&, LoopConn& c) { c.pause(5s); });
  HttpRequest q = get(silent.url("/"));
  q.head_timeout = 300ms;
  auto slow = client().fetch(q);
  ASSERT_FALSE(slow);
  EXPECT_EQ(sx::http_error_text(slow.error()), "服务器长时间没有回应");

  // Codes no loopback server can provoke, by the table.
  const std::pair<int, std::string> codes[] = {
      {6, "找不到这个网址的服务器（域名解析失败）"},
      {28, "连接超时"},
      {35, "安全连接（HTTPS）失败：证书不受信任或握手出错"},
      {60, "安全连接（HTTPS）失败：证书不受信任或握手出错"},
      {1, "网址格式不对"},
      {55, "连接中途断开了"},
      {43, "网络请求失败（错误码 43）：A libcurl function was given a bad argument"},
  };
  // Only code 43 expects the detail in its text. The others pass "English", so a detail leaking
  // into the fixed wordings would break the equality.
  for (const auto& [code, text] : codes)
    EXPECT_EQ(sx::curl_failure_text(code, code == 43 ? "A libcurl function was given a bad argument" : "English"), text)
        << code;
}
