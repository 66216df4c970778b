/*
 * Checks the path from settings to a release list: building the ordered sources, fetching JSON
 * over HTTP, parsing it and vetting tags and file names. Each source pairs a list URL with a
 * rewrite function that maps GitHub download links to that source's own address. The source tests
 * declare Hosts first, because their expected URLs hold the addresses it pins. The fetch test uses
 * a loopback server whose handler reads local variables, so an answer is set before its request.
 */
#include "engine/release.hpp"

#include <gtest/gtest.h>

#include "support/loopback_server.hpp"
#include "support/test_app.hpp"

using sx::Release;
using sx::ReleaseNode;
using sx::test::LoopbackServer;
using sx::test::ScopedEnv;

namespace {

// The three service addresses, pinned so the expectations read plainly.
struct Hosts {
  ScopedEnv api{"SARVENIX_GITHUB_API", "https://api.gh.test"};
  ScopedEnv web{"SARVENIX_GITHUB", "https://gh.test"};
  ScopedEnv ms{"SARVENIX_MODELSCOPE", "https://ms.test"};
};

const std::string kAsset = "https://gh.test/ggml-org/llama.cpp/releases/download/b6000/llama-b6000-bin-ubuntu-x64.zip";

std::vector<std::string> labels(const std::vector<sx::ReleaseSource>& v) {
  std::vector<std::string> out;
  for (auto& s : v) out.push_back(s.label);
  return out;
}

}  // namespace

TEST(ReleaseSources, OrderUrlsAndRewrites) {
  Hosts h;
  std::vector<ReleaseNode> nodes{{"线路1", "https://n1.test"}, {"东京", "http://n2.test:8080"}};
  // The third argument decides where GitHub stands: true puts it first, false last. The copy and
  // then the nodes, in their given order, keep their relative places either way.
  auto up = sx::release_sources_with(nodes, "", true, "ggml-org/llama.cpp");
  EXPECT_EQ(labels(up), (std::vector<std::string>{"GitHub 官方", "国内源（免费）", "镜像 · 线路1", "镜像 · 东京"}));
  EXPECT_EQ(up[0].url, "https://api.gh.test/repos/ggml-org/llama.cpp/releases?per_page=8");
  EXPECT_EQ(up[1].url, "https://ms.test/models/quillborne/llama.cpp-releases/resolve/master/llama.cpp/releases.json");
  EXPECT_EQ(up[2].url, "https://n1.test/api/gh/releases?repo=ggml-org/llama.cpp");
  EXPECT_EQ(up[3].url, "http://n2.test:8080/api/gh/releases?repo=ggml-org/llama.cpp");
  EXPECT_EQ(up[0].rewrite(kAsset), kAsset);
  // The copy has a flatter layout: owner and releases/download disappear, and just the tag b6000
  // and the file name follow the folder.
  EXPECT_EQ(up[1].rewrite(kAsset),
            "https://ms.test/models/quillborne/llama.cpp-releases/resolve/master/llama.cpp/b6000/llama-b6000-bin-ubuntu-x64.zip");
  EXPECT_EQ(up[2].rewrite(kAsset), "https://n1.test/gh/ggml-org/llama.cpp/releases/download/b6000/llama-b6000-bin-ubuntu-x64.zip");
  // Every occurrence, not only the first.
  EXPECT_EQ(up[3].rewrite("https://gh.test/x?u=https://gh.test/y"), "http://n2.test:8080/gh/x?u=http://n2.test:8080/gh/y");
  // The copy form leaves other repositories and rewritten addresses alone.
  EXPECT_EQ(up[1].rewrite("https://gh.test/other/repo/releases/download/b1/a.zip"),
            "https://gh.test/other/repo/releases/download/b1/a.zip");
  EXPECT_EQ(up[1].rewrite(up[1].rewrite(kAsset)), up[1].rewrite(kAsset));

  auto down = sx::release_sources_with(nodes, "", false, "ggml-org/llama.cpp");
  EXPECT_EQ(labels(down), (std::vector<std::string>{"国内源（免费）", "镜像 · 线路1", "镜像 · 东京", "GitHub 官方"}));
  EXPECT_EQ(labels(sx::release_sources_with({}, "", true, "a/b")),
            (std::vector<std::string>{"GitHub 官方", "国内源（免费）"}));
  EXPECT_EQ(labels(sx::release_sources_with({}, "", false, "a/b")),
            (std::vector<std::string>{"国内源（免费）", "GitHub 官方"}));
  // A repository id without "/" names the copy's folder whole.
  EXPECT_EQ(sx::release_sources_with({}, "", true, "solo")[1].url,
            "https://ms.test/models/quillborne/llama.cpp-releases/resolve/master/solo/releases.json");
}

