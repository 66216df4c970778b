// A line that answers busy (429, or 503 with Retry-After) and says when to
// come back: one connection asks it, no sooner than it said, for as long as
// a person would wait; a pause ends the wait at once.
#include <ctime>
#include <mutex>
#include <thread>

#include "download/download_fixture.hpp"
#include "download/transfer.hpp"

namespace fs = std::filesystem;
using namespace sx::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

const std::string& big() {
  static const std::string d = blob(80 * MiB + 4321, 91);
  return d;
}

// An HTTP date `secs` from now, in the form `fmt` of strftime.
std::string http_date(std::int64_t secs, const char* fmt = "%a, %d %b %Y %H:%M:%S GMT") {
  std::time_t t = std::time(nullptr) + secs;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char b[64];
  std::strftime(b, sizeof b, fmt, &tm);
  return b;
}

class BusyLineTest : public DownloadTest {
 protected:
  BusyLineTest() { route.connections = 8; }
  sx::DownloadResult fetch(LoopbackServer& s) { return run({{s.url("/m.bin"), dest(), big().size()}}); }

  // When each request came.
  std::mutex mu;
  std::vector<Clock::time_point> seen;
  void note() {
    std::lock_guard lk(mu);
    seen.push_back(Clock::now());
  }
  std::vector<Clock::time_point> arrivals() {
    std::lock_guard lk(mu);
    return seen;
  }
};

}  // namespace

TEST(RetryAfter, SecondsAndTheThreeDateForms) {
  auto of = [](const std::string& v) {
    return sx::transfer::retry_after({{"Retry-After", v}});
  };
  EXPECT_EQ(of("5"), 5s);
  EXPECT_EQ(of(" 120 "), 120s);
  EXPECT_EQ(of("0"), 0s);
  EXPECT_EQ(of("99999999999999999999999"), std::chrono::seconds(1'000'000'000));
  for (auto* bad : {"", "-1", "5s", "soon", "1.5"}) EXPECT_EQ(of(bad), std::nullopt) << bad;
  EXPECT_EQ(sx::transfer::retry_after({}), std::nullopt);
  // A date names the moment: the wait is what is left of it, none once past.
  for (auto* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) [&] {
    SCOPED_TRACE(fmt);
    auto w = of(http_date(100, fmt));
    ASSERT_TRUE(w);
    EXPECT_GE(*w, 95s);
    EXPECT_LE(*w, 100s);
    EXPECT_EQ(of(http_date(-3600, fmt)), 0s);
  }();
}

// The line says when to come back: the lead connection alone asks it again,
// not before that time, and the others join once it serves bytes.
TEST_F(BusyLineTest, WaitsAsTheLineAsksWithOneConnection) {
  struct Case {
    const char* name;
    int status;
    std::function<std::string()> header;
    std::optional<double> min_speed;
  };
  const std::vector<Case> cases = {
      {"429, seconds", 429, [] { return std::string("1"); }, std::nullopt},
      {"503, seconds", 503, [] { return std::string("1"); }, std::nullopt},
      {"429, a date", 429, [] { return http_date(2); }, std::nullopt},
      // The waits the line asked for are not its slowness.
      {"429 on a line with a speed floor", 429, [] { return std::string("1"); }, 1.0 * MiB},
  };
  tm.slow_grace = 500ms;
  for (auto& k : cases) [&] {
    SCOPED_TRACE(k.name);
    fs::remove(dest());
    fs::remove(part());
    seen.clear();
    route.min_speed = k.min_speed;
    std::atomic<int> busy{2};
    LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
      note();
      if (busy-- > 0) return serve_status(c, k.status, "busy", "Retry-After: " + k.header() + "\r\n");
      serve_blob(q, c, big());
    });
    auto r = fetch(srv);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_SAME_BYTES(file_text(dest()), big());
    auto at = arrivals();
    // Two busy answers and the six chunks: nobody else asked meanwhile.
    EXPECT_EQ(at.size(), 8u);
    ASSERT_GE(at.size(), 3u);
    // Never sooner than the line said (a date's second may be partly gone).
    EXPECT_GE(at[1] - at[0], 900ms);
    EXPECT_GE(at[2] - at[1], 900ms);
  }();
}

// A line that asks for a wait nobody would accept, or keeps asking past it,
// gives way to the next line; a pause ends the wait at once.
TEST_F(BusyLineTest, LongWaitsGiveTheLineUpAndAPauseEndsThem) {
  {
    SCOPED_TRACE("an hour");
    LoopbackServer srv([&](const LoopRequest&, LoopConn& c) {
      note();
      serve_status(c, 429, "busy", "Retry-After: 3600\r\n");
    });
    auto t0 = Clock::now();
    EXPECT_DL_ERROR(fetch(srv), LineFailed, "服务器繁忙（HTTP 429）");
    EXPECT_LT(Clock::now() - t0, 60s);  // not the hour asked
    EXPECT_EQ(srv.requests().size(), 1u);
  }
  {
    SCOPED_TRACE("a second, again and again");
    tm.asked_wait_limit = 2500ms;
    LoopbackServer srv([&](const LoopRequest&, LoopConn& c) {
      serve_status(c, 503, "busy", "Retry-After: 1\r\n");
    });
    auto t0 = Clock::now();
    EXPECT_DL_ERROR(fetch(srv), LineFailed, "服务器繁忙（HTTP 503）");
    EXPECT_GE(Clock::now() - t0, 1800ms);
    EXPECT_LT(Clock::now() - t0, 10s);
    // Asked at 0, 1 and 2 s; a third wait would pass the limit.
    EXPECT_EQ(srv.requests().size(), 3u);
  }
  {
    SCOPED_TRACE("a pause during the wait");
    tm.asked_wait_limit = 30s;
    std::atomic<bool> asked{false};
    LoopbackServer srv([&](const LoopRequest&, LoopConn& c) {
      serve_status(c, 429, "busy", "Retry-After: 20\r\n");
      asked = true;
    });
    sx::DownloadResult r;
    std::thread t([&] { r = fetch(srv); });
    auto until = Clock::now() + 10s;
    while (!asked && Clock::now() < until) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    auto t0 = Clock::now();
    cancel->store(true);
    t.join();
    EXPECT_LT(Clock::now() - t0, 10s);  // not the 20 s asked
    EXPECT_DL_ERROR(r, Cancelled, "");
    EXPECT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(rec.with("cancelled").size(), 1u);
  }
}
