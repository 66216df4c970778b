/*
 * Checks how a chat request is relayed: how its address, body and error texts are built, and how a
 * streamed answer turns into events. Most of the relay cases store a provider record that points
 * at a loopback server, call api_stream and collect the api-stream events up to an end or error. A
 * missing provider or key comes back as the command's own error, while connection failures and
 * refusals by the provider arrive as an error event. After api_abort no further event follows.
 */
#include <atomic>

#include "apis_fixture.hpp"

using sx::Json;
using sx::test::ApisEnv;
using sx::test::data_text;
using sx::test::LoopbackServer;
using sx::test::LoopConn;
using sx::test::LoopRequest;
using sx::test::provider_list;
using sx::test::serve_pieces;
using namespace std::chrono_literals;

namespace {

// The provider id matches the one in provider_list. An empty body is swapped for a small chat body
// with stream set to false, so a test can see the relay turn it to true.
Json stream_args(const std::string& id, const std::string& model = "", Json body = Json::object()) {
  if (body.empty()) body = {{"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}, {"stream", false}};
  return {{"reqId", id}, {"provider", "p1"}, {"model", model}, {"body", body}};
}

// The result is the number of bytes that can be sent now. Bytes are held back only while they
// could still become a valid character: a E4 BD gives 1, as one more byte may complete it, but a
// ED A0 gives 3, since A0 can never follow ED and waiting would not help.
TEST(ApiUtf8, SendablePrefixHoldsOnlyAValidUnfinishedCharacter) {
  struct Case {
    const char* name;
    std::string buf;
    size_t want;
  } cases[] = {
      {"ascii", "abc", 3},
      {"whole 你", "a\xE4\xBD\xA0", 4},
      {"first byte of 你", "a\xE4", 1},
      {"two bytes of 你", "a\xE4\xBD", 1},
      {"three of a 4-byte", "\xF0\x9F\x98", 0},
      {"whole 4-byte", "\xF0\x9F\x98\x80", 4},
      {"stray continuation", "a\xBD", 2},
      {"invalid lead", "a\xFF", 2},
      {"overlong start", "a\xC0", 2},
      {"surrogate start", "a\xED\xA0", 3},
      {"E0 too low", "a\xE0\x80", 3},
      {"lead then ascii", "\xE4" "b", 2},
      {"empty", "", 0},
  };
  for (auto& c : cases) EXPECT_EQ(sx::utf8_sendable(c.buf), c.want) << c.name;
}

// Outer spaces and trailing slashes go first, then a single chat/completions ending, and then the
// path is added. With that ending typed twice, one copy stays in the address.
TEST(ApiHttp, EndpointAddress) {
  struct Case {
    const char *base, *path, *want;
  } cases[] = {
      {"https://x.test/v1/", "models", "https://x.test/v1/models"},
      {"  https://x.test/v1//  ", "chat/completions", "https://x.test/v1/chat/completions"},
      {"https://x.test/v1/chat/completions", "chat/completions", "https://x.test/v1/chat/completions"},
      {"https://x.test/v1/chat/completions/", "models", "https://x.test/v1/models"},
      {"https://x.test/chat/completions/chat/completions", "models", "https://x.test/chat/completions/models"},
  };
  for (auto& c : cases) EXPECT_EQ(sx::api_endpoint_url(c.base, c.path), c.want) << c.base;
}

// The detail comes from error.message, from error itself when it is a string, or from a top-level
// message; a body with none of these is quoted as it stands, up to 300 characters.
TEST(ApiHttp, ErrorText) {
  std::string html = "<html>" + std::string(400, 'x') + "</html>";
  std::string cjk;
  // Each 错 takes 3 bytes, so 310 of them are 930 bytes and the limit of 300 characters leaves 900.
  for (int i = 0; i < 310; ++i) cjk += "错";
  struct Case {
    long status;
    std::string body, want;
  } cases[] = {
      {401, R"({"error":{"message":"bad key"}})", "API 返回错误 HTTP 401（Key 不对或没有权限，请检查 API Key）：bad key"},
      {403, "", "API 返回错误 HTTP 403（Key 不对或没有权限，请检查 API Key）："},
      {402, R"({"message":"no money"})", "API 返回错误 HTTP 402（账户余额不足）：no money"},
      {404, R"({"error":{"code":1},"message":"m"})", "API 返回错误 HTTP 404（接口地址或模型名不对）：m"},
      {429, R"({"error":"slow down"})", "API 返回错误 HTTP 429（请求太频繁或额度用完了，稍后再试）：slow down"},
      {500, html, "API 返回错误 HTTP 500：" + html.substr(0, 300)},
      {502, cjk, "API 返回错误 HTTP 502：" + cjk.substr(0, 900)},
      {400, R"([1,2])", "API 返回错误 HTTP 400：[1,2]"},
  };
  for (auto& c : cases) EXPECT_EQ(sx::api_error_text(c.status, c.body), c.want) << c.status;
}

TEST(ApiRelay, StreamsPiecesWithSplitCharactersWholeAndSendsTheRequestAsAsked) {
  // The cuts fall inside 你 (E4 BD A0) and 好 (E5 A5 BD), so each of the first two pieces ends in a
  // lead byte that has to wait for the next piece.
  std::vector<std::string> pieces = {"data: {\"c\":\"\xE4", "\xBD\xA0\xE5", "\xA5\xBD\"}\n\n", "data: [DONE]\n\n"};
  LoopbackServer srv([&](const LoopRequest&, LoopConn& c) { serve_pieces(c, pieces); });
  ApisEnv env;
  env.write(provider_list(srv.url("/v1/"), "  sk-test-123456 \n"));
  ASSERT_EQ(env.call("api_stream", stream_args("r1")).value(), nullptr);
  auto evs = env.finish("r1");
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back()["kind"], "end");
  EXPECT_EQ(evs.back()["text"], "");
  EXPECT_EQ(data_text(evs), "data: {\"c\":\"你好\"}\n\ndata: [DONE]\n\n");
  // No piece carries half a character: the first stops before it, and the
  // piece of only its first byte sent nothing.
  EXPECT_EQ(evs[0]["text"], "data: {\"c\":\"");
  EXPECT_EQ(evs[1]["text"], "你");
  EXPECT_EQ(evs[2]["text"], "好\"}\n\n");

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization").value_or(""), "Bearer sk-test-123456");
  EXPECT_EQ(reqs[0].header("User-Agent").value_or(""), "Sarvenix");
  EXPECT_EQ(reqs[0].header("Content-Type").value_or(""), "application/json");
  auto body = Json::parse(reqs[0].body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["model"], "m-default");  // empty model argument: the provider's default
  EXPECT_EQ(body["messages"][0]["content"], "hi");
}

TEST(ApiRelay, ChosenModelIsSentUnchanged) {
  LoopbackServer srv([&](const LoopRequest&, LoopConn& c) { serve_pieces(c, {}); });
  ApisEnv env;
  env.write(provider_list(srv.url("/v1")));
  // The models list in the record is empty, yet the name goes through: it is not checked against
  // that list.
  ASSERT_TRUE(env.call("api_stream", stream_args("r2", "not-in-models")));
  auto evs = env.finish("r2");
  ASSERT_EQ(evs.size(), 1u);  // "end" with no data
  EXPECT_EQ(evs[0]["kind"], "end");
  EXPECT_EQ(Json::parse(srv.requests().at(0).body)["model"], "not-in-models");
}

TEST(ApiRelay, InvalidBytesBecomeReplacementAndTheAnswerGoesOn) {
  LoopbackServer srv([&](const LoopRequest&, LoopConn& c) {
    // FF can never start a character and is replaced. E4 BD is held until A0 completes 你, and the
    // FE behind it becomes a U+FFFD of its own.
    serve_pieces(c, {"data: a\xFF", "b\n\n", "data: c\xE4\xBD", "\xA0\xFE", "d\n\n"});
  });
  ApisEnv env;
  env.write(provider_list(srv.url("/v1")));
  ASSERT_TRUE(env.call("api_stream", stream_args("r3")));
  auto evs = env.finish("r3");
  EXPECT_EQ(evs.back()["kind"], "end");
  EXPECT_EQ(data_text(evs), "data: a\xEF\xBF\xBD" "b\n\ndata: c你\xEF\xBF\xBD" "d\n\n");
}

// In the 500 case the opening html and body tags take 12 characters, so 288 of the 500 letters fit
// within the limit of 300.
TEST(ApiRelay, RefusalsAreExplainedAndNeverCarryTheKey) {
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {401, R"({"error":{"message":"Incorrect API key provided: sk-test-123456"}})",
       "API 返回错误 HTTP 401（Key 不对或没有权限，请检查 API Key）：Incorrect API key provided: ***"},
      {500, "<html><body>" + std::string(500, 'e') + "</body></html>",
       "API 返回错误 HTTP 500：<html><body>" + std::string(288, 'e')},
      {429, R"({"error":"quota"})", "API 返回错误 HTTP 429（请求太频繁或额度用完了，稍后再试）：quota"},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.status);
    LoopbackServer srv([&](const LoopRequest&, LoopConn& conn) {
      conn.close_after();
      sx::test::serve_status(conn, c.status, c.body);
    });
    ApisEnv env;
    env.write(provider_list(srv.url("/v1")));
    ASSERT_TRUE(env.call("api_stream", stream_args("e1")));
    auto evs = env.finish("e1");
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["kind"], "error");
    EXPECT_EQ(evs[0]["text"], c.want);
  }();
}