TEST(ReleaseSources, DownloadPrefix) {
  Hosts h;
  for (const char* empty : {"", "   ", "///", " \t/ "})
    EXPECT_EQ(sx::release_sources_with({}, empty, true, "ggml-org/llama.cpp")[0].rewrite(kAsset), kAsset) << empty;
  // Outer blanks and trailing slashes are trimmed, then one slash joins the prefix to the whole
  // original link, scheme included.
  EXPECT_EQ(sx::release_sources_with({}, "  https://proxy.test/dl/// ", true, "ggml-org/llama.cpp")[0].rewrite(kAsset),
            "https://proxy.test/dl/" + kAsset);
}

TEST(ReleaseList, Parsing) {
  // Two shapes are mixed: b6001 is an object with extra keys to ignore, b6000 is the compact array
  // form [tag, [[name, url, size]]]. Its size is the largest 64-bit value, which a detour through
  // double would round.
  const std::string gh = R"([{"url":"x","tag_name":"b6001","name":"b6001","assets":[
      {"name":"llama-b6001-bin-ubuntu-x64.zip","browser_download_url":"https://gh.test/a.zip","size":1234,
       "digest":"sha256:ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789","download_count":5},
      {"browser_download_url":"https://gh.test/b.zip","size":0,"name":"b.zip","digest":null}]},
    ["b6000",[["c.tar.gz","https://gh.test/c.tar.gz",18446744073709551615]]]])";
  auto r = sx::parse_releases(gh);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].tag_name, "b6001");
  ASSERT_EQ((*r)[0].assets.size(), 2u);
  EXPECT_EQ((*r)[0].assets[0].size, 1234u);
  EXPECT_EQ((*r)[0].assets[0].sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_EQ((*r)[0].assets[1].sha256, std::nullopt);
  EXPECT_EQ((*r)[1].assets[0], (sx::Asset{"c.tar.gz", "https://gh.test/c.tar.gz", UINT64_MAX, std::nullopt}));
  EXPECT_EQ(sx::parse_releases(" [] ").value(), std::vector<Release>{});

  // assets and size are required, size must be an unsigned integer that fits 64 bits
  // (18446744073709551616 is one too many), a repeated key is an error, and compact arrays may not
  // be cut short. A lone object, trailing text and empty input fail as well.
  const char* bad[] = {
      R"([{"tag_name":"b1"}])",
      R"([{"tag_name":"b1","assets":[{"name":"a","browser_download_url":"u"}]}])",
      R"([{"tag_name":"b1","assets":[{"name":"a","browser_download_url":"u","size":-1}]}])",
      R"([{"tag_name":"b1","assets":[{"name":"a","browser_download_url":"u","size":1.5}]}])",
      R"([{"tag_name":"b1","assets":[{"name":"a","browser_download_url":"u","size":"1"}]}])",
      R"([{"tag_name":"b1","assets":[{"name":"a","browser_download_url":"u","size":18446744073709551616}]}])",
      R"([{"tag_name":1,"assets":[]}])",
      R"([{"tag_name":"b1","tag_name":"b2","assets":[]}])",
      R"([["b1"]])",
      R"([["b1",[["a","u"]]]])",
      R"({"message":"Not Found"})",
      R"([] x)",
      "",
  };
  for (auto* b : bad) EXPECT_FALSE(sx::parse_releases(b)) << b;
}

