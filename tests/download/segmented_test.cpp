// Large files over several ranged connections: the plan, the workers' rules,
// and resuming after a cancel, a broken connection or a killed process.
#include <signal.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "download/download_fixture.hpp"
#include "download/segmented.hpp"
#include "download/transfer.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace sx::test;
using Kind = sx::DownloadError::Kind;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

std::string sha256_of(const fs::path& p) {
  auto r = sx::run_process({"sha256sum", {p.string()}}, {.timeout = 60s});
  if (!r.ok()) return "<sha256sum failed: " + r.err + ">";
  return r.out.substr(0, 64);
}

// The data of the big files: made once, kept on disk for its digest.
struct BigFile {
  std::string data;
  fs::path copy;
  std::string sha;
};

const BigFile& big_file() {
  static BigFile* b = [] {
    auto* f = new BigFile;
    f->data = blob(80 * MiB + 12345, 70);
    f->copy = fs::temp_directory_path() / ("sx-seg-want-" + std::to_string(::getpid()));
    EXPECT_TRUE(sx::write_file_direct(f->copy, f->data));
    f->sha = sha256_of(f->copy);
    fs::remove(f->copy);
    return f;
  }();
  return *b;
}

// [first, last] of a "bytes=a-b" header.
std::pair<std::uint64_t, std::uint64_t> closed_range(const std::string& h) {
  auto dash = h.find('-');
  return {std::stoull(h.substr(6, dash - 6)), std::stoull(h.substr(dash + 1))};
}

class SegmentedTest : public DownloadTest {
 protected:
  SegmentedTest() {
    route.connections = 8;
    tm.retry_wait = 20ms;
    tm.busy_wait = 20ms;
    tm.plan_save_interval = 200ms;
  }
  const std::string& data() { return big_file().data; }
  sx::DownloadResult fetch(LoopbackServer& s) { return run({{s.url("/m.bin"), dest(), data().size()}}); }
  // Runs the transfer against a throttled server and pauses it once more
  // than `bytes` are reported done.
  sx::DownloadResult cancel_after(LoopbackServer& s, std::uint64_t bytes) {
    sx::DownloadResult r;
    std::thread t([&] { r = fetch(s); });
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto d = rec.with("downloading");
      if (!d.empty() && d.back().done > bytes) break;
      std::this_thread::sleep_for(10ms);
    }
    cancel->store(true);
    t.join();
    return r;
  }
  void expect_whole() {
    ASSERT_TRUE(fs::exists(dest()));
    EXPECT_EQ(sha256_of(dest()), big_file().sha);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(sx::seg_state_path(part())));
    EXPECT_FALSE(fs::exists(sx::part_meta_path(part())));
  }
  // Ranged requests never ask again for bytes that arrived: the requests for
  // one chunk (one end) start each at a new place.
  static void expect_no_overlap(LoopbackServer& s) {
    std::map<std::uint64_t, std::vector<std::uint64_t>> starts;
    for (auto& h : ranges(s))
      if (!h.empty() && h.back() != '-') {
        auto [a, b] = closed_range(h);
        starts[b].push_back(a);
      }
    for (auto& [end, v] : starts) {
      std::sort(v.begin(), v.end());
      EXPECT_EQ(std::adjacent_find(v.begin(), v.end()), v.end()) << "a range up to " << end << " asked twice";
    }
  }
  // A plan of the big file whose chunks hold these many bytes each.
  sx::SegState plan_with(std::vector<std::uint64_t> done) {
    sx::SegState p = sx::fresh_seg_plan(data().size(), 0);
    EXPECT_GE(p.done.size(), done.size());
    for (std::size_t i = 0; i < done.size(); ++i)
      p.done[i] = std::min(done[i], sx::seg_chunk_end(p, i) - sx::seg_chunk_start(p, i));
    EXPECT_TRUE(sx::seg_plan_consistent(p, data().size()));
    return p;
  }
  // The part as a paused transfer of `plan` left it (the file's bytes where
  // the plan holds them, nothing elsewhere), and the file as a server sends
  // it with every one of those bytes changed: a verified byte fetched again
  // spoils the result.
  std::pair<std::string, std::string> part_and_poisoned(const sx::SegState& plan) {
    std::string image(data().size(), '\0'), poisoned = data();
    for (std::size_t i = 0; i < plan.done.size(); ++i) {
      auto a = sx::seg_chunk_start(plan, i);
      image.replace(a, plan.done[i], data(), a, plan.done[i]);
      for (std::uint64_t b = a; b < a + plan.done[i]; ++b) poisoned[b] = static_cast<char>(~poisoned[b]);
    }
    return {image, poisoned};
  }
  static std::vector<std::uint64_t> starts_of_chunk(LoopbackServer& s, std::uint64_t last) {
    std::vector<std::uint64_t> v;
    for (auto& h : ranges(s))
      if (!h.empty() && h.back() != '-' && closed_range(h).second == last) v.push_back(closed_range(h).first);
    std::sort(v.begin(), v.end());
    return v;
  }
};

}  // namespace

