// The network status: probes, the command, the record's JSON form.
#include <gtest/gtest.h>

#include "app/settings.hpp"
#include "network/net_status.hpp"
#include "support/loopback_server.hpp"
#include "support/test_app.hpp"
#include "util/json_strict.hpp"

namespace sx::test {
namespace {

using namespace std::chrono_literals;

// Answers every request with one status.
struct StatusServer {
  std::atomic<int> status;
  std::atomic<bool> hang{false};
  // Declared last so that status and hang exist before the handler can run and are destroyed after
  // the server. The handler captures this, so the object has to stay where it was built.
  LoopbackServer srv{[this](const LoopRequest&, LoopConn& c) {
    if (hang) {
      c.pause(300s);  // until the server ends
      return;
    }
    serve_status(c, status, "ok");
  }};
  explicit StatusServer(int s) : status(s) {}
  std::string base() { return "http://127.0.0.1:" + std::to_string(srv.port()); }
};

struct Probes {
  // The servers come before the variables, because gh.base() and mirror.base() need ports that are
  // already assigned.
  StatusServer hf{200}, gh{204}, mirror{200};
  ScopedEnv gh_env{"SARVENIX_GITHUB_API", gh.base()};
  ScopedEnv mirror_env{"SARVENIX_HF_MIRROR", mirror.base()};
  Settings settings() {
    Settings s = settings_default();
    // Blanks and a trailing slash surround the address, so the probes also depend on it being
    // cleaned before /api/models?limit=1 is appended.
    s.custom_mirror = " " + hf.base() + "/ ";
    return s;
  }
};

TEST(NetStatus, StartValueAndJsonForm) {
  TestApp t;
  // Before any probe the record claims everything reachable; checked being false is the sign that
  // nothing was measured.
  EXPECT_EQ(cached_network_status(t.state), (NetStatus{true, true, true, false}));
  EXPECT_EQ(jstrict::dump_compact(net_status_json(NetStatus{false, true, false, true})),
            R"({"hf_ok":false,"gh_ok":true,"mirror_ok":false,"checked":true})");
}

TEST(NetStatus, ProbesAndTheirAddresses) {
  Probes p;
  // Statuses below 400 count as reachable: 399 and 302 pass, while 404, 500 and 503 fail.
  struct Case {
    int hf, gh, mirror;
    NetStatus want;
  } cases[] = {
      {200, 204, 399, {true, true, true, true}},
      {404, 500, 200, {false, false, true, true}},
      {302, 200, 503, {true, true, false, true}},
  };
  for (auto& c : cases) {
    p.hf.status = c.hf;
    p.gh.status = c.gh;
    p.mirror.status = c.mirror;
    EXPECT_EQ(probe_network(p.settings()), c.want) << c.hf << " " << c.gh << " " << c.mirror;
  }
  EXPECT_EQ(p.hf.srv.requests().back().target, "/api/models?limit=1");
  EXPECT_EQ(p.gh.srv.requests().back().target, "/zen");
  EXPECT_EQ(p.mirror.srv.requests().back().target, "/api/models?limit=1");
  EXPECT_EQ(p.hf.srv.requests().back().header("User-Agent").value_or(""), "Sarvenix/0.1");

  // Mirror routes off: no request to the mirror, and it counts as reachable.
  p.mirror.status = 500;
  // Clearing the earlier requests lets the empty list below speak for this probe alone. With the
  // mirror set to answer 500, a true mirror_ok means it was not asked.
  p.mirror.srv.clear_requests();
  Settings s = p.settings();
  s.hf_mirror = "off";
  p.hf.status = 200;
  EXPECT_EQ(probe_network(s).mirror_ok, true);
  EXPECT_TRUE(p.mirror.srv.requests().empty());
}

TEST(NetStatus, AHangingEndpointIsFalseWithinItsBound) {
  Probes p;
  p.gh.hang = true;
  auto t0 = std::chrono::steady_clock::now();
  // A timeout of 1 gives a bound of 3 s, so the lower check at 2 s leaves a second of slack.
  NetStatus n = probe_network(p.settings(), ProbeOptions{1});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(n, (NetStatus{true, false, true, true}));
  EXPECT_LT(took, 60s);  // the endpoint itself would hang for minutes
  EXPECT_GE(took, 2s);   // the whole-request bound is the timeout plus 2 s
}

TEST(NetStatus, CommandProbesOnceUnlessAskedAgain) {
  Probes p;
  TestApp t(p.settings());
  EXPECT_EQ(jstrict::dump_compact(network_status(t.state, false)),
            R"({"hf_ok":true,"gh_ok":true,"mirror_ok":true,"checked":true})");
  EXPECT_EQ(p.hf.srv.requests().size(), 1u);
  // gh now fails, yet the next call still reports gh_ok true from the cache. Passing true probes
  // again and replaces the cached record.
  p.gh.status = 500;
  EXPECT_EQ(jstrict::dump_compact(network_status(t.state, false)),
            R"({"hf_ok":true,"gh_ok":true,"mirror_ok":true,"checked":true})");
  EXPECT_EQ(p.hf.srv.requests().size(), 1u);  // the cached record, no traffic
  EXPECT_EQ(jstrict::dump_compact(network_status(t.state, true)),
            R"({"hf_ok":true,"gh_ok":false,"mirror_ok":true,"checked":true})");
  EXPECT_EQ(cached_network_status(t.state), (NetStatus{true, false, true, true}));
}

}  // namespace
}  // namespace sx::test

namespace sx::test {
namespace {

TEST(NetStatus, StartUpPublication) {
  Probes p;
  p.hf.status = 503;
  TestApp t(p.settings());
  // One call probes, caches the result and emits a single event. The payload's keys come out in
  // alphabetical order, unlike the command's own JSON form.
  EXPECT_EQ(publish_network_status(t.app), (NetStatus{false, true, true, true}));
  auto ev = t.events.named("net-status");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload.dump(), R"({"checked":true,"gh_ok":true,"hf_ok":false,"mirror_ok":true})");
  EXPECT_EQ(cached_network_status(t.state), (NetStatus{false, true, true, true}));
}

}  // namespace
}  // namespace sx::test
