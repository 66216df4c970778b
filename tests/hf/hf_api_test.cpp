// HuggingFace API requests over the endpoint and the nodes' relays, and the
// repository listing reader.
#include <gtest/gtest.h>

#include <mutex>

#include "hf/hf_api.hpp"
#include "support/loopback_server.hpp"
#include "support/test_app.hpp"

using namespace std::chrono_literals;
using sx::NetStatus;
using sx::Settings;
using sx::test::LoopbackServer;
using sx::test::LoopConn;
using sx::test::LoopRequest;
using sx::test::ScopedEnv;

namespace {

// The official endpoint, the public mirror and two nodes, each answering
// with the status the test sets, and one log of who was asked, in order.
class HfApiTest : public ::testing::Test {
 protected:
  // The status is atomic because the test changes it while the server's handler may read it.
  struct Stand {
    std::string name;
    std::atomic<int> status{200};
    std::unique_ptr<LoopbackServer> srv;
  };

  // Each handler keeps pointers to the fixture and to its Stand and looks up name and status on
  // every request, so a test can change a status between calls without a new server.
  HfApiTest() {
    for (auto* s : {&official, &mirror, &node1, &node2}) {
      s->srv = std::make_unique<LoopbackServer>([this, s](const LoopRequest& q, LoopConn& c) {
        {
          // The entry is written before the reply goes out, so it is in the log by the time the
          // caller has its answer. The lock covers only the log, not the sending.
          std::lock_guard lk(mu);
          log.push_back(s->name + " " + q.target + (q.header("Authorization") ? " " + *q.header("Authorization") : ""));
        }
        // The body names the server that answered, which lets a test tell the bases apart by the
        // response alone.
        sx::test::serve_status(c, s->status, "{\"from\":\"" + s->name + "\"}");
      });
    }
    // Names are set before any address is handed out, so the first request already logs under the
    // right one.
    official.name = "official";
    mirror.name = "mirror";
    node1.name = "node1";
    node2.name = "node2";
    env.emplace_back(std::make_unique<ScopedEnv>("SARVENIX_HF_ENDPOINT", official.srv->url("")));
    env.emplace_back(std::make_unique<ScopedEnv>("SARVENIX_HF_MIRROR", mirror.srv->url("")));
    settings.accel_lines = {node1.srv->url(""), node2.srv->url("")};
    // The blanks are deliberate: the expected headers carry the token without them.
    settings.hf_token = " hf_secret ";
    timing.connect = 2s;
    timing.total = 3s;
  }

  // Only hf_ok varies. True puts the endpoint ahead of the nodes, false puts the nodes first and
  // the endpoint last.
  std::expected<sx::HttpResponse, std::string> get(bool hf_ok, const std::string& path = "models/o/n?blobs=true") {
    return sx::hf_api_get(settings, NetStatus{hf_ok, true, true, true}, path, timing);
  }
  // Returns the log and empties it, so each call covers the requests since the previous one. A
  // get() whose requests are not collected shows up in the next list.
  std::vector<std::string> asked() {
    std::lock_guard lk(mu);
    auto out = log;
    log.clear();
    return out;
  }

  Stand official, mirror, node1, node2;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  Settings settings;
  sx::HfApiTiming timing;
  std::mutex mu;
  std::vector<std::string> log;
};

}  // namespace

// Server errors and 429 move on to the next base. Here 503, 429 and 500 come in that order, and
// the last one is what the error text reports.
TEST_F(HfApiTest, BaseOrderFollowsTheStatus) {
  official.status = 503;
  node1.status = 429;
  node2.status = 500;
  auto r = get(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "网络连接失败（HTTP 500），请检查网络后重试");
  EXPECT_EQ(asked(), (std::vector<std::string>{"official /api/models/o/n?blobs=true Bearer hf_secret",
                                               "node1 /api/hf/models/o/n?blobs=true",
                                               "node2 /api/hf/models/o/n?blobs=true"}));
  node2.status = 200;
  // A leading slash in the path, or two as further down, must not change the target: the result is
  // still /api/hf/models/ with single slashes. The endpoint is not asked, because node2 answers
  // before its turn.
  r = get(false, "/models/o/n?blobs=true");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"from":"node2"})");
  EXPECT_EQ(asked(), (std::vector<std::string>{"node1 /api/hf/models/o/n?blobs=true",
                                               "node2 /api/hf/models/o/n?blobs=true"}));
  node2.status = 502;
  official.status = 200;
  r = get(false, "//models/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(asked(), (std::vector<std::string>{"node1 /api/hf/models/x", "node2 /api/hf/models/x",
                                               "official /api/models/x Bearer hf_secret"}));

  // Without nodes the endpoint is the only base left, and one request shows that a failed base is
  // not tried again.
  settings.accel_lines = {};
  official.status = 503;
  r = get(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(asked().size(), 1u);
}