TEST(SegmentPlan, FreshPlans) {
  struct Case {
    std::uint64_t size, base, chunk, chunks, last;
  };
  const Case cases[] = {
      {100 * MiB, 0, 16 * MiB, 7, 4 * MiB},
      {10737418240ull, 0, 26843546, 400, 26843386},
      {6710886399ull, 0, 16 * MiB, 400, 6710886399ull - 399 * 16 * MiB},
      {6710886400ull, 0, 16777217, 400, 6710886400ull - 399 * 16777217ull},
      {64 * MiB, 0, 16 * MiB, 4, 16 * MiB},
      {100 * MiB, 30 * MiB, 16 * MiB, 5, 6 * MiB},
      {100 * MiB, 100 * MiB, 16 * MiB, 0, 0},
  };
  for (auto& k : cases) [&] {
    SCOPED_TRACE(k.size);
    auto p = sx::fresh_seg_plan(k.size, k.base);
    EXPECT_EQ(p.size, k.size);
    EXPECT_EQ(p.base, k.base);
    EXPECT_EQ(p.chunk, k.chunk);
    ASSERT_EQ(p.done.size(), k.chunks);
    if (k.chunks) {
      EXPECT_EQ(sx::seg_chunk_end(p, k.chunks - 1) - sx::seg_chunk_start(p, k.chunks - 1), k.last);
    }
    EXPECT_TRUE(sx::seg_plan_consistent(p, k.size));
  }();
  // Plans no run of this program writes.
  EXPECT_FALSE(sx::seg_plan_consistent({100, 0, 0, {0}}, 100));
  EXPECT_FALSE(sx::seg_plan_consistent({100, 0, 50, {0}}, 100));
  EXPECT_FALSE(sx::seg_plan_consistent({100, 0, 50, {60, 0}}, 100));
  EXPECT_FALSE(sx::seg_plan_consistent({100, 200, 50, {}}, 100));
}

TEST_F(SegmentedTest, UninterruptedRun) {
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data(), {.rate = 40 * MiB, .piece = 256 << 10});
  });
  route.connections = 20;
  ASSERT_TRUE(fetch(srv));
  expect_whole();

  auto rs = ranges(srv);
  ASSERT_EQ(rs.size(), 6u) << ::testing::PrintToString(rs);  // one request per chunk
  EXPECT_NE(std::find(rs.begin(), rs.end(), "bytes=0-16777215"), rs.end());
  for (auto& r : srv.requests()) EXPECT_EQ(r.header("User-Agent"), "Sarvenix/0.1");
  expect_no_overlap(srv);
  EXPECT_LE(srv.peak_concurrency(), 16);
  EXPECT_GE(srv.peak_concurrency(), 2);

  auto all = rec.all();
  ASSERT_GE(all.size(), 2u);
  for (std::size_t k = 0; k + 1 < all.size(); ++k) {
    EXPECT_EQ(all[k].p.status, "downloading");
    EXPECT_EQ(all[k].p.route, "测试线路 · 16 线程");
    EXPECT_EQ(all[k].p.total, data().size());
    if (k > 0) {
      EXPECT_GE(all[k].at - all[k - 1].at, 290ms);
    }
  }
  auto done = all.back().p;
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.done, data().size());
  EXPECT_EQ(done.route, "测试线路");
}

TEST_F(SegmentedTest, ConnectionsAreBoundedByTheRoute) {
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data(), {.rate = 40 * MiB, .piece = 256 << 10});
  });
  route.connections = 2;
  ASSERT_TRUE(fetch(srv));
  expect_whole();
  EXPECT_EQ(srv.peak_concurrency(), 2);
  EXPECT_EQ(rec.with("downloading").front().route, "测试线路 · 2 线程");
}

TEST_F(SegmentedTest, CancelThenResume) {
  std::atomic<bool> slow{true};
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    BlobAnswer a;
    if (slow) a = {.rate = 8 * MiB, .piece = 64 << 10};
    serve_blob(q, c, data(), a);
  });
  EXPECT_DL_ERROR(cancel_after(srv, 12 * MiB), Cancelled, "");
  auto c = rec.with("cancelled");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].route, "测试线路");
  EXPECT_EQ(c[0].message, "已暂停，下次点下载会接着下");
  auto plan = sx::load_seg_state(part());
  ASSERT_TRUE(plan);
  EXPECT_EQ(sx::seg_done_bytes(*plan), c[0].done);
  EXPECT_GT(c[0].done, 12 * MiB);
  EXPECT_LT(c[0].done, data().size());
  auto meta = sx::load_part_meta(part());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->size, data().size());

  // The next run asks only for what the plan does not hold, after a few KiB
  // of what it holds (the line gives no tag that could vouch for them).
  slow = false;
  srv.clear_requests();
  cancel = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(fetch(srv));
  expect_whole();
  auto rs = ranges(srv);
  ASSERT_FALSE(rs.empty());
  const std::uint64_t held = sx::seg_contiguous_end(*plan);
  EXPECT_EQ(rs.front(), "bytes=" + std::to_string(held - 4096) + "-" + std::to_string(held - 1));
  // (And a few more small ranges of what it holds, past its gaps too.)
  auto samples = sx::transfer::held_sample_ranges(held, &*plan);
  ASSERT_GE(rs.size(), samples.size());
  for (std::size_t k = 0; k < samples.size(); ++k)
    EXPECT_EQ(rs[k], "bytes=" + std::to_string(samples[k].first) + "-" + std::to_string(samples[k].second));
  rs.erase(rs.begin(), rs.begin() + static_cast<std::ptrdiff_t>(samples.size()));
  for (auto& h : rs) {
    auto [a, b] = closed_range(h);
    std::size_t i = (a - plan->base) / plan->chunk;
    EXPECT_EQ(a, sx::seg_chunk_start(*plan, i) + plan->done[i]) << h;
    EXPECT_EQ(b + 1, sx::seg_chunk_end(*plan, i)) << h;
  }
}

