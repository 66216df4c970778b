#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <stop_token>
#include <string>
#include <thread>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "attach/text_decode.hpp"
#include "support/test_app.hpp"
#include "tools/web_client.hpp"
#include "tools/web_fetch.hpp"
#include "web_fixture.hpp"

using sx::test::answer;
using sx::test::LoopbackServer;
using sx::test::LoopConn;
using sx::test::LoopRequest;
using sx::test::WebScope;
using namespace std::chrono_literals;

namespace {

const std::string kSchemeText = "只能打开 http:// 或 https:// 开头的网址";
const std::string kGbkNiHao = "\xC4\xE3\xBA\xC3";  // 你好 in GBK

// A site whose paths say how to answer.
LoopbackServer site() {
  return LoopbackServer([](const LoopRequest& r, LoopConn& c) {
    const std::string& t = r.target;
    if (t == "/gbk") answer(c, 200, "text/html; charset=GBK", "<p>" + kGbkNiHao + "</p>");
    else if (t == "/gbk-meta") answer(c, 200, "text/html", "<head><meta charset=\"gbk\"></head><p>" + kGbkNiHao + "</p>");
    else if (t == "/bom") answer(c, 200, "text/html; charset=gbk", "\xEF\xBB\xBF<b>中</b>");
    else if (t == "/missing") answer(c, 404, "text/html", "<h1>not here</h1>");
    else if (t == "/moved") answer(c, 301, "", "", "Location: /plain-html\r\n");
    else if (t == "/plain-html") answer(c, 200, "text/plain", "  \n<p>x &amp; y</p><p>z</p>");
    else if (t == "/json") answer(c, 200, "application/json", "{\"a\": \"<b>\"}");
    else if (t == "/long") answer(c, 200, "text/plain", std::string(30000, 'x'));
    else if (t == "/slow") c.pause(300s);  // until the server ends
    else if (t == "/broken") {
      sx::test::BlobAnswer a;
      a.content_type = "text/html";
      a.drop_after = 10;
      sx::test::serve_blob(r, c, std::string(1000, 'b'), a);
    }
    else if (t == "/ftp-hop") answer(c, 302, "", "", "Location: ftp://127.0.0.1/file\r\n");
    else answer(c, 200, "text/html", "<head><title>t</title></head><p>hello</p>");
  });
}

TEST(WebFetch, PagesAsTextForTheModel) {
  WebScope scope;
  auto srv = site();
  struct Case {
    const char* name;
    std::string path, want;
  } cases[] = {
      {"GBK named in the header", "/gbk", "你好"},
      {"GBK named by a meta tag", "/gbk-meta", "你好"},
      {"a byte order mark beats the header", "/bom", "中"},
      {"a redirect is followed", "/moved", "x & y\nz"},
      {"plain text that starts with a tag is HTML", "/plain-html", "x & y\nz"},
      {"JSON stays as it came", "/json", "{\"a\": \"<b>\"}"},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.name);
    std::string url = srv.url(c.path);
    auto r = sx::fetch_web_page("  " + url + "\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "网页 " + url + " 的内容：\n\n" + c.want);
  }();
  // Nothing of our own besides the browser's user agent.
  auto reqs = srv.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header("User-Agent").value_or(""),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 "
            "Safari/537.36 Sarvenix/0.1");
  EXPECT_FALSE(reqs[0].header("Accept-Language"));
}

