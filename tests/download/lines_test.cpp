// The download lines: addresses on every line, the order of the lines, and
// the multi-line driver against loopback stand-ins for the official
// endpoint, the mirror, ModelScope and two nodes.
#include <sys/statvfs.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "download/download_fixture.hpp"
#include "download/lines.hpp"
#include "download/segmented.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace sx::test;
using sx::NetStatus;
using sx::RepoFileTarget;
using sx::Settings;

namespace {

NetStatus net(bool hf_ok, bool mirror_ok, bool checked) { return NetStatus{hf_ok, true, mirror_ok, checked}; }

std::vector<std::string> labels(const std::vector<sx::DownloadLine>& lines) {
  std::vector<std::string> out;
  for (auto& l : lines) out.push_back(l.label);
  return out;
}

}  // namespace

TEST(LineAddresses, EndpointEncodingHostAndPort) {
  ScopedEnv hf("SARVENIX_HF_ENDPOINT", "https://hf.example");
  EXPECT_EQ(sx::hf_endpoint(""), "https://hf.example");
  EXPECT_EQ(sx::hf_endpoint("  \t "), "https://hf.example");
  EXPECT_EQ(sx::hf_endpoint(" 10.2.3.4:8080/ "), "https://10.2.3.4:8080");
  EXPECT_EQ(sx::hf_endpoint("http://10.1.1.1:8080//"), "http://10.1.1.1:8080");
  // The scheme in any letter case is the scheme.
  EXPECT_EQ(sx::hf_endpoint("HTTP://x.example"), "http://x.example");
  EXPECT_EQ(sx::hf_endpoint(" HTTPS://hf-mirror.example/ "), "https://hf-mirror.example");
  EXPECT_EQ(sx::hf_endpoint("Http://localhost:9/"), "http://localhost:9");
  EXPECT_EQ(sx::hf_file_url("HTTPS://m.example", "o/n", "x.gguf"), "https://m.example/o/n/resolve/main/x.gguf");

  EXPECT_EQ(sx::encode_repo_path("sub dir/Model Q4+K.gguf"), "sub%20dir/Model%20Q4%2BK.gguf");
  EXPECT_EQ(sx::encode_repo_path("/a//b/"), "/a//b/");
  EXPECT_EQ(sx::encode_path_segment("模型"), "%E6%A8%A1%E5%9E%8B");
  EXPECT_EQ(sx::encode_path_segment("a/b~c_d.e-f"), "a%2Fb~c_d.e-f");

  EXPECT_EQ(sx::hf_file_url("", "o/n", "a b.gguf"), "https://hf.example/o/n/resolve/main/a%20b.gguf");
  EXPECT_EQ(sx::node_file_url("https://n.example", "o/n", "x.gguf"),
            "https://n.example/hf/o/n/resolve/main/x.gguf");

  struct HostCase {
    const char* url;
    std::optional<std::string> host;
    std::optional<unsigned> port;
  };
  for (const auto& c : std::vector<HostCase>{
           {"https://10.0.0.7:8443/x", "10.0.0.7", 8443u},
           {"https://n.example", "n.example", 443u},
           {"http://n.example/a", "n.example", 80u},
           {"http://localhost:9/a", "localhost", 9u},
           {"n.example/x", std::nullopt, std::nullopt},
           {"https:///x", std::nullopt, 443u},
           {"https://user@n.example/", "user@n.example", 443u},
           {"ftp://n.example", "n.example", std::nullopt},
           {"https://n.example:99999", "n.example", std::nullopt},
       }) {
    EXPECT_EQ(sx::url_host(c.url), c.host) << c.url;
    EXPECT_EQ(sx::url_effective_port(c.url), c.port) << c.url;
  }
}

TEST(LineAddresses, TokenGoesOnlyToTheOfficialEndpointOverTls) {
  ScopedEnv mirror("SARVENIX_HF_MIRROR", "https://mirror.example");
  Settings s;
  s.hf_token = "  hf_secret \n";
  const sx::HttpHeaders bearer{{"Authorization", "Bearer hf_secret"}};
  for (const char* hub : {"https://huggingface.example", "http://127.0.0.1:8080", "http://localhost:1",
                          "http://[::1]:8080"}) {
    ScopedEnv endpoint("SARVENIX_HF_ENDPOINT", hub);
    EXPECT_EQ(sx::hf_auth_headers(s, std::string(hub) + "/api/"), bearer) << hub;
  }
  ScopedEnv endpoint("SARVENIX_HF_ENDPOINT", "https://huggingface.example");
  EXPECT_EQ(sx::hf_auth_headers(s, "https://huggingface.example/api/"), bearer);
  // The host libcurl connects to decides, and a user name in front of it is
  // refused: these would reach 192.0.2.2 and hf.example.
  EXPECT_TRUE(sx::hf_auth_headers(s, "http://localhost:1@192.0.2.2:18805").empty());
  EXPECT_TRUE(sx::hf_auth_headers(s, "http://127.0.0.1@192.0.2.2/api/").empty());
  EXPECT_TRUE(sx::hf_auth_headers(s, "https://user:pw@hf.example/api/").empty());
  EXPECT_TRUE(sx::hf_auth_headers(s, "http://hf.example/api/").empty());
  EXPECT_TRUE(sx::hf_auth_headers(s, "https://mirror.example/api/").empty());
  EXPECT_TRUE(sx::hf_auth_headers(s, "hf.example").empty());
  s.hf_token = "   ";
  EXPECT_TRUE(sx::hf_auth_headers(s, "https://huggingface.example/api/").empty());
}