// A part knows the version its bytes belong to: the line's tag is on record
// from its first answer. A resume that meets another version of the same
// size, in ranges or whole, starts the file over and ends as that version
// whole, never as a mix of the two.
TEST_F(SegmentedTest, ResumeOfAnotherVersionStartsTheFileOver) {
  const std::string second = blob(data().size(), 72);
  // The line's tag on record as the part's first, or beside the tag of a
  // line that brought bytes before it.
  for (auto [ranged, beside] : {std::pair{true, false}, {false, false}, {true, true}}) [&] {
    SCOPED_TRACE(std::string(ranged ? "206 ranges" : "whole 200") + (beside ? ", beside another line's tag" : ""));
    fs::remove(dest());
    rec.clear();
    std::atomic<bool> changed{false};
    LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
      if (!changed) return serve_blob(q, c, data(), {.etag = "\"A1\"", .rate = 8 * MiB, .piece = 64 << 10});
      serve_blob(q, c, second, {.honor_range = ranged, .etag = "\"B1\""});
    });
    cancel = std::make_shared<std::atomic<bool>>(false);
    EXPECT_DL_ERROR(cancel_after(srv, 12 * MiB), Cancelled, "");
    auto meta = sx::load_part_meta(part());
    ASSERT_TRUE(meta);
    EXPECT_EQ(sx::part_mark(*meta, sx::url_fingerprint(srv.url("/m.bin"))), "\"A1\"");
    if (beside) {
      sx::PartMeta m = *meta;
      m.etag = "\"origin\"";
      m.etag_src = sx::url_fingerprint("https://elsewhere/m.bin");
      m.marks[sx::url_fingerprint(srv.url("/m.bin"))] = "\"A1\"";
      sx::save_part_meta(part(), m);
    }

    changed = true;
    cancel = std::make_shared<std::atomic<bool>>(false);
    auto r = fetch(srv);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_SAME_BYTES(file_text(dest()), second);
    EXPECT_FALSE(fs::exists(part()));
  }();
}

// A file started over for another version keeps its connections: the new
// version comes in the ranges of a fresh plan over several connections at
// once, not as one whole answer.
TEST_F(SegmentedTest, FileStartedOverKeepsItsConnections) {
  const std::string second = blob(data().size(), 73);
  std::atomic<bool> changed{false};
  std::atomic<int> in_flight{0}, most{0};
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    if (!changed) return serve_blob(q, c, data(), {.etag = "\"A1\"", .rate = 8 * MiB, .piece = 64 << 10});
    int now = ++in_flight;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    serve_blob(q, c, second, {.etag = "\"B1\"", .rate = 24 * MiB, .piece = 64 << 10});
    --in_flight;
  });
  EXPECT_DL_ERROR(cancel_after(srv, 12 * MiB), Cancelled, "");
  changed = true;
  srv.clear_requests();
  cancel = std::make_shared<std::atomic<bool>>(false);
  auto r = fetch(srv);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_SAME_BYTES(file_text(dest()), second);

  // A connection meets the new version, the single stream asks for the
  // rest (an open range) and finds the file changed; after that the file
  // is asked again in ranges from byte 0, every chunk of a fresh plan.
  auto hs = ranges(srv);
  auto open = std::find_if(hs.begin(), hs.end(), [](const std::string& h) { return h.empty() || h.back() == '-'; });
  ASSERT_NE(open, hs.end());
  std::set<std::uint64_t> starts;
  for (auto it = open + 1; it != hs.end(); ++it) {
    ASSERT_FALSE(it->empty() || it->back() == '-') << "a whole or open-ended request after the restart: " << *it;
    starts.insert(closed_range(*it).first);
  }
  EXPECT_EQ(starts.size(), sx::fresh_seg_plan(data().size(), 0).done.size());
  EXPECT_TRUE(starts.count(0));
  EXPECT_GE(most.load(), 2);
}

TEST_F(SegmentedTest, DroppedConnectionsResumeMidChunk) {
  std::mutex mu;
  std::set<std::uint64_t> dropped;
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    BlobAnswer a;
    auto r = parse_range(q);
    {
      // The first answer for each chunk breaks off 5 MiB in and a bit.
      std::lock_guard lk(mu);
      if (r && dropped.insert(r->first).second && r->first % (16 * MiB) == 0) a.drop_after = 5 * MiB + 777;
    }
    serve_blob(q, c, data(), a);
  });
  ASSERT_TRUE(fetch(srv));
  expect_whole();
  auto rs = ranges(srv);
  EXPECT_EQ(rs.size(), 11u);
  EXPECT_EQ(starts_of_chunk(srv, 16 * MiB - 1), (std::vector<std::uint64_t>{0, 5 * MiB + 777}));
  expect_no_overlap(srv);
}

