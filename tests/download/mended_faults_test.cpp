// Resumes that used to end wrong: a 416 on a finished part, splices across
// file versions when the size was unknown, and two jobs on one target.
#include <thread>

#include "download/download_fixture.hpp"

namespace fs = std::filesystem;
using namespace sx::test;
using Kind = sx::DownloadError::Kind;

// A part that already holds the whole file makes the server answer the
// resume with 416; that used to fail as fatal forever.
TEST_F(DownloadTest, RangePastTheEndFinishesACompletePart) {
  const std::string data = blob(4000, 20);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data); });
  // Unknown size with the server's total on record.
  put(part(), data);
  sx::save_part_meta(part(), {4000, 0, {}, {}});
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 0}}));
  EXPECT_SAME_BYTES(file_text(dest()), data);
  EXPECT_EQ(ranges(srv), (std::vector<std::string>{"bytes=4000-"}));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(sx::part_meta_path(part())));
  auto d = rec.last("done");
  EXPECT_EQ(d.done, 4000u);
  EXPECT_EQ(d.total, 4000u);

  // A whole part of a version the listing does not name is not the file.
  srv.clear_requests();
  fs::remove(dest());
  put(part(), data);
  sx::save_part_meta(part(), {4000, 0, {}, {}});
  EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), 5000}}), LineFailed,
                  "这条线路上的文件大小和列表里的不一致（4000/5000），换线路下载");
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_SAME_BYTES(file_text(part()), data);
}

TEST_F(DownloadTest, RangePastTheEndOfAnotherVersionStartsOver) {
  const std::string now = blob(3000, 21);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, now); });
  struct Case {
    std::string part;
    sx::PartMeta meta;
  };
  // Lines of three other servers have said the file is shorter than the
  // part; or the part is exactly as long as their file but recorded as part
  // of a larger version that they have not served. (With an expected size
  // only that size replaces a part.)
  const std::vector<std::string> three = {"a", "b", "c"};
  for (auto& k : {Case{blob(4000, 22), {6000, 3, {}, {}, false, three}},
                  Case{blob(3000, 23), {6000, 3, {}, {}, false, three}}}) [&] {
    SCOPED_TRACE(k.part.size());
    srv.clear_requests();
    fs::remove(dest());
    put(part(), k.part);
    sx::save_part_meta(part(), k.meta);
    ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 0}}));
    EXPECT_SAME_BYTES(file_text(dest()), now);
    EXPECT_EQ(ranges(srv), (std::vector<std::string>{"bytes=" + std::to_string(k.part.size()) + "-", ""}));
  }();
}

TEST_F(DownloadTest, RangePastTheEndFinishedPartIsStillChecked) {
  const std::string page = "<html>" + std::string(1000, ' ') + "</html>";
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, page); });
  put(part("m.gguf"), page);
  sx::save_part_meta(part("m.gguf"), {page.size(), 0, {}, {}});
  auto r = run({{srv.url("/m.gguf"), dest("m.gguf"), 0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::LineFailed);
  EXPECT_FALSE(fs::exists(part("m.gguf")));
  EXPECT_FALSE(fs::exists(dest("m.gguf")));
}

// With an unknown size, a part whose version nothing records is not resumed:
// the bytes could belong to any earlier version of the file.
TEST_F(DownloadTest, UnknownSizeNeverSplicesAnUnmarkedPart) {
  const std::string now = blob(5000, 24);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, now); });
  put(part(), blob(2000, 25));
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 0}}));
  EXPECT_SAME_BYTES(file_text(dest()), now);
  EXPECT_EQ(ranges(srv), (std::vector<std::string>{""}));
}

// With an unknown size, the first answer's total and ETag are recorded and a
// resume must match them.
TEST_F(DownloadTest, UnknownSizeResumeIsCheckedAgainstTheRecordedVersion) {
  std::string v1 = blob(5000, 26), served = v1, etag = "\"v1\"";
  std::atomic<bool> drop{true};
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    sx::test::BlobAnswer a;
    a.etag = etag;
    if (drop.exchange(false)) a.drop_after = 2000;
    serve_blob(q, c, served, a);
  });
  auto r = run({{srv.url("/m.bin"), dest(), 0}});
  ASSERT_FALSE(r);
  ASSERT_EQ(fs::file_size(part()), 2000u);
  auto meta = sx::load_part_meta(part());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->size, 5000u);
  EXPECT_EQ(meta->etag, "\"v1\"");

  // Same length, new content: only the ETag tells.
  served = blob(5000, 27);
  etag = "\"v2\"";
  EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), 0}}), LineFailed,
                  "这条线路上的文件和已下载的部分版本不一致（5000/5000），换线路接着下");
  EXPECT_SAME_BYTES(file_text(part()), v1.substr(0, 2000));
  // Another length.
  served = blob(7000, 28);
  etag = "";
  EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), 0}}), LineFailed,
                  "这条线路上的文件和已下载的部分版本不一致（7000/5000），换线路接着下");
  EXPECT_SAME_BYTES(file_text(part()), v1.substr(0, 2000));
  EXPECT_FALSE(fs::exists(dest()));

  // The recorded version back on the line: the resume goes through.
  served = v1;
  etag = "\"v1\"";
  srv.clear_requests();
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 0}}));
  EXPECT_SAME_BYTES(file_text(dest()), v1);
  EXPECT_EQ(ranges(srv), (std::vector<std::string>{"bytes=2000-"}));
}