// The token goes to the hub's own server, written in any form, and to no
// other: not to the public mirror however it is spelled (a trailing dot, the
// default port written, an encoded dot), not to mirrors the user typed, not
// to look-alike hosts.
TEST(LineAddresses, TokenGoesToTheHubAloneInAnySpelling) {
  ScopedEnv hub("SARVENIX_HF_ENDPOINT", "https://hf.example");
  ScopedEnv mirror("SARVENIX_HF_MIRROR", "https://hf-mirror.example");
  Settings s;
  s.hf_token = "hf_secret";
  const sx::HttpHeaders bearer{{"Authorization", "Bearer hf_secret"}};
  for (const char* base : {"https://hf.example/api/", "HTTPS://HF.Example/api/", "https://hf.example:443/api/",
                           "https://hf.example./api/", "https://HF.example.:443"})
    EXPECT_EQ(sx::hf_auth_headers(s, base), bearer) << base;
  for (const char* base : {"https://hf-mirror.example", "https://hf-mirror.example.", "https://HF-Mirror.example.:443",
                           "https://hf-mirror.example%2e", "https://hf-mirror.example%2E/api/",
                           "http://127.0.0.1:18080", "http://[::1]:18080/api/", "http://localhost:18080",
                           "https://hf.example.other/api/", "https://hf.example:8443/api/", "http://hf.example/api/",
                           "https://x@hf.example/api/", "https://evil.example/hf.example"})
    EXPECT_TRUE(sx::hf_auth_headers(s, base).empty()) << base;
  for (const char* spelled : {"https://hf-mirror.example.", "https://HF-Mirror.example.:443", "https://hf-mirror.example%2e"})
    EXPECT_TRUE(sx::is_hf_mirror_address(spelled)) << spelled;
}

// The mirror is one server however its address is spelled: scheme and host
// in any letter case, the port written or the scheme's own.
TEST(LineAddresses, MirrorInOtherSpellingsGetsNoToken) {
  Settings s;
  s.hf_token = "hf_secret";
  const sx::HttpHeaders bearer{{"Authorization", "Bearer hf_secret"}};
  struct Case {
    const char* mirror;
    const char* base;
    bool token;
  };
  for (const auto& c : std::vector<Case>{
           {"http://localhost:18080", "http://LOCALHOST:18080/api/", false},
           {"http://localhost:18080", "HTTP://LocalHost:18080", false},
           {"http://localhost:18080", "http://localhost:018080/api/", false},
           {"https://mirror.example", "https://MIRROR.example:443/api/", false},
           {"https://Mirror.Example:443", "https://mirror.example/x", false},
           {"http://localhost:18080", "http://localhost:18081/api/", true},
           {"http://localhost:18080", "http://127.0.0.1:18080/api/", true},
           {"https://mirror.example", "https://mirror.example.other/api/", true},
       }) {
    ScopedEnv mirror("SARVENIX_HF_MIRROR", c.mirror);
    // Even where the hub stands at that very address.
    ScopedEnv endpoint("SARVENIX_HF_ENDPOINT", c.base);
    EXPECT_EQ(sx::hf_auth_headers(s, c.base), c.token ? bearer : sx::HttpHeaders{}) << c.mirror << " " << c.base;
    EXPECT_EQ(sx::is_hf_mirror_address(c.base), !c.token) << c.mirror << " " << c.base;
  }
}

TEST(LineOrder, FollowsNetworkStatusAndSettings) {
  ScopedEnv hf("SARVENIX_HF_ENDPOINT", "https://hf.example");
  const std::string n1 = "https://n1.example", n2 = "http://localhost:8123";
  struct Case {
    const char* name;
    NetStatus net;
    std::string hf_mirror, custom_mirror, preferred_line, preferred_ip;
    bool probe_ok;
    bool probe_asked;
    std::vector<std::string> want;
  };
  const std::string N1 = "高速下载 · 线路1", N2 = "高速下载 · 线路2";
  std::vector<Case> cases = {
      {"before any check", net(true, true, false), "", "", "", "", true, true,
       {"加速服务 2", "加速服务", N1, N2, "官方源"}},
      {"before any check, ModelScope lacks a file", net(true, true, false), "", "", "", "", false, true,
       {"加速服务", N1, N2, "官方源"}},
      {"checked, HF reachable", net(true, true, true), "", "", "", "", true, false, {"官方源", N1, N2}},
      {"checked, HF unreachable, mirror reachable", net(false, true, true), "", "", "", "", true, true,
       {"加速服务 2", "加速服务", N1, N2}},
      {"checked, HF and mirror unreachable", net(false, false, true), "", "", "", "", true, true,
       {"加速服务 2", N1, N2}},
      {"mirrors off", net(true, true, false), "off", "", "", "", true, false, {N1, N2, "官方源"}},
      {"custom endpoint", net(true, true, false), "", "hf.local", "", "", true, false, {N1, N2, "官方源"}},
      {"picked server of the second node", net(true, true, true), "", "", n2, "127.0.0.2", true, false,
       {"官方源", N2 + " · 指定服务器", N1, N2}},
      {"picked node with a word for an address", net(true, true, true), "", "", n2, "fast", true, false,
       {"官方源", N2, N1}},
      {"only the nodes", net(false, true, true), "off", "", "", "", true, false, {N1, N2}},
  };
  for (auto& c : cases) {
    Settings s;
    s.accel_lines = {n1 + "/", " " + n2};
    s.hf_mirror = c.hf_mirror;
    s.custom_mirror = c.custom_mirror;
    s.preferred_line = c.preferred_line;
    s.preferred_ip = c.preferred_ip;
    int asked = 0;
    auto lines = sx::build_download_lines(s, c.net, [&] {
      ++asked;
      return c.probe_ok;
    });
    EXPECT_EQ(labels(lines), c.want) << c.name;
    EXPECT_EQ(asked, c.probe_asked ? 1 : 0) << c.name;
    for (auto& l : lines) {
      bool first_official = l.label == "官方源" && &l == &lines.front() && c.net.checked;
      bool speed_checked = first_official || l.label == "加速服务" || l.label == "加速服务 2";
      EXPECT_EQ(l.min_speed.has_value(), speed_checked) << c.name << " " << l.label;
      EXPECT_EQ(l.pin.has_value(), l.label.ends_with("指定服务器")) << c.name << " " << l.label;
    }
  }

  Settings none;
  none.accel_lines = {};
  EXPECT_TRUE(sx::build_download_lines(none, net(false, true, true), [] { return true; }).size() == 2);
  none.hf_mirror = "off";
  EXPECT_TRUE(sx::build_download_lines(none, net(false, true, true), [] { return true; }).empty());

  // The pin holds the node's own port, so the picked server is the one reached.
  Settings p;
  p.accel_lines = {n1, n2};
  p.preferred_line = n2;
  p.preferred_ip = "::1";
  auto lines = sx::build_download_lines(p, net(true, true, true), {});
  ASSERT_TRUE(lines[1].pin);
  EXPECT_EQ(lines[1].pin->host, "localhost");
  EXPECT_EQ(lines[1].pin->address, "::1");
  EXPECT_EQ(lines[1].pin->port, 8123u);
  EXPECT_EQ(lines[1].build_url("o/n", "a.gguf"), n2 + "/hf/o/n/resolve/main/a.gguf");
  p.preferred_line = n1;
  p.preferred_ip = "10.0.0.5";
  lines = sx::build_download_lines(p, net(true, true, true), {});
  ASSERT_TRUE(lines[1].pin);
  EXPECT_EQ(lines[1].pin->port, 443u);

  for (auto& [label, want] : std::vector<std::pair<std::string, unsigned>>{
           {"高速下载 · x", 6}, {"加速服务", 4}, {"加速服务 2", 4}, {"官方源", 8}, {"加速服务 3", 8}})
    EXPECT_EQ(sx::line_connections(label), want) << label;
}