TEST(ApiRelay, FailuresBeforeAndDuringTheBody) {
  ApisEnv env;
  // Nothing listens: a connection failure names the address as stored.
  int dead_port;
  {
    // Borrows a free port and gives it up at the end of the block, so that a connection to it is
    // refused.
    LoopbackServer gone([](const LoopRequest&, LoopConn&) {});
    dead_port = gone.port();
  }
  std::string dead = "http://127.0.0.1:" + std::to_string(dead_port) + "/v1";
  env.write(provider_list(dead));
  ASSERT_TRUE(env.call("api_stream", stream_args("f1")));
  auto evs = env.finish("f1");
  ASSERT_EQ(evs.size(), 1u);
  // In the program's words, not libcurl's English.
  EXPECT_EQ(evs[0]["text"], "连不上 " + dead + "：连接被拒绝：这个地址上没有服务在运行");

  // A body that stops mid-way.
  LoopbackServer cut([](const LoopRequest&, LoopConn& c) {
    c.close_after();
    // Promises 100 bytes but sends the 7 of "data: x", so the end of the connection counts as a
    // broken transfer. The part that did arrive is still delivered before the error.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ndata: x");
  });
  env.write(provider_list(cut.url("/v1")));
  ASSERT_TRUE(env.call("api_stream", stream_args("f2")));
  evs = env.finish("f2");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["text"], "data: x");
  EXPECT_EQ(evs[1]["text"], "连接中断：连接中途断开了");

  // A head and then silence longer than the per-piece wait.
  sx::api_timings().piece = 400ms;
  LoopbackServer slow([](const LoopRequest&, LoopConn& c) {
    c.close_after();
    // One whole 7-byte chunk without the closing zero chunk, so the transfer stays open while
    // nothing more comes.
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\ndata: y\r\n");
    c.pause(300s);
  });
  env.write(provider_list(slow.url("/v1")));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(env.call("api_stream", stream_args("f3")));
  evs = env.finish("f3");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1]["kind"], "error");
  // The wording is fixed: it says 5 minutes although the wait was cut to 400 ms here.
  EXPECT_EQ(evs[1]["text"], "API 超过 5 分钟没有响应");
}

