// The start-up task against loopback stand-ins for the reachability probes,
// the catalog service and the download nodes.
#include "catalog/refresh.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "catalog/catalog.hpp"
#include "support/loopback_server.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"

namespace sx::test {
namespace {

namespace fs = std::filesystem;

// A server that answers every request with one fixed status and body.
struct Answering {
  explicit Answering(int status, std::string body = "", std::string headers = "")
      : status(status), body(std::move(body)), headers(std::move(headers)) {}
  int status;
  std::string body, headers;
  // Declared after the fields its handler reads, so they exist before the server starts and
  // outlive it. The handler holds `this`, so an Answering must stay where it was built.
  LoopbackServer srv{[this](const LoopRequest&, LoopConn& c) { serve_status(c, status, body, headers); }};
  std::string base() const { return "http://127.0.0.1:" + std::to_string(srv.port()); }
  std::size_t asked() { return srv.requests().size(); }
};

// Nothing listens on the discard port of this machine.
const std::string kDead = "http://127.0.0.1:9";

// Tests add to this number rather than naming versions, so they still hold when the built-in
// catalog moves on.
std::uint64_t builtin_version() { return read_catalog_file(builtin_catalog_text())->version; }

// The built-in catalog under another version, with spacing of its own so a
// re-serialised copy would not match it byte for byte.
std::string catalog_text(std::uint64_t version) {
  auto j = nlohmann::ordered_json::parse(builtin_catalog_text());
  j["version"] = version;
  return j.dump(3) + "\n\n";
}

// Member order matters: the folder and the server come before the variables that point at them.
// The cache is reset in the constructor body, once those variables are set, and again before they
// are torn down, so no test sees a catalog loaded by another.
struct Refresh : ::testing::Test {
  TempDir t;
  ScopedEnv xdg{"XDG_DATA_HOME", (t / "xdg").string()};
  Answering net{200, "ok"};
  ScopedEnv github{"SARVENIX_GITHUB_API", net.base()};
  std::unique_ptr<TestApp> ta;

  Refresh() { catalog_detail::reset_catalog_cache(); }
  ~Refresh() override { catalog_detail::reset_catalog_cache(); }