TEST(ModelScopeProbe, JudgesTheAnswerToOneRangedByte) {
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t size;
    bool want;
  };
  std::vector<Case> cases = {
      {"206 of that size", "206 X\r\nContent-Range: bytes 0-0/1000\r\nContent-Length: 1", 1000, true},
      {"206 of another size", "206 X\r\nContent-Range: bytes 0-0/1000\r\nContent-Length: 1", 999, false},
      {"206, size unknown", "206 X\r\nContent-Range: bytes 0-0/7\r\nContent-Length: 1", 0, true},
      {"206 with a plus", "206 X\r\nContent-Range: bytes 0-0/ +1000 \r\nContent-Length: 1", 1000, true},
      {"206 without Content-Range", "206 X\r\nContent-Length: 1", 0, false},
      {"206 with a star", "206 X\r\nContent-Range: bytes 0-0/*\r\nContent-Length: 1", 0, false},
      {"200 of that length", "200 X\r\nContent-Length: 1000", 1000, true},
      {"200 of another length", "200 X\r\nContent-Length: 1000", 5, false},
      {"200 of unknown length", "200 X\r\nConnection: close", 0, false},
      {"a web page", "206 X\r\nContent-Type: Text/HTML; charset=utf-8\r\nContent-Range: bytes 0-0/1000\r\nContent-Length: 1", 1000, false},
      {"a JSON error", "200 X\r\nContent-Type: application/problem+json\r\nContent-Length: 1000", 1000, false},
      {"not found", "404 X\r\nContent-Length: 1", 0, false},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.name);
    LoopbackServer srv([&](const LoopRequest&, LoopConn& conn) {
      conn.close_after();
      conn.send("HTTP/1.1 " + c.head + "\r\n\r\n" + std::string(c.head.starts_with("200 X\r\nConnection") ? 3000 : 1, 'x'));
    });
    auto client = sx::HttpClient::create({});
    ASSERT_TRUE(client);
    EXPECT_EQ(sx::probe_ranged_file(*client, srv.url("/f"), c.size), c.want) << c.name;
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].header("Range"), "bytes=0-0");
  }();
  auto client = sx::HttpClient::create({});
  LoopbackServer gone([](const LoopRequest&, LoopConn&) {});
  std::string url = gone.url("/f");
  gone.stop();
  EXPECT_FALSE(sx::probe_ranged_file(*client, url, 0));
}

// Stand-ins for every line: each answers by a table the test changes.
class LineDriverTest : public ::testing::Test {
 protected:
  struct Stand {
    std::unique_ptr<LoopbackServer> srv;
    std::atomic<int> status{200};  // what file requests get
  };

  LineDriverTest() {
    for (auto* s : {&official, &mirror, &modelscope, &node1, &node2}) {
      s->srv = std::make_unique<LoopbackServer>([this, s](const LoopRequest& q, LoopConn& c) { answer(*s, q, c); });
    }
    env.emplace_back(std::make_unique<ScopedEnv>("SARVENIX_HF_ENDPOINT", official.srv->url("")));
    env.emplace_back(std::make_unique<ScopedEnv>("SARVENIX_HF_MIRROR", mirror.srv->url("")));
    env.emplace_back(std::make_unique<ScopedEnv>("SARVENIX_MODELSCOPE", modelscope.srv->url("")));
    settings.accel_lines = {node1.srv->url(""), node2.srv->url("")};
    settings.hf_token = "hf_secret";
    tm.pause_step = 1ms;
    tm.download.connect_timeout = 2s;
    tm.download.head_timeout_floor = 1500ms;
    data = blob(4000, 7);
    targets = {RepoFileTarget{"org/model", "sub/m.gguf", data.size(), dir / "out" / "m.bin"}};
  }

  void answer(Stand& s, const LoopRequest& q, LoopConn& c) {
    int st = s.status.load();
    if (q.target.find("missing") != std::string::npos) st = 404;
    if (st == 200) serve_blob(q, c, data, how);
    else serve_status(c, st, "{\"error\":\"stand-in refused\"}", "Content-Type: application/json\r\n");
  }

  std::expected<void, std::string> run(NetStatus n) {
    return sx::download_files_any_line(app.app, "job", targets, settings, n, cancel, tm, disks);
  }

  static std::vector<std::string> paths(Stand& s) {
    std::vector<std::string> out;
    for (auto& r : s.srv->requests()) out.push_back(r.target);
    return out;
  }
  static std::vector<std::string> ranges(LoopbackServer& s) {
    std::vector<std::string> out;
    for (auto& r : s.requests()) out.push_back(r.header("Range").value_or(""));
    return out;
  }
  static bool any_auth(Stand& s) {
    for (auto& r : s.srv->requests())
      if (r.header("Authorization")) return true;
    return false;
  }
  // The last progress event, an empty object (and a failure of the test)
  // when there is none.
  nlohmann::json last_progress() {
    auto v = app.events.named("download-progress");
    if (v.empty()) {
      ADD_FAILURE() << "no download-progress event";
      return nlohmann::json::object();
    }
    return v.back().payload;
  }
  std::string last_route() {
    auto r = routes();
    if (r.empty()) {
      ADD_FAILURE() << "no route in the progress events";
      return {};
    }
    return r.back();
  }
  std::vector<std::string> routes() {
    std::vector<std::string> out;
    for (auto& e : app.events.named("download-progress")) {
      std::string r = e.payload.value("route", "");
      if (out.empty() || out.back() != r) out.push_back(r);
    }
    return out;
  }