TEST(ApiRelay, CommandRefusesUnknownProviderAndMissingKey) {
  ApisEnv env;
  auto r = env.call("api_stream", stream_args("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "找不到这个 API 配置，可能已经删除");
  env.write(provider_list("http://127.0.0.1:9/v1", " \t"));
  r = env.call("api_stream", stream_args("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "本地假服务 还没填 API Key");
  r = env.call("api_stream", {{"reqId", "x"}, {"provider", "p1"}, {"model", ""}, {"body", "text"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(env.ta.events.named("api-stream").empty());
}

TEST(ApiRelay, KeyWithALineBreakNeverReachesTheWire) {
  LoopbackServer srv([&](const LoopRequest&, LoopConn& c) { serve_pieces(c, {}); });
  ApisEnv env;
  // Trimming does not help, as the break sits inside the key: put into the Authorization header as
  // it is, the rest would become a header line of its own.
  env.write(provider_list(srv.url("/v1"), "sk-abcdef\r\nX-Evil: 1"));
  ASSERT_TRUE(env.call("api_stream", stream_args("k1")));
  auto evs = env.finish("k1");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["kind"], "error");
  EXPECT_EQ(evs[0]["text"].get<std::string>().find("sk-abcdef"), std::string::npos);
  EXPECT_TRUE(srv.requests().empty());
}

TEST(ApiRelay, AbortStopsEveryFurtherEventAndTheTransfer) {
  // Set by the server when a send fails, the sign that the client closed its side. Declared before
  // srv so that it outlives the handler using it.
  std::atomic<bool> peer_gone{false};
  LoopbackServer srv([&](const LoopRequest&, LoopConn& c) {
    c.close_after();
    if (!c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    for (int i = 0; i < 400; ++i) {
      if (!c.send("8\r\ndata: z\n\r\n")) {
        peer_gone = true;
        return;
      }
      c.pause(20ms);
    }
  });
  ApisEnv env;
  env.write(provider_list(srv.url("/v1")));
  ASSERT_TRUE(env.call("api_stream", stream_args("a1")));
  // Waits for a first event, so the abort meets a running transfer.
  ASSERT_TRUE(env.ta.events.wait_for([](auto& e) { return e.payload["id"] == "a1"; }));
  ASSERT_EQ(env.call("api_abort", {{"reqId", "a1"}}).value(), nullptr);
  // Counted after the abort has answered: from then on the number must not grow, not even by an
  // end event.
  size_t seen = env.stream_events("a1").size();
  // Waits 3 s at most, well short of the 8 s (400 sends at 20 ms) the server could go on sending.
  for (int i = 0; i < 100 && !peer_gone; ++i) std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(peer_gone) << "the transfer went on after the abort";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(env.stream_events("a1").size(), seen);
  // An id that is not running (again, or never) does nothing.
  EXPECT_EQ(env.call("api_abort", {{"reqId", "a1"}}).value(), nullptr);
  EXPECT_EQ(env.call("api_abort", {{"reqId", "nope"}}).value(), nullptr);
}

}  // namespace

namespace {

TEST(ApiRelay, AbortEndsARequestStillWaitingForItsHead) {
  // A head that never completes: header lines trickle in without the blank
  // line that ends them, so the client keeps waiting and a closed
  // connection shows as a failed send.
  std::atomic<bool> peer_gone{false};
  LoopbackServer srv([&](const LoopRequest&, LoopConn& c) {
    c.close_after();
    if (!c.send("HTTP/1.1 200 OK\r\n")) return;
    for (int i = 0; i < 500 && !c.stopping(); ++i) {
      if (!c.send("X-Pad: 1\r\n")) {
        peer_gone = true;
        return;
      }
      c.pause(20ms);
    }
  });
  ApisEnv env;
  env.write(provider_list(srv.url("/v1")));
  ASSERT_TRUE(env.call("api_stream", stream_args("h1")));
  for (int i = 0; i < 100 && srv.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv.requests().size(), 1u);
  // Several header lines pass in this time. The connection must still be open afterwards, or a
  // failed send would prove nothing about the abort.
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(peer_gone);
  ASSERT_TRUE(env.call("api_abort", {{"reqId", "h1"}}));
  for (int i = 0; i < 150 && !peer_gone; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(peer_gone) << "the request outlived its abort";
  // Aborted before a byte of the body came, the request reports neither data nor an end or error.
  EXPECT_TRUE(env.stream_events("h1").empty());
}

}  // namespace