TEST_F(SegmentedTest, BrokenBodiesGiveUpAfterThreeRetries) {
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data(), {.drop_after = 1000});
  });
  route.connections = 2;
  EXPECT_DL_ERROR(fetch(srv), LineFailed, "网络中断");
  // What arrived is in the plan, and nothing was asked for twice.
  auto plan = sx::load_seg_state(part());
  ASSERT_TRUE(plan);
  std::uint64_t kept = 0;
  for (auto d : plan->done) kept += d;
  EXPECT_GE(kept, 1000u);
  // Each request of the first chunk began where the last one broke off (on a
  // busy machine its worker may not even have started before the other one
  // gave up, and its last request may have been stopped early).
  auto starts = starts_of_chunk(srv, 16 * MiB - 1);
  ASSERT_LE(starts.size(), 4u);
  if (!starts.empty()) {
    EXPECT_GE(plan->done[0], 1000 * (starts.size() - 1));
  }
  for (std::size_t k = 0; k < starts.size(); ++k) EXPECT_EQ(starts[k], 1000 * k);
  EXPECT_LE(starts.back(), plan->done[0]);
  expect_no_overlap(srv);
}

// A plan lost or torn after a segmented run: the part may hold holes
// anywhere, so the file starts again from byte 0.
TEST_F(SegmentedTest, LostOrTornPlanStartsTheFileAgain) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
    unsigned connections;
  };
  const std::vector<Case> cases = {
      {"deleted", [&] { fs::remove(sx::seg_state_path(part())); }, 8},
      {"torn", [&] { put(sx::seg_state_path(part()), R"({"size":8)"); }, 8},
      {"deleted, single stream", [&] { fs::remove(sx::seg_state_path(part())); }, 1},
  };
  for (auto& k : cases) [&] {
    SCOPED_TRACE(k.name);
    fs::remove(dest());
    rec.clear();
    route.connections = 8;
    cancel = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> slow{true};
    LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
      BlobAnswer a;
      if (slow) a = {.rate = 8 * MiB, .piece = 64 << 10};
      serve_blob(q, c, data(), a);
    });
    EXPECT_DL_ERROR(cancel_after(srv, 8 * MiB), Cancelled, "");
    // The later chunks were written while the first was not finished: the
    // part ends far past its first gap.
    ASSERT_GT(fs::file_size(part()), 48 * MiB);
    k.spoil();

    slow = false;
    srv.clear_requests();
    route.connections = k.connections;
    cancel = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(fetch(srv));
    expect_whole();
    auto rs = ranges(srv);
    EXPECT_TRUE(std::any_of(rs.begin(), rs.end(), [](auto& h) { return h == "" || h.starts_with("bytes=0-"); }))
        << ::testing::PrintToString(rs);
  }();
}

TEST_F(SegmentedTest, FullAnswerHandsTheFileToTheSingleStream) {
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    auto h = q.header("Range");
    serve_blob(q, c, data(), {.honor_range = !(h && h->ends_with("-16777215"))});
  });
  ASSERT_TRUE(fetch(srv));
  expect_whole();
  EXPECT_EQ(rec.last("done").done, data().size());
}

TEST_F(SegmentedTest, AnotherTotalHandsTheFileToTheSingleStream) {
  // Ranged answers of the workers claim another total; the single stream's
  // open-ended request is answered right.
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    BlobAnswer a;
    auto h = q.header("Range");
    if (h && h->back() != '-') a.stated_total = data().size() + 1;
    serve_blob(q, c, data(), a);
  });
  ASSERT_TRUE(fetch(srv));
  expect_whole();
  auto rs = ranges(srv);
  EXPECT_TRUE(rs.back().empty() || rs.back().back() == '-') << rs.back();
}

TEST_F(SegmentedTest, AnswerFromAnotherOffsetIsNotWrittenIntoTheChunk) {
  // The workers' ranges are answered one byte early (a 206 whose Content-Range
  // starts before the asked offset); the single stream's open-ended request is
  // answered right. Taking those bytes would shift every chunk by one.
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    auto r = parse_range(q);
    if (!r || !r->second || r->first == 0) return serve_blob(q, c, data());
    std::uint64_t from = r->first - 1, to = *r->second;  // [from, to]
    c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
           std::to_string(to) + "/" + std::to_string(data().size()) +
           "\r\nContent-Length: " + std::to_string(to - from + 1) + "\r\n\r\n");
    c.send(std::string_view(data()).substr(from, to - from + 1));
  });
  ASSERT_TRUE(fetch(srv));
  expect_whole();
  auto rs = ranges(srv);
  EXPECT_TRUE(rs.back().empty() || rs.back().back() == '-') << rs.back();
}

TEST_F(SegmentedTest, BusyServerWithOtherWorkersRunning) {
  // The second request gets 429: its worker leaves, another fetches the chunk.
  std::atomic<int> n{0};
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    if (++n == 2) return serve_status(c, 429);
    serve_blob(q, c, data(), {.rate = 60 * MiB});
  });
  route.connections = 3;
  ASSERT_TRUE(fetch(srv));
  expect_whole();
  EXPECT_EQ(ranges(srv).size(), 7u);  // six chunks and the refused request
}

TEST_F(SegmentedTest, BusyServerAndTheLastWorker) {
  std::atomic<int> busy{1000};
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    if (busy-- > 0) return serve_status(c, 429);
    serve_blob(q, c, data());
  });
  route.connections = 2;
  EXPECT_DL_ERROR(fetch(srv), LineFailed, "服务器繁忙（HTTP 429）");
  // One connection asks a busy line, 21 times; the other never does.
  EXPECT_EQ(srv.requests().size(), 21u);

  // A few refusals, then the server lets the last worker through.
  busy = 6;
  srv.clear_requests();
  fs::remove(part());
  ASSERT_TRUE(fetch(srv));
  expect_whole();
}