  TempDir dir;
  Stand official, mirror, modelscope, node1, node2;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  TestApp app;
  Settings settings;
  sx::LineDriverTiming tm;
  sx::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  sx::DiskLister disks = [] { return std::vector<sx::SysDisk>{}; };
  std::string data;
  sx::test::BlobAnswer how;  // how the stand-ins send the file
  std::vector<RepoFileTarget> targets;
};

TEST_F(LineDriverTest, FailingLinesGiveWayAndOnlyTheOfficialEndpointSeesTheToken) {
  // Before the first network check: mirror, nodes, then the official line.
  mirror.status = 500;
  modelscope.status = 404;
  node1.status = 503;
  node2.status = 429;
  ASSERT_TRUE(run(net(true, true, false)));
  EXPECT_SAME_BYTES(file_text(targets[0].dest), data);

  EXPECT_EQ(paths(mirror), std::vector<std::string>{"/org/model/resolve/main/sub/m.gguf"});
  EXPECT_EQ(paths(modelscope), std::vector<std::string>{"/models/org/model/resolve/master/sub/m.gguf"});
  EXPECT_EQ(paths(node1), std::vector<std::string>{"/hf/org/model/resolve/main/sub/m.gguf"});
  EXPECT_EQ(paths(node2).size(), 1u);
  ASSERT_EQ(official.srv->requests().size(), 1u);
  EXPECT_EQ(official.srv->requests()[0].header("Authorization"), "Bearer hf_secret");
  EXPECT_FALSE(any_auth(mirror));
  EXPECT_FALSE(any_auth(modelscope));
  EXPECT_FALSE(any_auth(node1));
  EXPECT_FALSE(any_auth(node2));
  auto last = last_progress();
  EXPECT_EQ(last.value("status", ""), "done");
  EXPECT_EQ(last.value("route", ""), "官方源");
}

TEST_F(LineDriverTest, ModelScopeServesWhenEveryFilePassesItsProbe) {
  ASSERT_TRUE(run(net(false, true, true)));
  EXPECT_SAME_BYTES(file_text(targets[0].dest), data);
  // The probe, then the download itself.
  EXPECT_EQ(modelscope.srv->requests().size(), 2u);
  EXPECT_TRUE(mirror.srv->requests().empty());
  EXPECT_TRUE(official.srv->requests().empty());
  EXPECT_EQ(last_route(), "加速服务 2");
}

