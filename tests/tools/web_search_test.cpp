/*
 * Runs the whole search against six local HTTP servers, one per engine, and checks both the
 * requests they get and the text or error that comes back. An Engines object must exist before
 * web_search_all is called, because its constructor sets the test hooks and points the engines'
 * bases at the servers. A test then scripts engines by index, and those it leaves alone answer
 * 404. The last two tests need no server: they feed strings straight to the page and feed parsers.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "support/test_app.hpp"
#include "tools/web_search.hpp"
#include "web_fixture.hpp"

using sx::test::answer;
using sx::test::LoopbackServer;
using sx::test::LoopConn;
using sx::test::LoopRequest;
using sx::test::ScopedEnv;
using sx::test::WebScope;
using namespace std::chrono_literals;

namespace {

using Handler = std::function<void(const LoopRequest&, LoopConn&)>;

// Six loopback stand-ins in the engines' order, each answering as its test
// says; the engines' bases point at them.
class Engines {
 public:
  // The position here is the index used by on, page, server and base. The tests feed 0 and 1 with
  // RSS and 2 to 5 with HTML headings.
  static constexpr const char* kEnv[6] = {"SARVENIX_SEARCH_BING",  "SARVENIX_SEARCH_BING_CN",
                                          "SARVENIX_SEARCH_BAIDU", "SARVENIX_SEARCH_SO360",
                                          "SARVENIX_SEARCH_SOGOU", "SARVENIX_SEARCH_DDG_HTML"};
  Engines() {
    for (int i = 0; i < 6; ++i) {
      // Set before the server exists, so a request can't reach an empty std::function, which would
      // throw when called.
      handlers_[i] = [](const LoopRequest&, LoopConn& c) { answer(c, 404, "text/html", ""); };
      servers_[i] = std::make_unique<LoopbackServer>([this, i](const LoopRequest& r, LoopConn& c) {
        Handler h;
        {
          // The handler is copied under the lock and run outside it. Run inside, one pausing
          // handler would hold up the other engines, and EnginesAreAskedAtOnce could never see all
          // six waiting together.
          std::lock_guard lk(mu_);
          h = handlers_[i];
        }
        h(r, c);
      });
      // The base ends in a slash, yet the tests expect targets such as "/s?wd=", so the client has
      // to join the two without doubling it.
      env_[i] = std::make_unique<ScopedEnv>(kEnv[i], servers_[i]->url("/"));
    }
    // Relative links on the DuckDuckGo page resolve against this address, not against the server
    // that sent the page.
    ddg_main_ = std::make_unique<ScopedEnv>("SARVENIX_SEARCH_DDG", "https://ddg.example");
  }
  void on(int i, Handler h) {
    std::lock_guard lk(mu_);
    handlers_[i] = std::move(h);
  }
  void page(int i, int status, const std::string& body) {
    // Captures by copy, since the handler runs long after the arguments of this call are gone.
    on(i, [=](const LoopRequest&, LoopConn& c) { answer(c, status, "text/html; charset=utf-8", body); });
  }
  LoopbackServer& server(int i) { return *servers_[i]; }
  std::string base(int i) const { return servers_[i]->url(""); }

 private:
  // Members are destroyed from last to first: the servers go before the handlers and the mutex
  // their callbacks use, and the hooks and time limits are put back last.
  WebScope scope_;
  std::mutex mu_;
  std::array<Handler, 6> handlers_;
  std::array<std::unique_ptr<LoopbackServer>, 6> servers_;
  std::array<std::unique_ptr<ScopedEnv>, 6> env_;
  std::unique_ptr<ScopedEnv> ddg_main_;
};

// Texts go in unescaped, so a caller can pass CDATA or entities. The channel's own title stands
// outside the items and must not turn up as a result.
std::string rss(const std::vector<std::array<std::string, 3>>& items) {
  std::string s = "<?xml version=\"1.0\"?><rss><channel><title>feed</title>";
  for (auto& [t, l, d] : items) s += "<item><title>" + t + "</title><link>" + l + "</link><description>" + d + "</description></item>";
  return s + "</channel></rss>";
}

// What is passed as after follows the closed heading, which is where the parser looks for the
// snippet.
std::string heading(const std::string& href, const std::string& title, const std::string& after = "") {
  return "<h3 class=\"t\"><a target=\"_blank\" href=\"" + href + "\">" + title + "</a></h3>" + after;
}

TEST(WebSearch, QueryIsEncodedAndEveryEngineAskedWithItsHeaders) {
  Engines e;
  // The outer spaces of " a b " are trimmed and the inner one becomes a plus; 中 is sent as its
  // three UTF-8 bytes; - . _ ~ stay as they are while ! and / are escaped.
  struct Case {
    std::string query, encoded;
  } cases[] = {{" a b ", "a+b"}, {"中", "%E4%B8%AD"}, {"x-y.z_~!/", "x-y.z_~%21%2F"}};
  // The body is a lambda called on the spot, so a failed ASSERT leaves only this query and the
  // next one still runs.
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.query);
    for (int i = 0; i < 6; ++i) e.server(i).clear_requests();
    auto r = sx::web_search_all(c.query);
    // Every engine answers 404 here, so failure is expected; exactly one request each also shows
    // that a 404 is not tried again.
    ASSERT_FALSE(r);
    const std::string paths[6] = {"/search?format=rss&count=10&q=", "/search?format=rss&count=10&q=", "/s?wd=",
                                  "/s?q=", "/web?query=", "/html/?q="};
    for (int i = 0; i < 6; ++i) {
      auto reqs = e.server(i).requests();
      ASSERT_EQ(reqs.size(), 1u) << i;
      std::string want = paths[i] + c.encoded + (i == 2 ? "&rn=10&ie=utf-8" : "");
      EXPECT_EQ(reqs[0].target, want);
      EXPECT_EQ(reqs[0].header("Referer").value_or(""), e.base(i) + "/");
      EXPECT_EQ(reqs[0].header("Accept-Language").value_or(""), "zh-CN,zh;q=0.9,en;q=0.8");
      EXPECT_EQ(reqs[0].header("Accept").value_or(""),
                "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
      EXPECT_TRUE(reqs[0].header("User-Agent").value_or("").ends_with("Sarvenix/0.1"));
    }
  }();

  for (int i = 0; i < 6; ++i) e.server(i).clear_requests();
  // The ideographic space U+3000 counts as blank like the tab, and the error comes before any
  // request goes out.
  auto blank = sx::web_search_all(" \t\u3000");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "搜索词是空的");
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(e.server(i).requests().empty());
}

TEST(WebSearch, FirstEngineInOrderWithResultsAnswers) {
  Engines e;
  // A feed without items and an item without a link both count as no results, so the third engine
  // answers although the two after it have results too.
  e.page(0, 200, rss({}));
  e.page(1, 200, rss({{"no link", "", "d"}}));
  e.page(2, 200,
         heading("https://b.example/1", "Baidu <em>one</em>", "<div>first &amp; best</div>") +
             heading("/link?url=2", "Baidu two", "<p>second</p>"));
  e.page(3, 200, heading("https://q.example/1", "360 one"));
  e.page(4, 200, heading("https://s.example/1", "Sogou one"));
  auto r = sx::web_search_all("q");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r,
            "搜索「q」的结果（来自百度）：\n\n"
            "1. Baidu one\n   https://b.example/1\n   first & best\n\n"
            "2. Baidu two\n   " + e.base(2) + "/link?url=2\n   second\n\n"
            "需要详细内容时，可以用 web_fetch 打开上面的网址。");
}

TEST(WebSearch, RssResultsShowEightAtMost) {
  Engines e;
  std::vector<std::array<std::string, 3>> items;
  for (int i = 1; i <= 12; ++i)
    items.push_back({"<![CDATA[Title " + std::to_string(i) + " &amp; co]]>", "https://r.example/" + std::to_string(i),
                     "desc " + std::to_string(i)});
  std::string page = rss(items);
  // The feed parser returns all twelve items; the limit of eight is applied by the search.
  EXPECT_EQ(sx::parse_rss_items(page).size(), 12u);
  e.page(0, 200, page);
  auto r = sx::web_search_all("q");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->starts_with("搜索「q」的结果（来自必应）：\n\n1. Title 1 & co\n   https://r.example/1\n   desc 1\n\n"));
  EXPECT_NE(r->find("\n8. Title 8 & co\n"), std::string::npos);
  EXPECT_EQ(r->find("9. Title 9"), std::string::npos);
}

TEST(WebSearch, AllFailingListsEveryEngine) {
  Engines e;
  // Set after Engines is built, because its scope sets 5 s. The fifth engine pauses for 3 s and so
  // runs into this limit.
  sx::web_timings().search_total = 300ms;
  e.page(0, 403, "<p>blocked</p>");
  e.page(1, 500, "");
  // A page that loads but holds no result headings is a failure with its own reason.
  e.page(2, 200, "<p>please prove you are human</p>");
  e.server(3).stop();  // nobody listens there any more
  e.on(4, [](const LoopRequest&, LoopConn& c) { c.pause(3s); });
  e.page(5, 404, "");
  auto r = sx::web_search_all("q");
  ASSERT_FALSE(r);
  const std::string& t = r.error();
  EXPECT_TRUE(t.starts_with("联网搜索暂时用不了（必应：HTTP 403；必应中国：HTTP 500；百度：没有结果或需要验证；360 搜索："))
      << t;
  EXPECT_NE(t.find("；360 搜索：连接被拒绝"), std::string::npos) << t;
  EXPECT_NE(t.find("；搜狗：连接超时"), std::string::npos) << t;
  EXPECT_TRUE(t.ends_with("；DuckDuckGo：HTTP 404）。请检查网络后再试")) << t;
}

// Each engine answers only once all six were asked (or after a minute):
// asked one after another, the first would wait alone.
TEST(WebSearch, EnginesAreAskedAtOnce) {
  Engines e;
  std::atomic<int> asked{0}, answered_with_all{0};
  for (int i = 0; i < 6; ++i)
    e.on(i, [&](const LoopRequest&, LoopConn& c) {
      ++asked;
      // 6000 waits of 10 ms make the minute; stopping() ends the wait early when the server shuts
      // down.
      for (int k = 0; k < 6000 && asked < 6 && !c.stopping(); ++k) c.pause(10ms);
      // Counted before the answer is sent. A failed search needs the outcome of all six engines,
      // so the count is complete once it returns.
      if (asked == 6) ++answered_with_all;
      answer(c, 200, "text/html", "");
    });
  auto r = sx::web_search_all("q");
  ASSERT_FALSE(r);
  EXPECT_EQ(answered_with_all.load(), 6);
}

TEST(WebSearch, DuckDuckGoRedirectLinksAreDecoded) {
  Engines e;
  // The target is the uddg value up to the next ampersand: %2B gives a plus, a bare plus gives a
  // space, and %zz, which is not hex, stays as written.
  e.page(5, 200,
         "<h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" "
         "href=\"//ddg.example/l/?uddg=https%3A%2F%2Fexample.com%2F%E4%B8%AD%3Fa%3D1%2B2+x%zz&amp;rut=abc\">"
         "Example <b>page</b></a></h2><a class=\"result__snippet\">The snippet</a>"
         "<h2><a href=\"/relative\">Relative one</a></h2>");
  auto r = sx::web_search_all("q");
  ASSERT_TRUE(r) << r.error();
  // A result without a snippet still gets its indented third line.
  EXPECT_EQ(*r,
            "搜索「q」的结果（来自DuckDuckGo）：\n\n"
            "1. Example page\n   https://example.com/中?a=1+2 x%zz\n   The snippet\n\n"
            "2. Relative one\n   https://ddg.example/relative\n   \n\n"
            "需要详细内容时，可以用 web_fetch 打开上面的网址。");
}

TEST(ParseHtmlResults, HeadingsLinksAndSnippets) {
  const std::string base = "https://www.baidu.example";
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += heading("https://x.example/" + std::to_string(i), "Result " + std::to_string(i));
  // The HTML parser has a cap of its own, ten results.
  EXPECT_EQ(sx::parse_html_results(twelve, base).size(), 10u);

  auto one = [&](const std::string& page) { return sx::parse_html_results(page, base); };
  // Two slashes take only the scheme from the base, one slash takes scheme and host, and &amp; in
  // a link is decoded first. Tag and attribute names match in any case, with either kind of quote.
  auto r = one(heading("//cdn.example/a", "Two slashes") + heading("/url?x=1&amp;y=2", "One slash") +
               "<H2 CLASS=x><A HREF='https://up.example/'>Upper case</A></H2>");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].url, "https://cdn.example/a");
  EXPECT_EQ(r[1].url, base + "/url?x=1&y=2");
  EXPECT_EQ(r[2].url, "https://up.example/");
  EXPECT_EQ(r[2].title, "Upper case");

  // Nothing here is a result: a fragment, a script link, a good link under a title of one letter,
  // and headings without a usable link.
  EXPECT_TRUE(one(heading("#top", "Fragment") + heading("javascript:void(0)", "Script link") +
                  heading("https://x.example/", "x") + "<h3>no link</h3>" + "<h3><a name=\"n\">no href</a></h3>")
                  .empty());

  auto dup = one(heading("https://same.example/", "First") + heading("https://same.example/", "Second"));
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].title, "First");

  // Neither the script's text nor the <h3> quoted in it may become a snippet or a second result,
  // even though the script and the last tag are never closed.
  auto script = one(heading("https://s.example/", "Has script", "before <script>var a = '<h3>';") +
                    "</h3 never closed");
  ASSERT_EQ(script.size(), 1u);
  EXPECT_EQ(script[0].snippet, "before");

  // The snippet region stops 3000 bytes on, not inside a character; the
  // snippet itself keeps 200 characters.
  std::string far = heading("https://f.example/", "Far", std::string(2998, ' ') + "中late");
  // 中 takes bytes 2998 to 3000 of the region, so a cut at 3000 would split it. The end moves on to
  // 3001, which keeps the character and drops "late".
  auto cut = one(far);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].snippet, "中");
  auto long_snip = one(heading("https://l.example/", "Long", std::string(300, 'y')));
  ASSERT_EQ(long_snip.size(), 1u);
  EXPECT_EQ(long_snip[0].snippet, std::string(200, 'y'));
}

TEST(ParseRss, ItemsAndTags) {
  // Text outside the items is ignored, the item holding only "head" yields nothing, and the last
  // item counts though it is never closed. Tags inside CDATA stay in the snippet.
  auto items = sx::parse_rss_items("junk<item>head<item><title>A &amp; B</title><link> https://a/ </link>"
                                   "<description><![CDATA[<b>d</b>]]></description></item>tail"
                                   "<item><title>last</title><link>https://c/</link>");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].title, "A & B");
  EXPECT_EQ(items[0].url, "https://a/");
  EXPECT_EQ(items[0].snippet, "<b>d</b>");
  EXPECT_EQ(items[1].title, "last");
  EXPECT_EQ(items[1].snippet, "");
  // Only the bare tag is matched; with an attribute it reads as missing.
  EXPECT_EQ(sx::rss_tag_text("<title a=\"1\">x</title>", "title"), "");
  // A tag becomes a space, so words on either side don't run together; a style block goes with its
  // contents, and a lone > stays.
  EXPECT_EQ(sx::clean_result_text("a<b>b</b>c > d &amp;<style>x</STYLE>e"), "a b c d & e");
}

}  // namespace