TEST_F(SegmentedTest, WorkerStatusRules) {
  struct Case {
    int status;
    std::string headers;
    Kind kind;
    std::string message;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {503, "", Kind::LineFailed, "服务器繁忙（HTTP 503）", 4},
      {504, "", Kind::LineFailed, "服务器响应超时（HTTP 504）", 4},
      {408, "", Kind::LineFailed, "服务器响应超时（HTTP 408）", 4},
      {404, "", Kind::LineFailed, "没有找到这个文件（HTTP 404）", 1},
      // A refusal of the request itself is not asked again.
      {400, "", Kind::LineFailed, "这条线路现在给不了这个文件（HTTP 400）", 1},
      {405, "", Kind::LineFailed, "这条线路现在给不了这个文件（HTTP 405）", 1},
      {403, "", Kind::Denied, "服务器拒绝下载：no", 1},
      {403, "Content-Type: text/html\r\n", Kind::LineFailed, "线路被服务器防火墙拦截（返回了安全检查网页）", 1},
  };
  route.connections = 2;
  for (auto& k : cases) [&] {
    SCOPED_TRACE(k.status);
    fs::remove(part());
    std::atomic<bool> first{true};
    LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
      // Only the first chunk's requests fail; the other worker is kept busy.
      if (q.header("Range").value_or("").starts_with("bytes=0-")) return serve_status(c, k.status, "no", k.headers);
      serve_blob(q, c, data(), {.rate = 4 * MiB, .piece = 64 << 10});
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = fetch(srv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, k.kind);
    EXPECT_EQ(r.error().message, k.message);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    std::size_t firsts = 0;
    for (auto& h : ranges(srv)) firsts += h.starts_with("bytes=0-");
    EXPECT_EQ(firsts, k.requests);
    // Until the line has given bytes only one connection asks it.
    EXPECT_EQ(srv.requests().size(), k.requests);
    EXPECT_TRUE(fs::exists(part()));
  }();
}

TEST_F(SegmentedTest, SlowLineIsGivenUp) {
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data(), {.rate = 256 << 10, .piece = 16 << 10});
  });
  route.min_speed = 100 * MiB;
  tm.slow_grace = 500ms;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_DL_ERROR(fetch(srv), LineFailed, "下载速度过慢");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(fs::exists(sx::seg_state_path(part())));
}

TEST_F(SegmentedTest, PartAlreadyWholeOrTooLong) {
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data()); });
  put(part(), data());
  ASSERT_TRUE(fetch(srv));
  expect_whole();
  EXPECT_TRUE(srv.requests().empty());

  fs::remove(dest());
  put(part(), data() + "xx");
  auto n = std::to_string(data().size());
  EXPECT_DL_ERROR(fetch(srv), LineFailed, "文件大小不对（" + std::to_string(data().size() + 2) + "/" + n + "），将重新下载");
  EXPECT_FALSE(fs::exists(part()));
}

// The process is killed outright at random moments; every resume keeps only
// what the saved plan vouches for, and the end result is exact.
TEST_F(SegmentedTest, SurvivesKillsAtRandomMoments) {
  std::atomic<bool> slow{true};
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    BlobAnswer a;
    if (slow) a = {.rate = 2 * MiB, .piece = 32 << 10};
    serve_blob(q, c, data(), a);
  });
  const std::string child = (test_bin_dir() / "download" / "download_child").string();
  sx::ProcessSpec how{child, {srv.url("/m.bin"), dest().string(), std::to_string(data().size()), "8"}};
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> when(150, 900);
  int kills = 0;
  for (int k = 0; k < 6; ++k) {
    auto proc = sx::Child::spawn(how, [](const std::string&) {}, [](const std::string&) {});
    ASSERT_TRUE(proc) << proc.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(when(rng)));
    (*proc)->kill_and_wait();
    auto st = (*proc)->wait_for(1s);
    ASSERT_TRUE(st);
    if (WIFEXITED(*st)) break;  // finished before the kill
    EXPECT_EQ(WTERMSIG(*st), SIGKILL);
    EXPECT_FALSE(fs::exists(dest())) << "renamed although killed";
    ++kills;
  }
  EXPECT_GE(kills, 5);
  slow = false;
  auto again = sx::run_process(how, {.timeout = 60s});
  ASSERT_TRUE(again.ok()) << again.out << again.err;
  expect_whole();
}

// No worker, monitor or connection outlives the call, however it ends.
TEST_F(SegmentedTest, NothingOutlivesTheCall) {
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const std::size_t before = threads();
  {
    std::atomic<int> mode{0};
    LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
      if (mode == 1) return serve_status(c, 404);
      if (mode == 2) return serve_blob(q, c, data(), {.honor_range = false, .drop_after = 1 << 20});
      serve_blob(q, c, data(), {.rate = 8 * MiB, .piece = 64 << 10});
    });
    EXPECT_DL_ERROR(cancel_after(srv, 4 * MiB), Cancelled, "");
    cancel = std::make_shared<std::atomic<bool>>(false);
    mode = 1;
    EXPECT_DL_ERROR(fetch(srv), LineFailed, "没有找到这个文件（HTTP 404）");
    mode = 2;  // handed to the single stream, which breaks off
    EXPECT_FALSE(fetch(srv));
    srv.stop();
  }
  EXPECT_EQ(threads(), before);
}

