/*
 * Runs the api_models command against a loopback provider and checks both the answer and the
 * single request it sends. The table test serves one reply per case and compares the answer as a
 * JSON dump or as an error text. A second test shortens the shared timings to see a silent
 * provider given up.
 */
#include "apis_fixture.hpp"

using sx::Json;
using sx::test::ApisEnv;
using sx::test::LoopbackServer;
using sx::test::LoopConn;
using sx::test::LoopRequest;
using namespace std::chrono_literals;

namespace {

// Sorting goes by byte value, so B (0x42) and Z (0x5A) come before a (0x61) and b (0x62).
TEST(ApiModels, ListsSortedWithoutRepeatsOrSaysWhy) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // the JSON answer, or the error text
    bool ok;
  } cases[] = {
      {"data ids, bytes order", 200, R"({"data":[{"id":"b"},{"id":"Z"},{"id":"a"},{"id":"B"}]})", R"(["B","Z","a","b"])", true},
      {"models key", 200, R"({"models":[{"id":"m2"},{"id":"m1"}]})", R"(["m1","m2"])", true},
      {"data wins over models", 200, R"({"models":[{"id":"x"}],"data":[{"id":"y"}]})", R"(["y"])", true},
      {"name only, id first", 200, R"({"data":[{"name":"n1"},{"id":"i1","name":"n2"}]})", R"(["i1","n1"])", true},
      {"repeats and junk skipped", 200, R"({"data":["s",3,{"x":1},{"id":7,"name":"k"},{"id":"k"},{"id":"k"}]})", R"(["k"])", true},
      {"bare array", 200, R"([{"id":"a"}])", "接口没有返回模型，请手动填写模型名", false},
      {"empty data", 200, R"({"data":[]})", "接口没有返回模型，请手动填写模型名", false},
      {"no usable id", 200, R"({"data":[{"x":1}]})", "接口没有返回模型，请手动填写模型名", false},
      {"not json", 200, "<html>", "返回的不是模型列表", false},
      {"refused", 401, R"({"error":{"message":"key sk-test-123456 is wrong"}})",
       "API 返回错误 HTTP 401（Key 不对或没有权限，请检查 API Key）：key *** is wrong", false},
  };
  // A failed ASSERT inside the lambda leaves only that case; the remaining ones still run.
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.name);
    LoopbackServer srv([&](const LoopRequest&, LoopConn& conn) { sx::test::serve_status(conn, c.status, c.body); });
    ApisEnv env;
    // The full chat address typed as the base still lists below the base.
    auto r = env.call("api_models", {{"baseUrl", srv.url("/v1/chat/completions")}, {"key", " sk-test-123456 "}});
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->dump(), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want);
    }
    // Checked after refusals too: exactly one GET, with the spaces around the key gone from the
    // header.
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/v1/models");
    EXPECT_EQ(reqs[0].header("Authorization").value_or(""), "Bearer sk-test-123456");
    EXPECT_EQ(reqs[0].header("User-Agent").value_or(""), "Sarvenix");
  }();
}

TEST(ApiModels, SilentProviderRunsIntoTheTotalLimit) {
  ApisEnv env;
  // Set after env is built, because env keeps the earlier timings and puts them back when it is
  // destroyed.
  sx::api_timings().total = 500ms;
  LoopbackServer srv([](const LoopRequest&, LoopConn& c) { c.pause(300s); });
  std::string base = srv.url("/v1");
  auto t0 = std::chrono::steady_clock::now();
  auto r = env.call("api_models", {{"baseUrl", base}, {"key", "k"}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  ASSERT_FALSE(r);
  // If env.call gave up after its own 20 s, its text would fail here, so the error has to come
  // from the command.
  EXPECT_TRUE(r.error().starts_with("连不上 " + base + "：")) << r.error();
}

}  // namespace
