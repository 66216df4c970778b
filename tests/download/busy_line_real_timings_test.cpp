// A busy line that asks for a wait longer than a waiting connection would
// give the lead's first answer on its own: with the timings the program
// runs with, the others still hold back until the lead is let in.
#include <mutex>
#include <thread>

#include "download/download_fixture.hpp"
#include "download/segmented.hpp"
#include "download/transfer.hpp"

using namespace sx::test;
using Clock = std::chrono::steady_clock;

TEST_F(DownloadTest, OthersHoldBackThroughALongerWaitTheLineAsksFor) {
  tm = sx::DownloadTiming{};
  route.connections = 8;
  // The shortest response-head time-out a line has: a waiting connection's
  // own patience is that and the connect time-out.
  route.timeout_secs = 0;
  const auto own = sx::transfer::route_request("http://127.0.0.1/", route, tm).head_timeout + tm.connect_timeout;
  const auto asked = std::chrono::duration_cast<std::chrono::seconds>(own) + 4s;
  ASSERT_LT(asked, tm.asked_wait_limit);

  const std::string data = blob(sx::kSegmentedMinSize + 4321, 92);
  std::mutex mu;
  std::vector<Clock::time_point> seen;
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    bool first;
    {
      std::lock_guard lk(mu);
      first = seen.empty();
      seen.push_back(Clock::now());
    }
    if (first) return serve_status(c, 429, "busy", "Retry-After: " + std::to_string(asked.count()) + "\r\n");
    serve_blob(q, c, data);
  });

  // Bounded well past the wait: a regression fails here instead of holding
  // the suite until its own time-out.
  sx::DownloadResult r;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    r = run({{srv.url("/m.bin"), dest(), data.size()}});
    ended = true;
  });
  const auto until = Clock::now() + asked + 30s;
  while (!ended && Clock::now() < until) std::this_thread::sleep_for(20ms);
  if (!ended) {
    ADD_FAILURE() << "the download did not end within " << (asked + 30s).count() << " s";
    cancel->store(true);
  }
  t.join();

  ASSERT_TRUE(r) << r.error().message;
  EXPECT_SAME_BYTES(file_text(dest()), data);
  std::lock_guard lk(mu);
  ASSERT_GE(seen.size(), 2u);
  // Nobody asked while the line wanted to be left alone.
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_GE(seen[i] - seen[0], asked) << "request " << i << " came "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(seen[i] - seen[0]).count()
                                        << " ms after the busy answer";
  // The busy answer and one request per chunk.
  EXPECT_EQ(seen.size(), 1 + sx::fresh_seg_plan(data.size(), 0).done.size());
}