  // Runs the task once and returns its result, true when a newer catalog was taken. With `hf`
  // empty the custom mirror is the answering `net` server; passing kDead makes that probe fail.
  bool run(const std::vector<std::string>& bases, const std::vector<std::string>& lines = {},
           const std::string& hf = "") {
    Settings s = settings_default();
    s.models_dir = (t / "models").string();
    s.custom_mirror = hf.empty() ? net.base() : hf;
    s.hf_mirror = "off";
    s.accel_lines = lines;
    // Kept in the fixture so a test can read the events after the task has returned.
    ta = std::make_unique<TestApp>(s);
    CatalogRefreshOptions o;
    o.service_bases = bases;
    o.request_limit = std::chrono::seconds(3);
    o.probe.timeout_secs = 1;
    return catalog_refresh_task(ta->app, {}, o);
  }
  fs::path stored() { return data_dir() / "catalog.json"; }
};

TEST_F(Refresh, NotFoundThenNewerIsStoredAsReceivedAndAnnounced) {
  const std::uint64_t v = builtin_version() + 1;
  Answering missing(404, "no"), newer(200, catalog_text(v));
  EXPECT_TRUE(run({missing.base(), newer.base()}));
  EXPECT_EQ(read_file(stored()).value_or("<none>"), catalog_text(v));
  EXPECT_EQ(catalog_version(), v);
  auto all = ta->events.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "net-status");
  EXPECT_EQ(all[0].payload.dump(), R"({"checked":true,"gh_ok":true,"hf_ok":true,"mirror_ok":true})");
  EXPECT_EQ(all[1].name, "catalog-updated");
  EXPECT_EQ(all[1].payload, v);
  EXPECT_EQ(missing.srv.requests().at(0).target, "/catalog.json");
  auto ua = newer.srv.requests().at(0).header("User-Agent");
  EXPECT_EQ(ua.value_or(""), "Sarvenix/0.1");
  // The next start reads the stored copy.
  catalog_detail::reset_catalog_cache();
  EXPECT_EQ(catalog_version(), v);
}

TEST_F(Refresh, SameVersionEndsTheSearchQuietly) {
  // The second base offers a catalog five versions ahead, so leaving it unasked shows that an
  // equal version stops the search.
  Answering same(200, catalog_text(builtin_version())), newer(200, catalog_text(builtin_version() + 5));
  EXPECT_FALSE(run({same.base(), newer.base()}));
  EXPECT_FALSE(fs::exists(stored()));
  EXPECT_TRUE(ta->events.named("catalog-updated").empty());
  EXPECT_EQ(same.asked(), 1u);
  EXPECT_EQ(newer.asked(), 0u);
  EXPECT_EQ(catalog_version(), builtin_version());
}

TEST_F(Refresh, UnusableAnswersAreSkippedAndNodesComeLast) {
  const std::uint64_t v = builtin_version() + 2;
  auto bad_repo = nlohmann::ordered_json::parse(catalog_text(v));
  // One bad repo spoils the whole catalog, though its version is newer. It carries the same
  // version as the good one, so only the byte comparison below tells which was stored.
  bad_repo["models"][1]["repo"] = "no-slash";
  Answering html(200, "<!doctype html><html><body>hi</body></html>", "Content-Type: text/html\r\n");
  Answering unusable(200, bad_repo.dump());
  Answering older_broken(500, "oops");
  Answering node(200, catalog_text(v));
  // The search passes a web page, an unusable catalog and a 500 before the last node answers. That
  // node's address ends in a slash, which must not spoil the request.
  EXPECT_TRUE(run({html.base(), unusable.base()}, {older_broken.base(), node.base() + "/"}));
  EXPECT_EQ(older_broken.asked(), 1u);
  EXPECT_EQ(read_file(stored()).value_or("<none>"), catalog_text(v));
  EXPECT_EQ(ta->events.named("catalog-updated").size(), 1u);
  EXPECT_EQ(catalog_version(), v);
}

TEST_F(Refresh, UnwritableDataFolderStillSwapsAndAnnounces) {
  const std::uint64_t v = builtin_version() + 3;
  // The folder has a child, so a rename cannot replace it, whoever runs the test.
  fs::create_directories(stored() / "in-the-way");  // a folder where the file goes
  Answering newer(200, catalog_text(v));
  EXPECT_TRUE(run({newer.base()}));
  EXPECT_EQ(catalog_version(), v);
  ASSERT_EQ(ta->events.named("catalog-updated").size(), 1u);
  EXPECT_EQ(ta->events.named("catalog-updated")[0].payload, v);
  EXPECT_TRUE(fs::is_directory(stored()));
  // After a restart the older catalog is back.
  catalog_detail::reset_catalog_cache();
  EXPECT_EQ(catalog_version(), builtin_version());
}

TEST_F(Refresh, NoNetworkStillPublishesTheStatus) {
  // Set after the fixture's own value, so it overrides it for this test.
  ScopedEnv gone{"SARVENIX_GITHUB_API", kDead};
  Answering failing(500, "down");
  EXPECT_FALSE(run({failing.base()}, {}, kDead));
  EXPECT_EQ(failing.asked(), 1u);  // one base, no lines: exactly one request
  auto all = ta->events.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "net-status");
  EXPECT_EQ(all[0].payload["hf_ok"], false);
  EXPECT_EQ(all[0].payload["gh_ok"], false);
  EXPECT_EQ(all[0].payload["mirror_ok"], true);  // the mirror routes are off
  EXPECT_EQ(all[0].payload["checked"], true);
  EXPECT_EQ(cached_network_status(ta->state), (NetStatus{false, false, true, true}));
  EXPECT_FALSE(fs::exists(stored()));
}

TEST(RefreshAddresses, ServiceFirstThenLinesPreferredFirst) {
  Settings s;
  // The padded entry must be trimmed to match the preferred line and move ahead of a.example,
  // whose trailing slash must not double. The empty entry yields no address, so one service and
  // three lines give three addresses.
  s.accel_lines = {"http://a.example/", " http://b.example ", ""};
  s.preferred_line = "http://b.example";
  EXPECT_EQ(catalog_candidate_urls({"http://svc.example"}, s),
            (std::vector<std::string>{"http://svc.example/catalog.json", "http://b.example/catalog.json",
                                      "http://a.example/catalog.json"}));
}

}  // namespace
}  // namespace sx::test