// A fresh start that carries no mark of its version drops the mark an older
// version left behind, so it cannot vouch for the new bytes later.
TEST_F(DownloadTest, UnknownSizeFreshStartDropsAStaleMark) {
  const std::string data = blob(5000, 35);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data, {.stall_after = 1000, .stall = 3s, .length = false});
  });
  sx::save_part_meta(part(), {5000, 0, "\"v1\"", sx::url_fingerprint(srv.url("/m.bin"))});
  EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), 0}}), LineFailed, "下载卡住超过 30 秒");
  EXPECT_EQ(fs::file_size(part()), 1000u);
  EXPECT_FALSE(fs::exists(sx::part_meta_path(part())));
}

// Once lines of four servers have disagreed with the part the file starts
// over on the line, and the result is the line's version whole.
TEST_F(DownloadTest, UnknownSizeVersionChangeEndsInAWholeNewFile) {
  const std::string v2 = blob(5000, 29);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, v2, {.etag = "\"v2\""}); });
  put(part(), blob(2000, 30));
  // Lines of three other servers have disagreed with the part before.
  sx::save_part_meta(part(), {5000, 3, "\"v1\"", sx::url_fingerprint(srv.url("/m.bin")), false, {"a", "b", "c"}});
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 0}}));
  EXPECT_SAME_BYTES(file_text(dest()), v2);
}

// ETags from different servers name files their own way: another line's tag
// is no reason to give up a part, nor to keep it. The line continues the part
// once a sample of the bytes held agrees with what it has in their place.
TEST_F(DownloadTest, EtagsOfOtherUrlsAreNotCompared) {
  const std::string data = blob(5000, 31);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data, {.etag = "\"mirror\""}); });
  put(part(), data.substr(0, 1200));
  sx::save_part_meta(part(), {5000, 0, "\"origin\"", sx::url_fingerprint("https://elsewhere/m.bin")});
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 0}}));
  EXPECT_SAME_BYTES(file_text(dest()), data);
  EXPECT_EQ(ranges(srv), (std::vector<std::string>{"bytes=0-1199", "bytes=1200-"}));
}

// A file fixed in place keeps its size: with an expected size too, a line
// that tags the file otherwise than it did for the part's bytes serves
// another version, and the file starts over as that version whole. A line
// that brings bytes without a mark of its own leaves its tag for later.
TEST_F(DownloadTest, SameSizeNewVersionStartsTheFileOver) {
  const std::string old_bytes = blob(1200, 39), data = blob(5000, 36);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data, {.etag = "\"node-2\""}); });
  put(part(), old_bytes);
  sx::save_part_meta(part(), {5000, 0, "\"node-1\"", sx::url_fingerprint(srv.url("/m.bin"))});
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 5000}}));
  EXPECT_SAME_BYTES(file_text(dest()), data);
  EXPECT_EQ(ranges(srv), (std::vector<std::string>{"bytes=1200-", ""}));

  // Another line continues the part: its own tag is recorded with the first.
  fs::remove(dest());
  LoopbackServer other([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data, {.etag = "\"other\"", .drop_after = 1000});
  });
  put(part(), data.substr(0, 1200));
  sx::save_part_meta(part(), {5000, 0, "\"node-2\"", sx::url_fingerprint(srv.url("/m.bin"))});
  ASSERT_FALSE(run({{other.url("/m.bin"), dest(), 5000}}));
  auto meta = sx::load_part_meta(part());
  ASSERT_TRUE(meta);
  EXPECT_EQ(sx::part_mark(*meta, sx::url_fingerprint(srv.url("/m.bin"))), "\"node-2\"");
  EXPECT_EQ(sx::part_mark(*meta, sx::url_fingerprint(other.url("/m.bin"))), "\"other\"");
  EXPECT_EQ(fs::file_size(part()), 2200u);
}

// A whole answer to a resume is read past the kept bytes only when it is of
// their version: a new version of the expected size tells itself by its tag
// alone, and the file is then that version whole, never a splice of two.
TEST_F(DownloadTest, WholeAnswerOfANewVersionOfTheSameSizeIsNotSpliced) {
  std::string v1 = blob(5000, 37), served = v1, etag = "\"v1\"";
  std::atomic<bool> drop{true};
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    sx::test::BlobAnswer a;
    a.etag = etag;
    a.honor_range = false;
    if (drop.exchange(false)) a.drop_after = 2000;
    serve_blob(q, c, served, a);
  });
  ASSERT_FALSE(run({{srv.url("/m.bin"), dest(), 5000}}));
  ASSERT_EQ(fs::file_size(part()), 2000u);
  auto meta = sx::load_part_meta(part());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->etag, "\"v1\"");

  const std::string v2 = blob(5000, 38);
  served = v2;
  etag = "\"v2\"";
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 5000}}));
  EXPECT_SAME_BYTES(file_text(dest()), v2);
}