TEST(WebFetch, FailuresSayWhy) {
  WebScope scope;
  sx::web_timings().fetch_total = 400ms;
  auto srv = site();
  std::string upper = srv.url("/x");
  upper.replace(0, 4, "HTTP");
  for (const std::string& bad : {std::string("FTP://x"), std::string("ftp://x/y"), std::string("example.com"), upper}) [&] {
    SCOPED_TRACE("bad = " + ::testing::PrintToString(bad));
    auto r = sx::fetch_web_page(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), kSchemeText);
  }();
  EXPECT_TRUE(srv.requests().empty());

  auto missing = sx::fetch_web_page(srv.url("/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "网页返回 HTTP 404");

  auto slow = sx::fetch_web_page(srv.url("/slow"));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("打不开网页：") || slow.error().starts_with("读取网页失败：")) << slow.error();
  EXPECT_NE(slow.error().find("超时"), std::string::npos) << slow.error();

  auto broken = sx::fetch_web_page(srv.url("/broken"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("读取网页失败：")) << broken.error();

  auto hop = sx::fetch_web_page(srv.url("/ftp-hop"));
  ASSERT_FALSE(hop);
  EXPECT_TRUE(hop.error().starts_with("打不开网页：")) << hop.error();
}

TEST(WebFetch, StopEndsTheWait) {
  WebScope scope;
  auto srv = site();
  std::stop_source stop;
  std::jthread stopper([&] {
    while (srv.requests().empty()) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = sx::fetch_web_page(srv.url("/slow"), stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "已取消");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

TEST(WebFetch, LongTextIsCutAndBodyIsCapped) {
  WebScope scope;
  auto srv = site();
  auto r = sx::fetch_web_page(srv.url("/long"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ends_with("\n……（内容太长，已截断，只显示前 20000 字）"));
  EXPECT_EQ(sx::utf8_chars(r->substr(0, r->find("\n……"))), 20000u);

  sx::web_timings().max_body = 1000;
  auto capped = sx::fetch_web_page(srv.url("/long"));
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ(*capped, "网页 " + srv.url("/long") + " 的内容：\n\n" + std::string(1000, 'x'));
}

// The guard, as a prompt-injected model would meet it: nothing reaches a
// local address, directly or through a redirect.
TEST(WebFetch, LocalAddressesAreRefused) {
  LoopbackServer inside([](const LoopRequest&, LoopConn& c) { answer(c, 200, "text/plain", "secret"); });
  // A "public" site on another loopback address, reached through a pinned
  // name; it redirects to the inside server.
  LoopbackServer outside(
      [&](const LoopRequest&, LoopConn& c) { answer(c, 302, "", "", "Location: " + inside.url("/admin") + "\r\n"); },
      "127.0.0.2");
  ASSERT_TRUE(outside.bound());
  std::string port = std::to_string(outside.port());
  WebScope scope({"127.0.0.2"}, {{"public.example:" + port, "127.0.0.2"}});
  // A connection tried to 10.0.0.1 would wait out a connect time-out of
  // minutes: far from the bound below.
  sx::web_timings().connect = std::chrono::seconds(300);
  sx::web_timings().fetch_total = std::chrono::seconds(300);

  for (const std::string& url : {inside.url("/admin"), std::string("http://10.0.0.1/"),
                                 "http://localhost:" + std::to_string(inside.port()) + "/",
                                 "http://[::1]:" + std::to_string(inside.port()) + "/"}) [&] {
    SCOPED_TRACE("url = " + ::testing::PrintToString(url));
    auto t0 = std::chrono::steady_clock::now();
    auto r = sx::fetch_web_page(url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().starts_with("打不开网页：")) << r.error();
    EXPECT_NE(r.error().find("是本机或局域网里的地址"), std::string::npos) << r.error();
    // Refused before connecting, not after a connect time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s) << url;
  }();

  auto hop = sx::fetch_web_page("http://public.example:" + port + "/start");
  ASSERT_FALSE(hop);
  EXPECT_EQ(hop.error(), "打不开网页：127.0.0.1 是本机或局域网里的地址，为了安全，网页工具不能访问这类地址");
  ASSERT_EQ(outside.requests().size(), 1u);
  EXPECT_EQ(outside.requests()[0].target, "/start");
  EXPECT_TRUE(inside.requests().empty());
}

// Behind a proxy the proxy connects, so the page's host is checked by name
// before each request goes to the proxy.
TEST(WebFetch, LocalTargetsAreRefusedBehindAProxy) {
  LoopbackServer proxy([](const LoopRequest&, LoopConn& c) { answer(c, 200, "text/plain", "via proxy"); });
  WebScope scope({"127.0.0.2"}, {{"public.example:80", "127.0.0.2"}});
  sx::test::ScopedEnv http_proxy("http_proxy", proxy.url(""));
  sx::test::ScopedEnv all_proxy("all_proxy", std::nullopt);
  sx::test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  sx::test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  for (const std::string& url : {std::string("http://127.0.0.1:9/"), std::string("http://localhost/"),
                                 std::string("http://192.168.0.1/")}) [&] {
    SCOPED_TRACE("url = " + ::testing::PrintToString(url));
    auto r = sx::fetch_web_page(url);
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().find("是本机或局域网里的地址"), std::string::npos) << r.error();
  }();
  EXPECT_TRUE(proxy.requests().empty());
  auto r = sx::fetch_web_page("http://public.example/page");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "网页 http://public.example/page 的内容：\n\nvia proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://public.example/page");
}

// Behind a proxy, a name this computer resolves is resolved here first: a
// local answer is refused before the proxy is asked (the proxy would reach
// this computer's services under that name), while a fake-IP answer goes on
// to the proxy like any public one.
TEST(WebFetch, NamesResolvedHereAreCheckedBeforeTheProxy) {
  LoopbackServer proxy([](const LoopRequest&, LoopConn& c) { answer(c, 200, "text/plain", "via proxy"); });
  // The pins stand in for this computer's resolver.
  WebScope scope({}, {{"loopback-name.example:80", "127.0.0.1"},
                      {"lan-name.example:80", "192.168.1.20"},
                      {"fake-ip.example:80", "198.18.0.7"}});
  sx::test::ScopedEnv http_proxy("http_proxy", proxy.url(""));
  sx::test::ScopedEnv all_proxy("all_proxy", std::nullopt);
  sx::test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  sx::test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  for (const char* host : {"loopback-name.example", "lan-name.example"}) [&] {
    SCOPED_TRACE("host = " + ::testing::PrintToString(host));
    auto r = sx::fetch_web_page(std::string("http://") + host + "/");
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error(), std::string("打不开网页：") + host +
                             " 是本机或局域网里的地址，为了安全，网页工具不能访问这类地址");
  }();
  EXPECT_TRUE(proxy.requests().empty());
  auto r = sx::fetch_web_page("http://fake-ip.example/page");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "网页 http://fake-ip.example/page 的内容：\n\nvia proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://fake-ip.example/page");
}

namespace {

// The process's locale for the life of the object: libcurl maps a host
// name to ASCII through it, as it does in the program (the window sets
// the user's locale).
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) : old_(std::setlocale(LC_ALL, nullptr)) { std::setlocale(LC_ALL, name); }
  ~ScopedLocale() { std::setlocale(LC_ALL, old_.c_str()); }

 private:
  std::string old_;
};