// A 404 comes back as a value with its status, not as an error, and ends the search: no node is
// asked after it.
TEST_F(HfApiTest, ClientErrorsAreAnswersExceptTheMirrorsRefusals) {
  official.status = 404;
  auto r = get(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.status, 404);
  EXPECT_EQ(asked().size(), 1u);

  // The mirror as the custom endpoint: no token, and its refusals move on.
  settings.custom_mirror = mirror.srv->url("");
  // These three codes can mean that the mirror refuses what another base would give, so node1 is
  // asked next and its body is the one returned.
  for (int st : {401, 403, 451}) [&] {
    SCOPED_TRACE("st = " + ::testing::PrintToString(st));
    mirror.status = st;
    node1.status = 200;
    r = get(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"from":"node1"})");
    EXPECT_EQ(asked(), (std::vector<std::string>{"mirror /api/models/o/n?blobs=true",
                                                 "node1 /api/hf/models/o/n?blobs=true"}));
  }();
  // From the official endpoint a refusal is the answer.
  settings.custom_mirror = "";
  official.status = 401;
  r = get(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.status, 401);
}

// The mirror as the custom endpoint, its host written in other capitals:
// still the mirror, so no token, and its refusals move on.
TEST_F(HfApiTest, MirrorInOtherCapitalsIsStillTheMirror) {
  const std::string port = std::to_string(mirror.srv->port());
  // Replaces the mirror address the fixture set, so that the two spellings differ only in capitals
  // and the final slash.
  ScopedEnv spelled("SARVENIX_HF_MIRROR", "http://localhost:" + port);
  settings.custom_mirror = "http://LOCALHOST:" + port + "/";
  ASSERT_TRUE(get(true));
  mirror.status = 403;
  ASSERT_TRUE(get(true));
  // One list covers both calls: the first ends at the mirror with 200, the second goes on to node1
  // after the 403. No entry carries a token.
  EXPECT_EQ(asked(), (std::vector<std::string>{"mirror /api/models/o/n?blobs=true",
                                               "mirror /api/models/o/n?blobs=true",
                                               "node1 /api/hf/models/o/n?blobs=true"}));
}