// A server that says 206 but ignores the range sends the file from its
// start every time; without a Content-Range that cannot be told from the
// chunk asked for, and each chunk would get the file's first bytes.
TEST_F(SegmentedTest, PartialAnswersWithoutContentRangeAreNotPlaced) {
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    if (q.header("Range")) {
      if (!c.send("HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(data().size()) + "\r\n\r\n"))
        return;
      c.send(data());
      return;
    }
    serve_blob(q, c, data());
  });
  ASSERT_TRUE(fetch(srv));
  expect_whole();
}

// A server that closes every answer after a few MiB still delivers: the
// retries are for breaks that bring nothing.
TEST_F(SegmentedTest, AnswersClosedAfterAFewMiBStillFinish) {
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data(), {.drop_after = 2 * MiB + 777});
  });
  route.connections = 4;
  ASSERT_TRUE(fetch(srv));
  expect_whole();
  expect_no_overlap(srv);
}

// The disk runs full mid-transfer: the plan still records what reached the
// disk, so the next attempt fetches only the rest.
TEST_F(SegmentedTest, FullDiskKeepsTheProgressInThePlan) {
  tm.plan_save_interval = 1h;  // only the saves at the start and at the end
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data()); });
  const fs::path to = dir / "disk" / "m.bin";
  EXPECT_ON_SMALL_DISK(dir / "disk", 48 * MiB, [&] {
    auto r = run({{srv.url("/m.bin"), to, data().size()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Fatal);
    EXPECT_TRUE(r.error().message.find("（硬盘空间够吗？）") != std::string::npos) << r.error().message;
    EXPECT_TRUE(r.error().part_kept);
    auto plan = sx::load_seg_state(sx::part_path(to));
    ASSERT_TRUE(plan);
    // Nearly all of the 48 MiB the disk took.
    EXPECT_GE(sx::seg_done_bytes(*plan), 44 * MiB);
    EXPECT_FALSE(fs::exists(sx::plan_reserve_path(sx::part_path(to))));
  });
}

// A line that misbehaves in the segmented path (ranged answers that state a
// stale total, that carry no Content-Range, or 416 past its shorter file)
// hands the file to the single stream, which asks the same line and gives it
// up too. Every range the plan holds stays, gaps and all, for the next line.
TEST_F(SegmentedTest, MisbehavingLineKeepsEveryVerifiedRange) {
  const std::uint64_t size = data().size();
  sx::SegState plan = sx::fresh_seg_plan(size, 0);
  ASSERT_GE(plan.done.size(), 5u);
  plan.done[0] = 3 * MiB;
  plan.done[1] = plan.chunk;
  plan.done[2] = plan.chunk;
  plan.done[3] = 7 * MiB;
  const std::uint64_t held = sx::seg_done_bytes(plan);
  // The part as the transfer left it: the file's bytes where the plan says
  // so, nothing in the gaps.
  std::string image(sx::seg_chunk_start(plan, 3) + plan.done[3], '\0');
  for (std::size_t i = 0; i < 4; ++i) {
    auto a = sx::seg_chunk_start(plan, i);
    image.replace(a, plan.done[i], data(), a, plan.done[i]);
  }
  auto verified_bytes_intact = [&] {
    std::string now = file_text(part());
    for (std::size_t i = 0; i < 4; ++i) {
      auto a = sx::seg_chunk_start(plan, i);
      if (now.size() < a + plan.done[i] || now.compare(a, plan.done[i], data(), a, plan.done[i]) != 0) return false;
    }
    return true;
  };

  struct Case {
    std::string name;
    std::function<void(const LoopRequest&, LoopConn&)> answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"stale total",
       [&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data(), {.stated_total = size + 1}); },
       "这条线路上的文件和已下载的部分版本不一致（" + std::to_string(size + 1) + "/" + std::to_string(size) +
           "），换线路接着下"},
      {"no Content-Range",
       [&](const LoopRequest& q, LoopConn& c) {
         auto r = parse_range(q);
         std::uint64_t from = r ? r->first : 0, to = r && r->second ? *r->second + 1 : size;
         c.send("HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(to - from) + "\r\n\r\n");
         c.send(std::string_view(data()).substr(from, to - from));
       },
       "这条线路现在给不了这个文件（HTTP 206）"},
      {"416 past a shorter file",
       [&](const LoopRequest&, LoopConn& c) {
         c.send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1048576\r\nContent-Length: 0\r\n\r\n");
       },
       "这条线路上的文件和已下载的部分版本不一致（1048576/" + std::to_string(size) + "），换线路接着下"},
  };
  for (auto& k : cases) [&] {
    SCOPED_TRACE(k.name);
    put(part(), image);
    ASSERT_TRUE(sx::save_seg_state(part(), plan));
    sx::save_part_meta(part(), {size, 0, {}, {}, true});
    LoopbackServer srv(k.answer);
    EXPECT_DL_ERROR(fetch(srv), LineFailed, k.text);
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_EQ(sx::part_bytes_kept(part()), held);
    EXPECT_EQ(sx::load_seg_state(part()), plan);
    EXPECT_TRUE(verified_bytes_intact());
  }();

  // The next line fetches only what is missing.
  LoopbackServer good([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data()); });
  ASSERT_TRUE(fetch(good));
  expect_whole();
  for (auto& h : ranges(good)) {
    ASSERT_FALSE(h.empty());
    auto first = closed_range(h).first;
    for (std::size_t i = 1; i <= 2; ++i)
      EXPECT_FALSE(first >= sx::seg_chunk_start(plan, i) && first < sx::seg_chunk_end(plan, i)) << h;
  }
}

