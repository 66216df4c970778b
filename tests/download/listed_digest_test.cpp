// A file whose listing gives its SHA-256 is that file when it is installed,
// whatever the lines' tags say: a part of another version, a splice of two
// versions or another file altogether never becomes the destination.
#include <thread>

#include "download/download_fixture.hpp"
#include "download/segmented.hpp"
#include "util/digest.hpp"

namespace fs = std::filesystem;
using namespace sx::test;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// The records of the check step, in order.
std::vector<sx::DownloadProgress> checking(Records& rec) {
  std::vector<sx::DownloadProgress> out;
  for (auto& p : rec.with("downloading"))
    if (p.message == sx::kCheckingText) out.push_back(p);
  return out;
}

}  // namespace

TEST_F(DownloadTest, FinishedFileMustMatchItsListedDigest) {
  const std::string file = blob(5000, 80), old = blob(5000, 81), other = blob(5000, 82);
  struct Case {
    std::string name;
    std::string held;          // the part before the run ("" = none)
    const std::string* served;  // what the line answers with, ranges honoured
    std::string etag;
    bool ok;
    std::vector<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {"fresh", "", &file, "\"A1\"", true, {""}},
      // Same size, same tag: only the digest tells the part's bytes are of
      // another version. The splice is thrown away and the file fetched again.
      {"part of another version", old.substr(0, 2000), &file, "\"A1\"", true, {"bytes=2000-", ""}},
      {"part of another version, no tags", old.substr(0, 2000), &file, "", true, {"bytes=2000-", ""}},
      // A part as long as the file is not renamed unchecked.
      {"whole part of another version", old, &file, "", true, {""}},
      {"whole part of the file", file, &file, "", true, {}},
      // The line's file is not the listed one: fetched once more, then the
      // download fails with nothing left that looks finished.
      {"another file", "", &other, "\"A1\"", false, {"", ""}},
      {"another file after a part", file.substr(0, 2000), &other, "\"A1\"", false, {"bytes=2000-", ""}},
  };
  for (auto& k : cases) [&] {
    SCOPED_TRACE(k.name);
    fs::remove(dest());
    fs::remove(part());
    fs::remove(sx::part_meta_path(part()));
    rec.clear();
    LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, *k.served, {.etag = k.etag}); });
    if (!k.held.empty()) {
      put(part(), k.held);
      sx::save_part_meta(part(), {file.size(), 0, k.etag, sx::url_fingerprint(srv.url("/m.bin"))});
    }
    auto r = run({{srv.url("/m.bin"), dest(), file.size(), sha_of(file)}});
    EXPECT_EQ(ranges(srv), k.ranges);
    if (k.ok) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_SAME_BYTES(file_text(dest()), file);
      // The check is a step of its own that ends at the whole file.
      auto c = checking(rec);
      ASSERT_FALSE(c.empty());
      EXPECT_EQ(c.back().done, file.size());
      EXPECT_EQ(c.back().total, file.size());
    } else {
      EXPECT_DL_ERROR(r, Fatal, sx::kNotTheListedFile);
      EXPECT_FALSE(fs::exists(dest()));
      EXPECT_FALSE(fs::exists(part()));
      EXPECT_FALSE(fs::exists(sx::part_meta_path(part())));
    }
    EXPECT_FALSE(fs::exists(part()));
  }();
}

// A resumed part is hashed before the answer's bytes are added, and a pause
// during the check keeps the part for the next run.
TEST_F(DownloadTest, CheckOfAResumedPartCountsTheHeldBytesFirst) {
  const std::string file = blob(3 << 20, 83);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, file); });
  put(part(), file.substr(0, 2 << 20));
  sx::save_part_meta(part(), {file.size(), 0, {}, {}});
  tm.progress_interval = 0ms;
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), file.size(), sha_of(file)}}));
  EXPECT_SAME_BYTES(file_text(dest()), file);
  EXPECT_EQ(ranges(srv), (std::vector<std::string>{"bytes=2097152-"}));
  // The held bytes were counted before any byte of the answer arrived.
  auto all = rec.all();
  std::size_t first_download = all.size(), held_checked = all.size();
  for (std::size_t n = 0; n < all.size(); ++n) {
    auto& p = all[n].p;
    if (p.message == sx::kCheckingText && p.done == (2u << 20) && held_checked == all.size()) held_checked = n;
    if (p.status == "downloading" && p.message.empty() && first_download == all.size()) first_download = n;
  }
  EXPECT_LT(held_checked, first_download);
}

// Several connections write anywhere in the part: the digest follows the
// bytes in place without a gap, and the check at the end reads the rest.
// Tags that prove nothing (the same tag on two versions) leave a splice that
// the check finds; the file is fetched again from byte 0 and installed whole.
TEST_F(DownloadTest, SegmentedFileMustMatchItsListedDigest) {
  route.connections = 8;
  tm.retry_wait = 20ms;
  tm.plan_save_interval = 200ms;
  const std::string v1 = blob(80 * MiB + 77, 84), v2 = blob(80 * MiB + 77, 85);
  std::atomic<bool> changed{false};
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    if (!changed) return serve_blob(q, c, v1, {.etag = "\"A1\"", .rate = 8 * MiB, .piece = 64 << 10});
    serve_blob(q, c, v2, {.etag = "\"A1\""});
  });
  const sx::DownloadFile f{srv.url("/m.bin"), dest(), v2.size(), sha_of(v2)};
  sx::DownloadResult r;
  std::thread t([&] { r = run({f}); });
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    auto d = rec.with("downloading");
    if (!d.empty() && d.back().done > 12 * MiB) break;
    std::this_thread::sleep_for(10ms);
  }
  cancel->store(true);
  t.join();
  EXPECT_DL_ERROR(r, Cancelled, "");
  ASSERT_TRUE(fs::exists(part()));

  changed = true;
  cancel = std::make_shared<std::atomic<bool>>(false);
  rec.clear();
  r = run({f});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_SAME_BYTES(file_text(dest()), v2);
  EXPECT_FALSE(fs::exists(part()));
  auto c = checking(rec);
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.back().done, v2.size());

  // The line's file is another file: after the second whole fetch the
  // download fails and leaves nothing behind.
  fs::remove(dest());
  rec.clear();
  auto wrong = f;
  wrong.sha256 = sha_of(v1);
  EXPECT_DL_ERROR(run({wrong}), Fatal, sx::kNotTheListedFile);
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(sx::part_meta_path(part())));
  EXPECT_FALSE(fs::exists(sx::seg_state_path(part())));
}