TEST(ReleaseList, Fetching) {
  std::string body = R"([{"tag_name":"b1","assets":[]}])";
  int status = 200;
  LoopbackServer srv([&](const sx::test::LoopRequest& req, sx::test::LoopConn& c) {
    if (req.target == "/slow") {
      // Promises 100 bytes, sends one, then stays silent for 3 seconds, far past the 500 ms limit
      // the client is given below.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[");
      c.pause(std::chrono::milliseconds(3000));
      c.close_after();
      return;
    }
    sx::test::serve_status(c, status, body);
  });
  auto ok = sx::fetch_releases(srv.url("/list"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->at(0).tag_name, "b1");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Sarvenix/0.1");

  body = "[]";
  EXPECT_EQ(sx::fetch_releases(srv.url("/list")).value(), std::vector<Release>{});

  struct Case {
    int status;
    std::string body, text;
  };
  // The body [] would parse, so the first four rows show that a bad status wins over the body. 403
  // and 429 add the rate limit hint; the parse error names the index of the broken release.
  const Case cases[] = {
      {429, "[]", "HTTP 429（GitHub 接口访问次数超限）"},
      {403, "[]", "HTTP 403（GitHub 接口访问次数超限）"},
      {404, "[]", "HTTP 404"},
      {500, "[]", "HTTP 500"},
      {200, R"([{"tag_name":"b1"}])", "解析版本信息失败：[0]: missing field `assets`"},
  };
  // Calling a lambda per case lets ASSERT_FALSE leave just that case; in a bare loop it would end
  // the whole test.
  for (auto& c : cases) [&] {
    SCOPED_TRACE("case " + std::to_string(&c - std::data(cases)));
    status = c.status;
    body = c.body;
    auto r = sx::fetch_releases(srv.url("/list"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }();

  // The status line is sent at once, so running out of time in the body surfaces as a parse
  // failure, not as a connection failure.
  auto slow = sx::fetch_releases(srv.url("/slow"), {std::chrono::milliseconds(500)});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("解析版本信息失败：")) << slow.error();

  int port = srv.port();
  srv.stop();
  auto gone = sx::fetch_releases("http://127.0.0.1:" + std::to_string(port) + "/list");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "连接失败：连接被拒绝：这个地址上没有服务在运行");
}

TEST(ReleaseNames, TagsAndAssetNames) {
  for (const char* t : {"b6000", "v1.2.3-rc_1", "B.1"}) EXPECT_TRUE(sx::safe_release_tag(t)) << t;
  // Dots are allowed inside a tag, but . and .. as whole tags are not; nor are separators, blanks,
  // line breaks or non-ASCII letters.
  for (const char* t : {"", ".", "..", "b1/../x", "b 1", "b1\\x", "标签", "b1\n"})
    EXPECT_FALSE(sx::safe_release_tag(t)) << t;
  // Looser than tags: blanks pass, and ..zip is accepted because the dot names are refused just as
  // exact matches, next to empty names and names with a slash.
  for (const char* n : {"llama-b1-bin-ubuntu-x64.zip", "..zip", "a b.zip"}) EXPECT_TRUE(sx::safe_asset_name(n)) << n;
  for (const char* n : {"", ".", "..", "../x.zip", "a/b.zip", "/x.zip"}) EXPECT_FALSE(sx::safe_asset_name(n)) << n;
}

TEST(ReleaseSources, FromSettings) {
  Hosts h;
  sx::Settings s = sx::settings_default();
  // Lines are trimmed before use, so the preferred line matches the second one despite its blanks.
  // It moves ahead of the other mirror but keeps the number of its place in the settings, hence
  // 线路2 before 线路1.
  s.accel_lines = {"https://n1.test/", " https://n2.test "};
  s.preferred_line = "https://n2.test";
  s.github_mirror = "https://p.test/";
  auto v = sx::release_sources(s, false, "ggml-org/llama.cpp");
  EXPECT_EQ(labels(v), (std::vector<std::string>{"国内源（免费）", "镜像 · 线路2", "镜像 · 线路1", "GitHub 官方"}));
  EXPECT_EQ(v[1].url, "https://n2.test/api/gh/releases?repo=ggml-org/llama.cpp");
  EXPECT_EQ(v[3].rewrite(kAsset), "https://p.test/" + kAsset);
}