// One odd answer on resume hands the file to the single stream, and every
// later answer is sound. The single stream fills the plan's gaps and keeps
// every range the plan holds: after the odd answer the server sends other
// bytes wherever the part already holds the file's, so any verified byte
// fetched again spoils the result.
TEST_F(SegmentedTest, SingleStreamAfterOneOddAnswerKeepsEveryVerifiedRange) {
  const std::uint64_t size = data().size();
  struct Shape {
    std::string name;
    sx::SegState plan;
  };
  const std::vector<Shape> shapes = {
      {"first gap mid-file", plan_with({3 * MiB + 17, 16 * MiB, 16 * MiB, 7 * MiB, 0, 5000})},
      {"first gap at byte 0", plan_with({0, 9 * MiB, 16 * MiB, 0, 11 * MiB + 3})},
  };
  struct Odd {
    std::string name;
    std::function<void(const LoopRequest&, LoopConn&)> answer;
  };
  const std::vector<Odd> odds = {
      {"206 without Content-Range",
       [&](const LoopRequest& q, LoopConn& c) {
         auto r = parse_range(q);
         std::uint64_t from = r ? r->first : 0, to = r && r->second ? *r->second + 1 : size;
         c.send("HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(to - from) + "\r\n\r\n");
         c.send(std::string_view(data()).substr(from, to - from));
       }},
      {"stale total",
       [&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data(), {.stated_total = size - 1000}); }},
      {"4096 bytes off",
       [&](const LoopRequest& q, LoopConn& c) {
         auto r = parse_range(q);
         std::uint64_t from = r ? r->first : 0, to = r && r->second ? *r->second : size - 1;
         // (From the file's start, 4096 bytes late instead.)
         from = from >= 4096 ? from - 4096 : from + 4096;
         c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                std::to_string(to) + "/" + std::to_string(size) +
                "\r\nContent-Length: " + std::to_string(to - from + 1) + "\r\n\r\n");
         c.send(std::string_view(data()).substr(from, to - from + 1));
       }},
      {"416",
       [&](const LoopRequest&, LoopConn& c) {
         c.send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1048576\r\nContent-Length: 0\r\n\r\n");
       }},
  };
  for (auto& shape : shapes) {
    const sx::SegState& plan = shape.plan;
    const std::uint64_t held = sx::seg_done_bytes(plan);
    const auto [image, poisoned] = part_and_poisoned(plan);
    for (auto& odd : odds) [&] {
      SCOPED_TRACE(shape.name + ", " + odd.name);
      fs::remove(dest());
      put(part(), image);
      ASSERT_TRUE(sx::save_seg_state(part(), plan));
      sx::save_part_meta(part(), {size, 0, {}, {}, true});
      rec.clear();
      std::atomic<int> n{0};
      LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
        if (n++ == 0) return odd.answer(q, c);
        serve_blob(q, c, poisoned);
      });
      ASSERT_TRUE(fetch(srv));
      expect_whole();
      // The page never shows less than the part held.
      for (auto& p : rec.with("downloading")) ASSERT_GE(p.done, held);
    }();
  }
}

// A whole-file 200 to the single stream's ranged request (after one odd
// answer sent the file there). Where the listing gives the file's digest it
// never costs a verified byte: on the last line the answer is read past what
// the part holds, gaps filled from it in one pass, and the check at the end
// has the last word; where a later line may serve the range, this line is
// given up with the part, its plan and every range as they were. The
// server's bytes differ from the file's wherever the part holds them: a
// verified byte written again spoils the result. Without a digest nothing
// would catch such a splice: the answer, read anyway, becomes the file whole.
TEST_F(SegmentedTest, WholeAnswerToARangeKeepsEveryVerifiedByte) {
  const std::uint64_t size = data().size();
  struct Shape {
    std::string name;
    sx::SegState plan;
  };
  const std::vector<Shape> shapes = {
      {"gaps after the first", plan_with({16 * MiB, 3 * MiB + 17, 16 * MiB, 0, 7 * MiB, 5000})},
      {"first gap at byte 0", plan_with({0, 9 * MiB, 16 * MiB, 0, 11 * MiB + 3})},
      {"one verified stretch", plan_with({16 * MiB, 16 * MiB, 5 * MiB + 1})},
  };
  for (auto& shape : shapes) {
    const sx::SegState& plan = shape.plan;
    const std::uint64_t held = sx::seg_done_bytes(plan);
    const auto [image, poisoned] = part_and_poisoned(plan);
    LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
      serve_blob(q, c, poisoned, {.honor_range = false});
    });
    auto paused = [&] {
      fs::remove(dest());
      put(part(), image);
      ASSERT_TRUE(sx::save_seg_state(part(), plan));
      sx::save_part_meta(part(), {size, 0, {}, {}, true});
      rec.clear();
      srv.clear_requests();
    };
    for (bool elsewhere : {true, false}) {
      for (bool listed : {true, false}) [&] {
        SCOPED_TRACE(shape.name + (elsewhere ? ", a later line" : ", the last line") +
                     (listed ? ", listed digest" : ", no digest"));
        route.ranges_elsewhere = elsewhere;
        paused();
        auto r = run({{srv.url("/m.bin"), dest(), size, listed ? big_file().sha : ""}});
        if (elsewhere) {
          for (auto& p : rec.with("downloading")) {
            if (p.message.empty()) {
              ASSERT_GE(p.done, held);
            }
          }
          EXPECT_DL_ERROR(r, LineFailed, "这条线路不支持断点续传，换线路接着下");
          EXPECT_FALSE(fs::exists(dest()));
          EXPECT_EQ(sx::part_bytes_kept(part()), held);
          EXPECT_SAME_BYTES(file_text(part()).substr(0, held), image.substr(0, held));
        } else if (listed) {
          for (auto& p : rec.with("downloading")) {
            if (p.message.empty()) {
              ASSERT_GE(p.done, held);
            }
          }
          ASSERT_TRUE(r) << r.error().message;
          expect_whole();
          // The segmented request and one whole answer read once.
          EXPECT_LE(srv.requests().size(), 2u);
        } else {
          ASSERT_TRUE(r) << r.error().message;
          EXPECT_SAME_BYTES(file_text(dest()), poisoned);
          EXPECT_LE(srv.requests().size(), 2u);
        }
      }();
    }
  }
}