// A 206 that does not start where the part ends would put bytes at the wrong
// place. It is that line's fault: the part stays, the line is counted once
// however often it answers, the text names the two places, and only when
// lines of four different servers have answered so does the file start over.
TEST_F(DownloadTest, PartialAnswerFromTheWrongOffsetIsNotAppended) {
  const std::string data = blob(5000, 32);
  auto from_start = [&](const LoopRequest& q, LoopConn& c) {
    if (q.header("Range")) {
      c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4999/5000\r\nContent-Length: 5000\r\n\r\n" + data);
      return;
    }
    serve_blob(q, c, data);
  };
  std::vector<std::unique_ptr<LoopbackServer>> servers;
  for (int k = 0; k < 4; ++k) servers.push_back(std::make_unique<LoopbackServer>(from_start));
  put(part(), data.substr(0, 1000));
  const std::string text = "这条线路返回的数据起点和断点不一致（0/1000），换线路接着下";
  for (int n = 0; n < 4; ++n) {
    EXPECT_DL_ERROR(run({{servers[0]->url("/m.bin"), dest(), 5000}}), LineFailed, text);
    EXPECT_SAME_BYTES(file_text(part()), data.substr(0, 1000));
    EXPECT_EQ(sx::load_part_meta(part())->mismatch, 1u);
  }
  for (int k = 1; k < 3; ++k) {
    EXPECT_DL_ERROR(run({{servers[k]->url("/m.bin"), dest(), 5000}}), LineFailed, text);
    EXPECT_EQ(sx::load_part_meta(part())->mismatch, static_cast<std::uint32_t>(k + 1));
  }
  EXPECT_SAME_BYTES(file_text(part()), data.substr(0, 1000));
  ASSERT_TRUE(run({{servers[3]->url("/m.bin"), dest(), 5000}}));
  EXPECT_SAME_BYTES(file_text(dest()), data);
  EXPECT_EQ(ranges(*servers[3]), (std::vector<std::string>{"bytes=1000-", ""}));
}

TEST_F(DownloadTest, SecondJobForTheSameTargetIsRefused) {
  const std::string data = blob(2 << 20, 33);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data, {.rate = 2 << 20, .piece = 32 << 10});
  });
  sx::DownloadResult first;
  std::thread t([&] { first = run({{srv.url("/m.bin"), dest(), data.size()}}); });
  ASSERT_TRUE(rec.wait_for("downloading"));

  Records other;
  auto second_flag = std::make_shared<std::atomic<bool>>(false);
  // The same file under another name of the same folder.
  auto path = dir / "sub" / ".." / "m.bin";
  fs::create_directories(dir / "sub");
  auto second = sx::download_files_run(other.sink(), "other", {{srv.url("/m.bin"), path, data.size()}},
                                       route, second_flag, tm);
  EXPECT_DL_ERROR(second, Fatal, sx::kDownloadBusyText);
  EXPECT_TRUE(other.all().empty());
  t.join();
  ASSERT_TRUE(first);
  EXPECT_SAME_BYTES(file_text(dest()), data);

  // Once the first job has ended the target is free again.
  EXPECT_TRUE(sx::download_files_run(other.sink(), "other", {{srv.url("/m.bin"), path, data.size()}}, route,
                                     second_flag, tm));
}

// Two jobs under one progress id: the newer one replaces the older as the job
// the page's pause button stops; the older one runs on to its end.
TEST_F(DownloadTest, CancelStopsOnlyTheNewerJobOfAnId) {
  TestApp app;
  const std::string data = blob(2 << 20, 34);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data, {.rate = 2 << 20, .piece = 16 << 10});
  });
  auto older = sx::register_download(app.state, "org/m:Q4");
  sx::DownloadResult first, second;
  std::thread t1([&] {
    first = sx::download_files(app.app, "org/m:Q4", {{srv.url("/a.bin"), dest("a.bin"), data.size()}}, route,
                               older, tm);
  });
  ASSERT_TRUE(app.events.wait_for([](auto& e) { return e.payload["status"] == "downloading"; }));
  auto newer = sx::register_download(app.state, "org/m:Q4");
  std::thread t2([&] {
    second = sx::download_files(app.app, "org/m:Q4", {{srv.url("/b.bin"), dest("b.bin"), data.size()}}, route,
                                newer, tm);
  });
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until && !fs::exists(part("b.bin"))) std::this_thread::sleep_for(5ms);
  sx::cancel_download(app.state, "org/m:Q4");
  t2.join();
  t1.join();
  EXPECT_DL_ERROR(second, Cancelled, "");
  EXPECT_FALSE(fs::exists(dest("b.bin")));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_SAME_BYTES(file_text(dest("a.bin")), data);
}