TEST_F(HfApiTest, TransportFailuresMoveOnAndTheLastIsReported) {
  official.status = 503;
  std::string gone1 = node1.srv->url(""), gone2 = node2.srv->url("");
  // Stopped servers leave ports where nothing listens, so both nodes fail by connection after the
  // endpoint's 503. The last failure is then a refused connection, and the 503 must not appear in
  // the text.
  node1.srv->stop();
  node2.srv->stop();
  auto r = get(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("网络连接失败（")) << r.error();
  EXPECT_EQ(r.error().find("HTTP 503"), std::string::npos) << r.error();
  // The cause in the user's words, not the library's.
  EXPECT_NE(r.error().find("连接被拒绝"), std::string::npos) << r.error();

  // A base that accepts and never answers is given up at the limit.
  LoopbackServer silent([](const LoopRequest&, LoopConn& c) { c.pause(300s); });
  settings.accel_lines = {silent.url("")};
  official.status = 200;
  // The silent server would hold the request for 300 s. The call has to give it up after 300 ms
  // and then get its answer from the endpoint; the 60 s bound leaves room for a slow machine and
  // is still far below the full pause.
  timing.total = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  r = get(false);
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

TEST_F(HfApiTest, TokenIsTrimmedAndNeverLeavesTheEndpoint) {
  LoopbackServer elsewhere([](const LoopRequest&, LoopConn& c) { sx::test::serve_status(c, 200, "{}"); });
  // The handler uses elsewhere by reference, so elsewhere is declared first and outlives this
  // server.
  LoopbackServer endpoint([&](const LoopRequest&, LoopConn& c) {
    sx::test::serve_status(c, 302, "", "Location: " + elsewhere.url("/api/x") + "\r\n");
  });
  {
    // Holds for this block only; after it the fixture's official server is the endpoint again, as
    // the later checks expect.
    ScopedEnv hub("SARVENIX_HF_ENDPOINT", endpoint.url(""));
    ASSERT_TRUE(get(true));
    EXPECT_EQ(endpoint.requests()[0].header("Authorization"), "Bearer hf_secret");
    // The redirect was followed, but the header was dropped on the way to the other server.
    EXPECT_EQ(elsewhere.requests()[0].header("Authorization"), std::nullopt);
  }
  // A mirror the user typed is somebody else's server, on this machine too
  // and whatever the spelling.
  LoopbackServer custom([](const LoopRequest&, LoopConn& c) { sx::test::serve_status(c, 200, "{}"); });
  const std::string port = std::to_string(custom.port());
  for (const std::string& typed : {custom.url(""), "HTTP://127.0.0.1:" + port + "/", "http://localhost:" + port}) [&] {
    SCOPED_TRACE("typed = " + ::testing::PrintToString(typed));
    settings.custom_mirror = typed;
    ASSERT_TRUE(get(true)) << typed;
  }();
  // The count comes first, since the loop below would pass without checking anything if no request
  // had arrived.
  ASSERT_EQ(custom.requests().size(), 3u);
  for (auto& q : custom.requests()) EXPECT_EQ(q.header("Authorization"), std::nullopt);

  // The nodes' relays never get it.
  settings.custom_mirror = "";
  official.status = 500;
  ASSERT_TRUE(get(true));
  // The servers used above do not write to the fixture's log, so it holds just this call: the
  // token goes to the endpoint and is missing at the node.
  EXPECT_EQ(asked(), (std::vector<std::string>{"official /api/models/o/n?blobs=true Bearer hf_secret",
                                               "node1 /api/hf/models/o/n?blobs=true"}));

  settings.custom_mirror = "";
  // A token of blanks counts as none: the header is left out altogether instead of being sent
  // empty.
  settings.hf_token = "   ";
  official.status = 200;
  ASSERT_TRUE(get(true));
  EXPECT_EQ(asked(), (std::vector<std::string>{"official /api/models/o/n?blobs=true"}));
}

// Unknown keys are skipped, while a repeated known key, a missing rfilename or an lfs object
// without size fails the whole listing. A missing siblings list reads as empty, and so does an
// empty array.
TEST(RepoListing, ReadsSiblingsStrictly) {
  struct Case {
    const char* body;
    std::optional<std::string> error_has;  // nothing: read fine
    std::size_t count = 0;
  };
  // An array is read by position, its first element being the siblings: [[{...}]] gives one file,
  // and [[], []] is refused for its extra element.
  const Case cases[] = {
      {R"({"id":"o/n","siblings":[]})", std::nullopt, 0},
      {R"({"id":"o/n"})", std::nullopt, 0},
      {R"( {"siblings":[{"rfilename":"a.gguf","size":5,"lfs":{"size":9,"sha256":"x"},"x":1},{"rfilename":"b","size":null,"lfs":null}]} )",
       std::nullopt, 2},
      {R"([[{"rfilename":"a.gguf"}]])", std::nullopt, 1},
      {R"([])", std::nullopt, 0},
      {R"({"siblings":[],"siblings":[]})", "siblings", 0},
      {R"({"siblings":[{"size":1}]})", "rfilename", 0},
      {R"({"siblings":[{"rfilename":"a","rfilename":"b"}]})", "rfilename", 0},
      {R"({"siblings":[{"rfilename":"a","lfs":{}}]})", "size", 0},
      {R"({"siblings":[{"rfilename":"a","size":-1}]})", "size", 0},
      {R"({"siblings":[]} x)", "", 0},
      {R"("text")", "struct RepoInfo", 0},
      {R"({"siblings":{}})", "siblings", 0},
      {R"([[], []])", "", 0},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.body);
    auto r = sx::parse_repo_siblings(std::string_view(c.body));
    if (!c.error_has) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(r->siblings.size(), c.count) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_NE(r.error().find(*c.error_has), std::string::npos) << c.body << ": " << r.error();
    }
  }();
  // Picks its case by index, so a row put in ahead of it changes what the checks below read. The
  // plain size 5 and the lfs size 9 must stay apart, and null must read as absent.
  auto r = sx::parse_repo_siblings(std::string_view(cases[2].body));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->siblings[0].rfilename, "a.gguf");
  EXPECT_EQ(r->siblings[0].size, 5u);
  ASSERT_TRUE(r->siblings[0].lfs);
  EXPECT_EQ(r->siblings[0].lfs->size, 9u);
  EXPECT_FALSE(r->siblings[1].size);
  EXPECT_FALSE(r->siblings[1].lfs);

  // The listed digest is kept (in lower case) only when it is one.
  const std::string hex = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF";
  // A digest is 64 hex digits. The rejected ones are a short string, null, a number, 65 digits,
  // and 63 digits with a g; each leaves the field empty without failing the listing.
  const std::pair<std::string, std::string> digests[] = {
      {"\"" + hex + "\"", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"\"x\"", ""}, {"null", ""}, {"5", ""}, {"\"" + hex + "0\"", ""}, {"\"" + hex.substr(1) + "g\"", ""}};
  for (auto& [listed, kept] : digests) [&] {
    SCOPED_TRACE("listed = " + ::testing::PrintToString(listed));
    // The value is pasted in as raw JSON, which is why the string cases bring their own quotes.
    auto d = sx::parse_repo_siblings(R"({"siblings":[{"rfilename":"a.gguf","lfs":{"size":9,"sha256":)" + listed +
                                     R"(,"pointerSize":134}}]})");
    ASSERT_TRUE(d) << listed << ": " << d.error();
    EXPECT_EQ(d->siblings[0].lfs->sha256, kept) << listed;
  }();
}

TEST(HfEndpointChoice, IsTheCachedStatus) {
  sx::test::TestApp ta;
  EXPECT_EQ(sx::pick_hf_endpoint(ta.state), (NetStatus{true, true, true, false}));
  {
    // The lock ends with the block, so it is not held during the call that follows.
    std::lock_guard lk(ta.state.net_mu);
    ta.state.net_status = NetStatus{false, true, false, true};
  }
  EXPECT_EQ(sx::pick_hf_endpoint(ta.state), (NetStatus{false, true, false, true}));
}