// Every proxy variable pointing at one stand-in, nothing exempt.
struct ProxyEnv {
  explicit ProxyEnv(const std::string& proxy)
      : http("http_proxy", proxy), https("https_proxy", proxy), https_upper("HTTPS_PROXY", std::nullopt),
        all("all_proxy", std::nullopt), all_upper("ALL_PROXY", std::nullopt), no("no_proxy", std::nullopt),
        no_upper("NO_PROXY", std::nullopt) {}
  sx::test::ScopedEnv http, https, https_upper, all, all_upper, no, no_upper;
};

}  // namespace

// Behind a proxy the host goes to the proxy as libcurl writes it: a local
// address in any spelling that maps to one (full-width digits, ideographic
// dots, a trailing dot, IPv6 forms that carry IPv4) is refused before any
// connection, the https tunnel included, and so is a name that cannot be
// mapped at all.
TEST(WebFetch, EverySpellingOfALocalHostIsRefusedBeforeTheProxy) {
  ScopedLocale utf8("C.UTF-8");
  LoopbackServer inside([](const LoopRequest&, LoopConn& c) { answer(c, 200, "text/plain", "secret"); });
  LoopbackServer proxy([](const LoopRequest&, LoopConn& c) { answer(c, 200, "text/plain", "via proxy"); });
  WebScope scope({"127.0.0.2"});
  ProxyEnv env(proxy.url(""));
  const std::string port = std::to_string(inside.port());
  const std::string local = "是本机或局域网里的地址";
  struct Case {
    std::string url, says;
  } cases[] = {
      {"https://127.0.0.1:" + port + "/", local},
      {"https://localhost.:" + port + "/", local},
      {"http://１２７.０.０.１:" + port + "/", local},  // full-width digits
      {"http://127。0。0。1:" + port + "/", local},  // ideographic full stops
      {"http://localhost.:" + port + "/", local},
      {"http://127.0.0.1.:" + port + "/", local},
      {"http://[::127.0.0.1]:" + port + "/", local},
      {"http://[::ffff:0:127.0.0.1]:" + port + "/", local},
      {"http://[2002:7f00:1::]:" + port + "/", local},
      {"http://ｌｏｃａｌｈｏｓｔ:" + port + "/", local},  // full-width letters
      {"http://０ｘ７ｆ.１:" + port + "/", local},  // 0x7f.1 in full width
      {"http://a\u200Fb.example:" + port + "/", "无法确认"},  // a character no host may hold
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.url);
    auto t0 = std::chrono::steady_clock::now();
    auto r = sx::fetch_web_page(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().starts_with("打不开网页：")) << r.error();
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.url << " → " << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s) << c.url;
  }();
  {
    // Where the locale cannot map a name, it cannot be checked either.
    ScopedLocale plain("C");
    auto r = sx::fetch_web_page(cases[2].url);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("无法确认"), std::string::npos) << r.error();
  }
  EXPECT_EQ(proxy.accepted(), 0);
  EXPECT_EQ(inside.accepted(), 0);
}