// A line that refuses the file or does not have it is only that line's
// failure: the next line is asked, and the one that has it delivers.
TEST_F(LineDriverTest, RefusalOrAMissingFileMovesOnToTheNextLine) {
  settings.hf_mirror = "off";
  for (int status : {403, 401, 404, 410, 451, 408, 400, 405, 502}) [&] {
    SCOPED_TRACE(status);
    fs::remove(targets[0].dest);
    for (auto* s : {&official, &node1, &node2}) s->srv->clear_requests();
    node1.status = status;
    ASSERT_TRUE(run(net(false, false, true)));
    EXPECT_SAME_BYTES(file_text(targets[0].dest), data);
    EXPECT_EQ(node1.srv->requests().size(), 1u);
    EXPECT_EQ(node2.srv->requests().size(), 1u);
  }();
  // The official line too, and a refusal on the mirror as before.
  node1.status = 200;
  for (int status : {403, 408, 400}) [&] {
    SCOPED_TRACE(status);
    for (auto* s : {&official, &mirror, &node1}) s->srv->clear_requests();
    fs::remove(targets[0].dest);
    official.status = status;
    ASSERT_TRUE(run(net(true, true, true)));
    EXPECT_EQ(official.srv->requests().size(), 1u);
    EXPECT_EQ(node1.srv->requests().size(), 1u);
  }();
  settings.hf_mirror = "";
  fs::remove(targets[0].dest);
  for (auto* s : {&official, &mirror, &modelscope, &node1, &node2}) s->srv->clear_requests();
  mirror.status = 403;
  modelscope.status = 404;
  node1.status = 500;
  ASSERT_TRUE(run(net(false, true, true)));
  EXPECT_EQ(mirror.srv->requests().size(), 1u);
  EXPECT_EQ(node2.srv->requests().size(), 1u);

  // When no line has it, every line's answer is in the text.
  fs::remove(targets[0].dest);
  settings.hf_mirror = "off";
  node1.status = 404;
  node2.status = 403;
  auto r = run(net(false, false, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "所有线路都下载失败：高速下载 · 线路1：没有找到这个文件（HTTP 404）；高速下载 · 线路2：stand-in refused。"
            "请稍后再点下载重试");
  // In plain words whatever the lines answered, and only after the last one.
  fs::remove(targets[0].dest);
  official.status = 408;
  node1.status = 503;
  node2.status = 400;
  for (auto* s : {&official, &node1, &node2}) s->srv->clear_requests();
  r = run(net(true, true, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "所有线路都下载失败：官方源：服务器响应超时（HTTP 408）；高速下载 · 线路1：服务器繁忙（HTTP 503）；"
            "高速下载 · 线路2：这条线路现在给不了这个文件（HTTP 400）。请稍后再点下载重试");
  EXPECT_FALSE(node2.srv->requests().empty());
}

// A line that answers the resume with the whole file steps aside in the
// first pass while a later line may serve the range; when none does, the
// answer is read in the next pass. Where the listing gives the file's digest
// it is read past the bytes the part holds, which are never written again
// (the stand-ins' differ there), and the progress never drops; the check at
// the end has the last word. Without a digest the held bytes are compared
// with the answer's, and where they differ the file is the answer's, never a
// splice of the two.
TEST_F(LineDriverTest, WholeAnswerToAResumeNeverCostsTheKeptBytes) {
  settings.hf_mirror = "off";
  const std::string file = data;
  for (std::size_t i = 0; i < 1000; ++i) data[i] = static_cast<char>(~data[i]);
  const fs::path part = sx::part_path(targets[0].dest);
  how.honor_range = false;
  node2.status = 404;
  for (bool listed : {true, false}) [&] {
    SCOPED_TRACE(listed ? "listed digest" : "no digest");
    fs::remove(targets[0].dest);
    node1.srv->clear_requests();
    node2.srv->clear_requests();
    const std::size_t seen = app.events.named("download-progress").size();
    fs::create_directories(part.parent_path());
    put(part, file.substr(0, 1000));
    sx::save_part_meta(part, {file.size(), 0, {}, {}});
    targets[0].sha256.clear();
    if (listed) {
      sx::Sha256 h;
      h.add(file.data(), file.size());
      targets[0].sha256 = h.hex();
    }
    ASSERT_TRUE(run(net(false, false, true)));
    EXPECT_SAME_BYTES(file_text(targets[0].dest), listed ? file : data);
    EXPECT_EQ(ranges(*node1.srv), (std::vector<std::string>{"bytes=1000-", "bytes=1000-"}));
    EXPECT_EQ(node2.srv->requests().size(), 1u);
    if (!listed) return;
    auto events = app.events.named("download-progress");
    for (std::size_t n = seen; n < events.size(); ++n) {
      auto& e = events[n].payload;
      if (e.value("status", "") == "downloading" && e.value("message", "").empty()) {
        EXPECT_GE(e.value("done", 0ull), 1000u);
      }
    }
  }();
}

// Lines that answer with the whole file and junk after it, without a
// length: the answer is read no further than the file's size and proves
// nothing about the bytes the part held, which stay as they were. The
// progress never passes the whole, and the last text says a part is kept
// only when one is.
TEST_F(LineDriverTest, AnswerLongerThanTheFileKeepsThePartAndSaysWhatIsTrue) {
  settings.hf_mirror = "off";
  const std::string file = blob(200000, 62);
  data = file + blob(64 << 10, 63);
  how.honor_range = false;
  how.length = false;
  targets[0].size = file.size();
  const fs::path part = sx::part_path(targets[0].dest);
  const std::string one = "这条线路给的数据比文件大小（200000 字节）还长，不是这个文件，换线路下载";
  const std::string lines = "所有线路都下载失败：高速下载 · 线路1：" + one + "；高速下载 · 线路2：" + one + "。";
  for (std::uint64_t held : {88000u, 0u}) [&] {
    SCOPED_TRACE(held);
    fs::create_directories(part.parent_path());
    fs::remove(part);
    if (held) {
      put(part, file.substr(0, held));
      sx::save_part_meta(part, {file.size(), 0, {}, {}});
    }
    const std::size_t seen = app.events.named("download-progress").size();
    auto r = run(net(false, false, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), lines + (held ? "已下载的部分会保留，稍后再点下载会接着下" : "请稍后再点下载重试"));
    EXPECT_FALSE(fs::exists(targets[0].dest));
    EXPECT_SAME_BYTES(fs::exists(part) ? file_text(part) : "", file.substr(0, held));
    auto events = app.events.named("download-progress");
    for (std::size_t n = seen; n < events.size(); ++n) {
      auto& e = events[n].payload;
      if (e.value("status", "") != "downloading") continue;
      EXPECT_LE(e.value("done", 0ull), file.size());
      EXPECT_GE(e.value("done", 0ull), held);
    }
  }();
}

// A job with one line has no other line to turn to.
TEST_F(LineDriverTest, OneLineJobIsNotToldToSwitchLines) {
  settings.hf_mirror = "off";
  targets[0].size = data.size() + 1;
  auto r = run(net(false, false, true));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("高速下载 · 线路1：这条线路上的文件大小和列表里的不一致（4000/4001），换线路下载"),
            std::string::npos)
      << r.error();
  settings.accel_lines = {node1.srv->url("")};
  r = run(net(false, false, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "所有线路都下载失败：高速下载 · 线路1：服务器上的文件大小和列表里的不一致（4000/4001），请稍后再试。"
            "请稍后再点下载重试");
}

TEST_F(LineDriverTest, FourPassesThenOneJoinedText) {
  for (auto* s : {&official, &mirror, &modelscope, &node1, &node2}) s->status = 500;
  auto r = run(net(false, true, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "所有线路都下载失败：加速服务：服务器繁忙（HTTP 500）；高速下载 · 线路1：服务器繁忙（HTTP 500）；"
            "高速下载 · 线路2：服务器繁忙（HTTP 500）。请稍后再点下载重试");
  EXPECT_EQ(mirror.srv->requests().size(), 4u);
  EXPECT_EQ(node2.srv->requests().size(), 4u);
  EXPECT_EQ(modelscope.srv->requests().size(), 1u);  // probed once per call
  EXPECT_TRUE(official.srv->requests().empty());

  settings.hf_mirror = "off";
  settings.accel_lines = {};
  auto t0 = std::chrono::steady_clock::now();
  r = run(net(false, true, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "现在没有能用的下载线路（连不上 HuggingFace，也没有可用的加速服务或下载服务器），请检查网络后再点下载");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(LineDriverTest, CancelDuringAPauseEndsWithinAStep) {
  for (auto* s : {&official, &mirror, &modelscope, &node1, &node2}) s->status = 500;
  // A pause of a minute between passes, ended within its first step.
  tm.pause_step = 200ms;
  tm.pause_steps = 300;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel->store(true);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(net(false, true, true));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "已取消");
  EXPECT_LT(took, 30s);
  EXPECT_EQ(node1.srv->requests().size(), 1u);
  // The page learns that the job is paused, though no transfer was running.
  auto last = last_progress();
  EXPECT_EQ(last.value("status", ""), "cancelled");
  EXPECT_EQ(last.value("total", 0u), data.size());
}

TEST_F(LineDriverTest, PickedServerIsReachedAtItsNodesPort) {
  // The node is named by a host name; its picked server is 127.0.0.2 on the
  // node's own port, and 127.0.0.1 on that port must not be asked.
  const int port = node1.srv->port();
  std::unique_ptr<LoopbackServer> picked;
  for (int i = 0; i < 5 && !(picked && picked->bound()); ++i)
    picked = std::make_unique<LoopbackServer>([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data); },
                                              "127.0.0.2", port);
  ASSERT_TRUE(picked->bound());
  node1.status = 500;
  const std::string base = "http://localhost:" + std::to_string(port);
  settings.accel_lines = {base, node2.srv->url("")};
  settings.preferred_line = base;
  settings.preferred_ip = "127.0.0.2";
  settings.hf_mirror = "off";
  ASSERT_TRUE(run(net(false, true, true)));
  EXPECT_EQ(picked->requests().size(), 1u);
  EXPECT_TRUE(node1.srv->requests().empty());
  EXPECT_TRUE(node2.srv->requests().empty());
  EXPECT_EQ(last_route(), "高速下载 · 线路1 · 指定服务器");
}

TEST_F(LineDriverTest, FreeSpaceOfTheDiskWithTheLongestMount) {
  EXPECT_TRUE(sx::download_files_any_line(app.app, "job", {}, settings, net(true, true, true), cancel, tm, disks));
  EXPECT_TRUE(app.events.all().empty());

  const std::uint64_t need = data.size();
  std::string parent = dir.path().string();
  for (std::uint64_t avail : {need - 1, need}) [&] {
    SCOPED_TRACE("avail = " + ::testing::PrintToString(avail));
    disks = [&] {
      return std::vector<sx::SysDisk>{{"/", 0, 1ull << 50}, {parent, 0, avail}, {parent + "x", 0, 0}};
    };
    auto r = run(net(false, false, true));
    if (avail < need) {
      ASSERT_FALSE(r);
      // Below 1 GB in MB; the need rounded up, the free space down.
      EXPECT_EQ(r.error(), "硬盘空间不够：需要 0.1 MB，模型目录所在盘只剩 0.0 MB。可以在设置里换一个模型目录。");
      EXPECT_TRUE(node1.srv->requests().empty());
      EXPECT_TRUE(fs::is_directory(dir / "out"));
    } else {
      ASSERT_TRUE(r) << r.error();
    }
  }();
  // A file already complete needs no space.
  disks = [&] { return std::vector<sx::SysDisk>{{parent, 0, 0}}; };
  node1.srv->clear_requests();
  ASSERT_TRUE(run(net(false, false, true)));
  EXPECT_TRUE(node1.srv->requests().empty());

  targets[0].dest = dir / "big" / "m.bin";
  targets[0].size = 3ull << 30;
  disks = [&] { return std::vector<sx::SysDisk>{{parent, 0, 1ull << 30}, {parent, 0, 2ull << 30}}; };
  auto r = run(net(false, false, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "硬盘空间不够：需要 3.0 GB，模型目录所在盘只剩 2.0 GB。可以在设置里换一个模型目录。");
}

TEST_F(LineDriverTest, TokenNeverFollowsARedirectToAnotherServer) {
  // The official endpoint sends the file's bytes from elsewhere, as it does
  // with its storage hosts.
  LoopbackServer storage([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data); });
  LoopbackServer endpoint([&](const LoopRequest&, LoopConn& c) {
    serve_status(c, 302, "", "Location: " + storage.url("/blob") + "\r\n");
  });
  ScopedEnv hf("SARVENIX_HF_ENDPOINT", endpoint.url(""));
  ASSERT_TRUE(run(net(true, true, true)));
  ASSERT_EQ(endpoint.requests().size(), 1u);
  EXPECT_EQ(endpoint.requests()[0].header("Authorization"), "Bearer hf_secret");
  ASSERT_EQ(storage.requests().size(), 1u);
  EXPECT_EQ(storage.requests()[0].header("Authorization"), std::nullopt);
}

TEST_F(LineDriverTest, ModelScopeLineOnlyWhenEveryFileIsThere) {
  targets.push_back(RepoFileTarget{"org/model", "missing.gguf", 0, dir / "out" / "other.bin"});
  node1.status = 500;
  node2.status = 500;
  mirror.status = 500;
  auto r = run(net(false, true, true));
  ASSERT_FALSE(r);
  // Both files were probed at once; one is missing, so no download from there.
  auto probes = paths(modelscope);
  std::sort(probes.begin(), probes.end());
  EXPECT_EQ(probes, (std::vector<std::string>{"/models/org/model/resolve/master/missing.gguf",
                                              "/models/org/model/resolve/master/sub/m.gguf"}));
  EXPECT_EQ(r.error().find("加速服务 2"), std::string::npos) << r.error();
}

// Space is counted for what is still to come: a paused download resumes
// though the disk no longer holds the whole size again, part by part for
// split files, and by its plan for a part written by several connections.
TEST_F(LineDriverTest, FreeSpaceCountsOnlyWhatIsStillToCome) {
  settings.hf_mirror = "off";
  const std::string parent = fs::canonical(dir.path()).string();
  targets[0].dest = dir / "out" / "m-00001-of-00002.bin";
  targets.push_back(RepoFileTarget{"org/model", "sub/m2.gguf", data.size(), dir / "out" / "m-00002-of-00002.bin"});
  fs::create_directories(dir / "out");
  put(sx::part_path(targets[0].dest), data.substr(0, 3000));
  sx::save_part_meta(sx::part_path(targets[0].dest), {data.size(), 0, {}, {}});
  // The second part was written by several connections: as long as the file,
  // but its plan counts 2500 bytes.
  put(sx::part_path(targets[1].dest), data);
  sx::save_part_meta(sx::part_path(targets[1].dest), {data.size(), 0, {}, {}, true});
  sx::save_seg_state(sx::part_path(targets[1].dest), {data.size(), 0, 2000, {2000, 500}});

  // 1000 + 1500 bytes are still to come.
  disks = [&] { return std::vector<sx::SysDisk>{{parent, 0, 2499}}; };
  auto r = run(net(false, false, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "硬盘空间不够：需要 0.1 MB，模型目录所在盘只剩 0.0 MB。可以在设置里换一个模型目录。");
  disks = [&] { return std::vector<sx::SysDisk>{{parent, 0, 2500}}; };
  ASSERT_TRUE(run(net(false, false, true)));
  EXPECT_SAME_BYTES(file_text(targets[0].dest), data);
  EXPECT_SAME_BYTES(file_text(targets[1].dest), data);
}

// The folder a link leads to decides which disk is checked.
TEST_F(LineDriverTest, FreeSpaceOfTheDiskALinkLeadsTo) {
  settings.hf_mirror = "off";
  fs::create_directories(dir / "small" / "models");
  fs::create_symlink(dir / "small" / "models", dir / "models");
  targets[0].dest = dir / "models" / "m.bin";
  const fs::path parent = fs::canonical(dir.path());
  disks = [&] {
    return std::vector<sx::SysDisk>{{parent.string(), 0, 1ull << 40}, {(parent / "small").string(), 0, 100}};
  };
  auto r = run(net(false, false, true));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("硬盘空间不够：")) << r.error();
  EXPECT_TRUE(node1.srv->requests().empty());
}

// A pause between passes reports what a part written by several connections
// really holds, not the length of its sparse file.
TEST_F(LineDriverTest, PauseBetweenPassesCountsThePlanOfASparsePart) {
  for (auto* s : {&official, &mirror, &modelscope, &node1, &node2}) s->status = 500;
  settings.hf_mirror = "off";
  settings.accel_lines = {node1.srv->url("")};
  tm.pause_step = 300ms;
  tm.download.retry_wait = 1ms;
  tm.download.progress_interval = 10ms;
  const std::uint64_t size = sx::kSegmentedMinSize;
  targets[0].size = size;
  fs::path part = sx::part_path(targets[0].dest);
  fs::create_directories(part.parent_path());
  {
    std::ofstream f(part, std::ios::binary);
  }
  fs::resize_file(part, size);
  sx::save_part_meta(part, {size, 0, {}, {}, true});
  auto plan = sx::fresh_seg_plan(size, 0);
  plan.done[0] = 3 << 20;
  plan.done[2] = 1 << 20;
  sx::save_seg_state(part, plan);

  // The line has failed once no request has come for a while; the driver
  // then sits in its pause before the next pass.
  std::jthread canceller([&] {
    auto until = std::chrono::steady_clock::now() + 10s;
    std::size_t seen = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      std::size_t n = node1.srv->requests().size();
      if (n != seen) {
        seen = n;
        quiet_since = std::chrono::steady_clock::now();
      } else if (n > 0 && std::chrono::steady_clock::now() - quiet_since > 500ms) {
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    cancel->store(true);
  });
  auto r = run(net(false, false, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "已取消");
  auto last = last_progress();
  EXPECT_EQ(last.value("status", ""), "cancelled");
  EXPECT_EQ(last.value("done", 0ull), 4ull << 20);
  EXPECT_EQ(last.value("total", 0ull), size);
}

// The case users met: a large download paused once more of it had arrived
// than the disk had to spare beyond its size, on a real (small) file system.
TEST_F(LineDriverTest, PausedDownloadResumesOnANearlyFullDisk) {
  disks = nullptr;  // the system's own list of disks
  settings.hf_mirror = "off";
  settings.accel_lines = {node1.srv->url("")};
  data = blob(12 << 20, 8);
  targets[0].size = data.size();
  targets[0].dest = dir / "disk" / "models" / "m.bin";
  how.rate = 16 << 20;
  how.piece = 64 << 10;

  EXPECT_ON_SMALL_DISK(dir / "disk", 16 << 20, [&] {
    std::expected<void, std::string> first;
    std::thread t([&] { first = run(net(false, false, true)); });
    const fs::path part = sx::part_path(targets[0].dest);
    auto until = std::chrono::steady_clock::now() + 10s;
    for (std::error_code ec; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms))
      if (auto len = fs::file_size(part, ec); !ec && len >= (6u << 20)) break;
    cancel->store(true);
    t.join();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "已取消");
    // Less is free now than the whole file would take.
    struct statvfs sv {};
    ASSERT_EQ(::statvfs((dir / "disk").c_str(), &sv), 0);
    ASSERT_LT(static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize, data.size());

    cancel = std::make_shared<std::atomic<bool>>(false);
    auto again = run(net(false, false, true));
    ASSERT_TRUE(again) << again.error();
    EXPECT_SAME_BYTES(file_text(targets[0].dest), data);
  });
}

// A line that ends the call with its failure (the official line, a node)
// says that the part is kept where it is, as the text after every line has
// failed does: here the disk has no room for an answer of another version
// beside the part.
TEST_F(LineDriverTest, AFailureThatKeepsThePartSaysSo) {
  const std::string v1 = blob(4000, 62);
  data = v1;
  data.replace(100, 3900, blob(3900, 63));  // what the stand-ins serve
  how.honor_range = false;
  settings.hf_mirror = "off";
  settings.accel_lines = {};
  const fs::path part = sx::part_path(targets[0].dest);
  fs::create_directories(part.parent_path());
  put(part, v1.substr(0, 2000));
  sx::save_part_meta(part, {v1.size(), 0, {}, {}});
  tm.download.free_space = v1.size() - 1;

  auto r = run(net(true, true, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写入失败：" + sx::errno_text(ENOSPC) + "（硬盘空间够吗？）。已下载的部分会保留，稍后再点下载会接着下");
  EXPECT_SAME_BYTES(file_text(part), v1.substr(0, 2000));
  EXPECT_FALSE(fs::exists(targets[0].dest));
}

// The listing names 6,292,533 bytes and 6,292,000 of that version are on
// disk; the only line still serves the older 6,291,533-byte file. However
// many passes ask it, it stays one line against the part: the part stays
// and the old file is never installed.
TEST_F(LineDriverTest, OneStaleLineNeverInstallsTheOldFile) {
  const std::string now = blob(6292533, 60);
  data = blob(6291533, 61);  // what every stand-in serves
  settings.hf_mirror = "off";
  settings.accel_lines = {};
  targets = {RepoFileTarget{"org/model", "m.bin", now.size(), dir / "out" / "m.bin"}};
  const fs::path part = sx::part_path(targets[0].dest);
  fs::create_directories(part.parent_path());
  put(part, now.substr(0, 6292000));
  sx::save_part_meta(part, {now.size(), 0, {}, {}});

  auto r = run(net(true, true, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "所有线路都下载失败：官方源：服务器上的文件和已下载的部分版本不一致（6291533/6292533），请稍后再试。"
            "已下载的部分会保留，稍后再点下载会接着下");
  EXPECT_FALSE(fs::exists(targets[0].dest));
  EXPECT_SAME_BYTES(file_text(part), now.substr(0, 6292000));
  auto meta = sx::load_part_meta(part);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->size, now.size());
  EXPECT_EQ(meta->mismatch, 1u);
  // Four passes, each a resume; never a request for the whole file.
  EXPECT_EQ(ranges(*official.srv), std::vector<std::string>(4, "bytes=6292000-"));
  for (auto& e : app.events.named("download-progress")) EXPECT_NE(e.payload.value("status", ""), "done");

  // A whole answer of another length is not the file either, on any pass.
  fs::remove(part);
  fs::remove(sx::part_meta_path(part));
  official.srv->clear_requests();
  r = run(net(true, true, true));
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(targets[0].dest));
  EXPECT_EQ(ranges(*official.srv), std::vector<std::string>(4, ""));
}

// In the segmented path a stale line answers 416 to the ranges past its
// shorter file: that line gives way and the next one delivers.
TEST_F(LineDriverTest, StaleLineAnswering416GivesWayInTheSegmentedPath) {
  const std::string big = blob((64 << 20) + 4321, 62);
  const std::string old = blob(1 << 20, 63);
  settings.hf_mirror = "off";
  targets = {RepoFileTarget{"org/model", "m.bin", big.size(), dir / "out" / "m.bin"}};
  LoopbackServer stale([&](const LoopRequest& q, LoopConn& c) {
    if (q.header("Range")) {
      c.send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(old.size()) +
             "\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    serve_blob(q, c, old);
  });
  LoopbackServer good([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, big); });
  settings.accel_lines = {stale.url(""), good.url("")};
  auto r = run(net(false, false, true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_SAME_BYTES(file_text(targets[0].dest), big);
  EXPECT_FALSE(stale.requests().empty());
}

// The custom endpoint is the public mirror written in capitals: the file
// request carries no token.
TEST_F(LineDriverTest, TokenStaysOffTheMirrorWrittenInCapitals) {
  const std::string port = std::to_string(mirror.srv->port());
  ScopedEnv spelled("SARVENIX_HF_MIRROR", "http://localhost:" + port);
  settings.custom_mirror = "http://LOCALHOST:" + port;
  settings.accel_lines = {};
  ASSERT_TRUE(run(net(true, true, true)));
  EXPECT_SAME_BYTES(file_text(targets[0].dest), data);
  ASSERT_EQ(mirror.srv->requests().size(), 1u);
  EXPECT_FALSE(any_auth(mirror));
}

// The only line answers every request with the whole file, running on past
// the listed size without a length. Such an answer is not the file and the
// line would only send it again: it is read once, and the line given up for
// the job, for a part left by several connections as for a contiguous one.
// Either part stays as it was, for a line that serves the file.
TEST_F(LineDriverTest, AWholeAnswerRunningPastTheSizeGivesTheLineUp) {
  const std::string file = blob(sx::kSegmentedMinSize + 4321, 64);
  data = file + blob(64 << 10, 65);  // what the stand-ins serve
  how.honor_range = false;
  how.length = false;
  settings.hf_mirror = "off";
  settings.accel_lines = {};
  targets[0].size = file.size();
  const fs::path part = sx::part_path(targets[0].dest);
  fs::create_directories(part.parent_path());
  sx::SegState plan = sx::fresh_seg_plan(file.size(), 0);
  ASSERT_GE(plan.done.size(), 4u);
  plan.done[0] = plan.chunk;
  plan.done[1] = 3 << 20;
  plan.done[3] = 1 << 20;
  std::string image(file.size(), '\0');
  for (std::size_t i = 0; i < plan.done.size(); ++i) {
    auto a = sx::seg_chunk_start(plan, i);
    image.replace(a, plan.done[i], file, a, plan.done[i]);
  }
  for (bool sparse : {true, false}) [&] {
    SCOPED_TRACE(sparse ? "sparse part" : "contiguous part");
    official.srv->clear_requests();
    fs::remove(sx::seg_state_path(part));
    const std::string held = sparse ? image : file.substr(0, 20 << 20);
    put(part, held);
    if (sparse) {
      ASSERT_TRUE(sx::save_seg_state(part, plan));
    }
    sx::save_part_meta(part, {file.size(), 0, {}, {}, sparse});

    auto r = run(net(true, true, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "所有线路都下载失败：官方源：服务器给的数据比文件大小（" + std::to_string(file.size()) +
                             " 字节）还长，不是这个文件，请稍后再试。已下载的部分会保留，稍后再点下载会接着下");
    std::size_t whole_asked = 0;
    for (auto& h : ranges(*official.srv)) whole_asked += h.empty() || h.back() == '-';
    EXPECT_EQ(whole_asked, 1u);
    EXPECT_FALSE(fs::exists(targets[0].dest));
    // What the part held is there still, and vouched for as before.
    const std::string now = file_text(part);
    if (sparse) {
      EXPECT_EQ(sx::load_seg_state(part), plan);
      for (std::size_t i = 0; i < plan.done.size(); ++i) {
        auto a = sx::seg_chunk_start(plan, i);
        EXPECT_EQ(now.compare(a, plan.done[i], image, a, plan.done[i]), 0) << i;
      }
    } else {
      EXPECT_GE(sx::part_bytes_kept(part), held.size());
      EXPECT_EQ(now.compare(0, held.size(), held), 0);
    }
  }();
}