// A sparse part (several connections, paused at about a quarter) resumed on
// a host that answers every range with the whole file and lists no digest:
// each range the part holds is compared as the answer passes it and kept
// where it agrees. The answer becomes the file only when it is taken whole;
// one that breaks off leaves no less than the part held, and one that runs
// on past the file's size (of either version) is not the file and leaves the
// part as it was.
TEST_F(SegmentedTest, SparsePartKeepsWhatAWholeAnswerAgreesWith) {
  const std::uint64_t size = data().size();
  const sx::SegState plan = plan_with({16 * MiB, 3 * MiB + 17, 0, 1 * MiB});
  const std::uint64_t held = sx::seg_done_bytes(plan);
  const std::string image = part_and_poisoned(plan).first;
  // Another version: it differs inside the second range the part holds.
  std::string other = data();
  other.replace(16 * MiB + 100, 4096, blob(4096, 71));
  struct Row {
    const char* name;
    const std::string& body;
    sx::test::BlobAnswer how;
    bool whole;
  };
  const Row rows[] = {
      {"same version", data(), {.honor_range = false}, true},
      {"same version, breaks off", data(), {.honor_range = false, .drop_after = 12 * MiB}, false},
      {"same version, runs on", data(), {.honor_range = false, .length = false}, false},
      {"another version", other, {.honor_range = false}, true},
      {"another version, runs on", other, {.honor_range = false, .length = false}, false},
  };
  for (auto& row : rows) [&] {
    SCOPED_TRACE(row.name);
    const std::string body = row.how.length ? row.body : row.body + blob(64 << 10, 72);
    LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, body, row.how); });
    fs::remove(dest());
    put(part(), image);
    ASSERT_TRUE(sx::save_seg_state(part(), plan));
    const sx::PartMeta meta{size, 0, {}, {}, true};
    sx::save_part_meta(part(), meta);
    rec.clear();
    auto r = fetch(srv);
    // The page never shows less than the part held while it still holds it.
    if (&row.body == &data()) {
      std::uint64_t least = held;
      for (auto& p : rec.with("downloading"))
        if (p.message.empty()) least = std::min(least, p.done);
      EXPECT_EQ(least, held);
    }
    if (row.whole) {
      EXPECT_TRUE(r) << r.error().message;
      EXPECT_SAME_BYTES(file_text(dest()), row.body);
      return;
    }
    EXPECT_FALSE(r);
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_GE(sx::part_bytes_kept(part()), held);
    auto kept = sx::load_seg_state(part());
    if (!kept) {
      ADD_FAILURE() << "the plan is gone";
      return;
    }
    const std::string now = file_text(part());
    for (std::size_t i = 0; i < plan.done.size(); ++i) {
      EXPECT_GE(kept->done[i], plan.done[i]) << i;
      auto a = sx::seg_chunk_start(plan, i);
      EXPECT_EQ(now.compare(a, plan.done[i], image, a, plan.done[i]), 0) << i;
    }
    if (!row.how.length && !r) {
      EXPECT_EQ(r.error().message, "这条线路给的数据比文件大小（" + std::to_string(size) + " 字节）还长，不是这个文件，换线路下载");
      EXPECT_EQ(*kept, plan);
      // Nothing of a refused answer counts: not the gaps it filled, nor its
      // line on record.
      EXPECT_EQ(now.size(), image.size());
      EXPECT_EQ(sx::load_part_meta(part()), meta);
    }
  }();
}

// A line without the file (gone, not found, withheld) is given up at its
// first such answer: the other connections wait for the line's first answer
// instead of asking each.
TEST_F(SegmentedTest, LineWithoutTheFileIsAskedOnce) {
  const std::vector<std::pair<int, std::string>> cases = {
      {404, "没有找到这个文件（HTTP 404）"},
      {410, "没有找到这个文件（HTTP 410）"},
      {451, "这个文件在这条线路上不能下载（HTTP 451）"},
      {400, "这条线路现在给不了这个文件（HTTP 400）"},
  };
  for (auto& [status, text] : cases) {
    SCOPED_TRACE(status);
    fs::remove(part());
    LoopbackServer srv([&](const LoopRequest&, LoopConn& c) { serve_status(c, status, "no"); });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_DL_ERROR(fetch(srv), LineFailed, text);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(srv.requests().size(), 1u);
  }
}