// A "public" page behind the proxy that redirects to a local address: the
// hop is refused before libcurl follows it, over plain http and through an
// https tunnel alike.
TEST(WebFetch, RedirectsToLocalHostsAreRefusedBehindAProxy) {
  ScopedLocale utf8("C.UTF-8");
  LoopbackServer inside([](const LoopRequest&, LoopConn& c) { answer(c, 200, "text/plain", "secret"); });
  const std::string port = std::to_string(inside.port());
  LoopbackServer proxy([&](const LoopRequest& r, LoopConn& c) {
    if (r.target == "http://public.example/plain") answer(c, 302, "", "", "Location: http://localhost:" + port + "/admin\r\n");
    else if (r.target == "http://public.example/tls") answer(c, 301, "", "", "Location: https://127.0.0.1:" + port + "/\r\n");
    else if (r.target == "http://public.example/relative") answer(c, 302, "", "", "Location: //localhost.:" + port + "/\r\n");
    else if (r.target == "http://public.example/ok") answer(c, 302, "", "", "Location: /done\r\n");
    else answer(c, 200, "text/plain", "via proxy");
  });
  WebScope scope({"127.0.0.2"}, {{"public.example:80", "127.0.0.2"}});
  ProxyEnv env(proxy.url(""));
  for (const char* path : {"/plain", "/tls", "/relative"}) [&] {
    SCOPED_TRACE("path = " + ::testing::PrintToString(path));
    proxy.clear_requests();
    auto r = sx::fetch_web_page(std::string("http://public.example") + path);
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().find("是本机或局域网里的地址"), std::string::npos) << path << ": " << r.error();
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u) << path << ": " << seen.back().method << " " << seen.back().target;
    EXPECT_EQ(seen[0].target, std::string("http://public.example") + path);
  }();
  EXPECT_EQ(inside.accepted(), 0);
  // A redirect that stays public is followed as before.
  auto ok = sx::fetch_web_page("http://public.example/ok");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "网页 http://public.example/ok 的内容：\n\nvia proxy");
}

TEST(WebFetch, AddressKinds) {
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},  {"127.9.9.9", true},     {"10.1.2.3", true},       {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.32.0.1", false}, {"192.168.1.1", true},  {"169.254.169.254", true},
      {"100.64.0.1", true}, {"100.128.0.1", false},  {"0.0.0.0", true},        {"224.0.0.1", true},
      {"255.255.255.255", true}, {"8.8.8.8", false}, {"93.184.216.34", false}, {"::1", true},
      {"::", true},         {"fe80::1%eth0", true},  {"fd00::1", true},        {"ff02::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"2001:4860::8888", false}, {"not an ip", false},
      {"::127.0.0.1", true},  {"::10.0.0.1", true},    {"::8.8.8.8", false},     {"::ffff:0:127.0.0.1", true},
      {"::ffff:0:8.8.8.8", false}, {"2002:7f00:1::", true}, {"2002:c0a8:101::1", true}, {"2002:808:808::1", false},
      {"64:ff9b::7f00:1", true},
      // Protocol assignments (192.0.0.0/24), in each form, and their neighbours.
      {"192.0.0.8", true},  {"192.0.0.255", true},   {"::ffff:192.0.0.170", true}, {"2002:c000:0001::", true},
      {"192.0.1.1", false}, {"191.255.255.255", false}, {"192.0.2.1", false},
      // What the resolvers of proxy clients answer every name with (fake-IP):
      // neither this computer nor its network, unlike its neighbours.
      {"198.18.0.1", false}, {"198.19.255.254", false}, {"::ffff:198.18.3.4", false},
      {"198.17.255.255", false}, {"198.20.0.1", false}, {"100.127.255.254", true},
  };
  for (auto& c : cases) EXPECT_EQ(sx::is_local_address(c.ip), c.local) << c.ip;
}

TEST(WebFetch, CommandAnswersWithTheText) {
  WebScope scope;
  auto srv = site();
  sx::test::TestApp ta;
  sx::CommandTable t;
  sx::register_web_commands(t);
  sx::CallContext ctx{ta.app, {}, {}};
  const sx::Json good_args = {{"url", srv.url("/")}}, bad_args = {{"url", 3}};
  sx::Args ok("tool_web_fetch", good_args);
  auto r = t.find("tool_web_fetch")->fn(ctx, ok);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), "网页 " + srv.url("/") + " 的内容：\n\nhello");
  sx::Args bad("tool_web_fetch", bad_args);
  EXPECT_FALSE(t.find("tool_web_fetch")->fn(ctx, bad));
  // They wait on remote hosts: tool work, never in the way of the page's other calls.
  EXPECT_EQ(t.find("tool_web_fetch")->run, sx::RunKind::Tool);
  EXPECT_EQ(t.find("tool_web_search")->run, sx::RunKind::Tool);
}

}  // namespace
