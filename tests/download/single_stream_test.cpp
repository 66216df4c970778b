// The per-file driver and the single stream against a loopback server.
#include <thread>

#include "download/download_fixture.hpp"
#include "util/digest.hpp"

namespace fs = std::filesystem;
using namespace sx::test;
using sx::DownloadFile;
using Kind = sx::DownloadError::Kind;

TEST_F(DownloadTest, FetchesAFileWithPacedProgress) {
  const std::string data = blob(3 << 20, 1);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data, {.rate = 2 << 20, .piece = 32 << 10});
  });
  route.headers = {{"X-First", "1"}, {"X-Second", "2"}};
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), data.size()}}));
  EXPECT_SAME_BYTES(file_text(dest()), data);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(sx::part_meta_path(part())));

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent"), "Sarvenix/0.1");
  EXPECT_EQ(reqs[0].header("Range"), std::nullopt);
  EXPECT_EQ(reqs[0].header("X-First"), "1");
  EXPECT_EQ(reqs[0].header("X-Second"), "2");

  auto all = rec.all();
  ASSERT_GE(all.size(), 3u);
  auto last = all.back().p;
  EXPECT_EQ(last.status, "done");
  EXPECT_EQ(last.message, "下载完成");
  EXPECT_EQ(last.done, data.size());
  EXPECT_EQ(last.total, data.size());
  EXPECT_EQ(last.file_index, 1u);
  EXPECT_EQ(last.file_count, 1u);
  EXPECT_EQ(last.speed, 0);
  EXPECT_EQ(last.route, "测试线路");
  auto prev = t0;
  bool measured = false;
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    auto& s = all[i];
    EXPECT_EQ(s.p.status, "downloading");
    EXPECT_EQ(s.p.message, "");
    EXPECT_EQ(s.p.file_index, 0u);
    // At most one record per 300 ms, the first not before 300 ms.
    EXPECT_GE(s.at - prev, 295ms) << i;
    prev = s.at;
    if (s.at - t0 < 1s) {
      EXPECT_EQ(s.p.speed, 0) << i;
    }
    if (s.p.speed > 0) measured = true;
    if (i > 0) {
      EXPECT_GE(s.p.done, all[i - 1].p.done);
    }
  }
  EXPECT_TRUE(measured);
}

TEST_F(DownloadTest, EmptyListOnlyReportsDone) {
  ASSERT_TRUE(run({}));
  auto all = rec.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].p.status, "done");
  EXPECT_EQ(all[0].p.done, 0u);
  EXPECT_EQ(all[0].p.total, 0u);
  EXPECT_EQ(all[0].p.file_index, 0u);
  EXPECT_EQ(all[0].p.file_count, 0u);
}

TEST_F(DownloadTest, KeepsCompleteTargetsAndRefetchesBrokenModels) {
  const std::string gguf = "GGUF" + blob((1 << 20) + 100, 2);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, gguf); });
  put(dest("kept.bin"), "12345");
  put(dest("broken.gguf"), std::string(gguf.size(), '\0'));  // right size, wrong content
  ASSERT_TRUE(run({{srv.url("/never"), dest("kept.bin"), 5},
                   {srv.url("/m.gguf"), dest("sub/dir/new.gguf"), gguf.size()},
                   {srv.url("/m.gguf"), dest("broken.gguf"), gguf.size()}}));
  EXPECT_EQ(file_text(dest("kept.bin")), "12345");
  EXPECT_SAME_BYTES(file_text(dest("sub/dir/new.gguf")), gguf);
  EXPECT_SAME_BYTES(file_text(dest("broken.gguf")), gguf);
  for (auto& r : srv.requests()) EXPECT_NE(r.target, "/never");
  auto done = rec.with("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].done, 5 + 2 * gguf.size());
  EXPECT_EQ(done[0].file_index, 3u);
}

// An unknown expected size used to keep any file already at the target,
// whatever version it held. The server's size now decides.
TEST_F(DownloadTest, SizeZeroTargetIsCheckedAgainstTheServer) {
  std::string data = blob(4000, 3);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data); });
  put(dest(), blob(4000, 99));  // same length: kept
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 0}}));
  EXPECT_SAME_BYTES(file_text(dest()), blob(4000, 99));
  EXPECT_EQ(ranges(srv), (std::vector<std::string>{"bytes=0-0"}));
  EXPECT_EQ(rec.last("done").done, 4000u);

  srv.clear_requests();
  put(dest(), blob(3000, 99));  // an older version of another length
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 0}}));
  EXPECT_SAME_BYTES(file_text(dest()), data);
  EXPECT_EQ(ranges(srv), (std::vector<std::string>{"bytes=0-0", ""}));
}

TEST_F(DownloadTest, ResumesAfterADroppedConnection) {
  const std::string data = blob(2 << 20, 4);
  std::atomic<int> answers{0};
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    sx::test::BlobAnswer a;
    if (answers++ == 0) a.drop_after = 700 << 10;
    serve_blob(q, c, data, a);
  });
  auto r = run({{srv.url("/m.bin"), dest(), data.size()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::LineFailed);
  EXPECT_EQ(r.error().message, "网络中断：连接中途断开了");
  EXPECT_EQ(fs::file_size(part()), 700u << 10);
  EXPECT_FALSE(fs::exists(dest()));

  // The line gives no tag that could vouch for the part: a few small
  // ranges of it are compared with the line's first, starting with the
  // last 4 KiB.
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), data.size()}}));
  EXPECT_SAME_BYTES(file_text(dest()), data);
  std::vector<std::string> want{""};
  for (auto& h : held_sample_headers(700 << 10)) want.push_back(h);
  want.push_back("bytes=716800-");
  EXPECT_EQ(want[1], "bytes=712704-716799");
  EXPECT_EQ(ranges(srv), want);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(sx::part_meta_path(part())));
}

TEST_F(DownloadTest, StatusRules) {
  struct Case {
    int status;
    std::string path, body, headers;
    Kind kind;
    std::string message;
  };
  const std::string hf = "没有下载权限：这个模型可能需要在 HuggingFace 上同意协议，并在设置里填写 HF 令牌";
  const std::vector<Case> cases = {
      {401, "/x", R"({"error":"请先登录"})", "", Kind::Denied, "请先登录"},
      {403, "/hf/org/m/resolve/main/x", "no", "", Kind::Denied, hf},
      {403, "/x", "<html>no</html>", "", Kind::Denied, "服务器拒绝下载（HTTP 403）"},
      {403, "/x", "quota used up", "", Kind::Denied, "服务器拒绝下载：quota used up"},
      {429, "/x", "", "", Kind::LineFailed, "服务器繁忙（HTTP 429）"},
      {500, "/x", "", "", Kind::LineFailed, "服务器繁忙（HTTP 500）"},
      {503, "/x", "", "", Kind::LineFailed, "服务器繁忙（HTTP 503）"},
      // Any answer but the file gives the line up in plain words: another
      // line may have it.
      {404, "/x", "", "", Kind::LineFailed, "没有找到这个文件（HTTP 404）"},
      {410, "/x", "", "", Kind::LineFailed, "没有找到这个文件（HTTP 410）"},
      {451, "/x", "", "", Kind::LineFailed, "这个文件在这条线路上不能下载（HTTP 451）"},
      {408, "/x", "", "", Kind::LineFailed, "服务器响应超时（HTTP 408）"},
      {504, "/x", "", "", Kind::LineFailed, "服务器响应超时（HTTP 504）"},
      {400, "/x", "", "", Kind::LineFailed, "这条线路现在给不了这个文件（HTTP 400）"},
      {405, "/x", "", "", Kind::LineFailed, "这条线路现在给不了这个文件（HTTP 405）"},
      {416, "/x", "", "Content-Range: bytes */100\r\n", Kind::LineFailed, "这条线路现在给不了这个文件（HTTP 416）"},
      {302, "/x", "", "", Kind::LineFailed, "这条线路现在给不了这个文件（HTTP 302）"},
      {200, "/x", "<html>check</html>", "Content-Type: Text/HTML; charset=utf-8\r\n", Kind::LineFailed,
       "线路被服务器防火墙拦截（返回了安全检查网页）"},
  };
  for (auto& k : cases) [&] {
    SCOPED_TRACE(std::to_string(k.status) + " " + k.body);
    LoopbackServer srv([&](const LoopRequest&, LoopConn& c) { serve_status(c, k.status, k.body, k.headers); });
    auto r = run({{srv.url(k.path), dest(), 100}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, k.kind);
    EXPECT_EQ(r.error().message, k.message);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_TRUE(rec.with("done").empty());
  }();
}

TEST_F(DownloadTest, RequestFailures) {
  int closed_port;
  {
    LoopbackServer gone([](const LoopRequest&, LoopConn&) {});
    closed_port = gone.port();
  }
  auto r = run({{"http://127.0.0.1:" + std::to_string(closed_port) + "/x", dest(), 10}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::LineFailed);
  EXPECT_EQ(r.error().message, "连接失败：连接被拒绝：这个地址上没有服务在运行");

  LoopbackServer silent([](const LoopRequest&, LoopConn& c) { c.pause(300s); });  // until it ends
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_DL_ERROR(run({{silent.url("/x"), dest(), 10}}), LineFailed, "连接超时");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 60s);
}

// A whole-file answer to a resume is read past the bytes the part holds:
// they stay (the server's differ there, so a rewrite would show), and the
// progress never drops below them.
// A whole-file 200 to a ranged request. Where the listing gives the file's
// digest, the answer is read past the bytes the part holds and the check at
// the end has the last word. Without one nothing checks the finished file:
// the held bytes are compared with the answer's on the way, kept where they
// agree, and where they do not the file is the answer's from there on, never
// a splice of the part's version and the answer's.
TEST_F(DownloadTest, FullAnswerToARangeIsReadPastThePart) {
  const std::string data = blob(50000, 5);
  std::string changed = data;
  for (std::size_t i = 700; i < 1000; ++i) changed[i] = static_cast<char>(~changed[i]);
  struct Case {
    std::string name;
    const std::string* served;
    bool listed;
    const std::string* result;
    std::uint64_t least_done;  // progress never falls below it
  };
  const std::vector<Case> cases = {
      {"the same file, no digest", &data, false, &data, 1000},
      {"the same file, listed digest", &data, true, &data, 1000},
      {"another version, no digest", &changed, false, &changed, 700},
      {"held bytes of the listed file", &changed, true, &data, 1000},
  };
  for (auto& k : cases) [&] {
    SCOPED_TRACE(k.name);
    fs::remove(dest());
    rec.clear();
    LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
      serve_blob(q, c, *k.served, {.honor_range = false, .piece = 700});
    });
    put(part(), data.substr(0, 1000));
    sx::save_part_meta(part(), {data.size(), 0, {}, {}});
    tm.progress_interval = 0ms;
    sx::DownloadFile f{srv.url("/m.bin"), dest(), data.size()};
    if (k.listed) {
      sx::Sha256 h;
      h.add(data.data(), data.size());
      f.sha256 = h.hex();
    }
    ASSERT_TRUE(run({f}));
    EXPECT_SAME_BYTES(file_text(dest()), *k.result);
    EXPECT_EQ(ranges(srv), (std::vector<std::string>{"bytes=1000-"}));
    EXPECT_EQ(rec.last("done").done, data.size());
    for (auto& p : rec.with("downloading")) {
      if (p.message.empty()) {
        EXPECT_GE(p.done, k.least_done);
      }
    }
  }();
}

TEST_F(DownloadTest, AnotherVersionOnTheLine) {
  const std::string now = blob(6000, 6);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, now); });
  const std::string old = blob(2000, 60);
  put(part(), old);
  sx::save_part_meta(part(), {5000, 0, {}, {}});
  // The line serves another version than the part holds, and not the expected
  // one either: the line is given up, the part kept for a line that has it.
  // However often it is asked it is one line, and its size is never the
  // file's.
  for (unsigned n = 1; n <= 4; ++n) {
    EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), 5000}}), LineFailed,
                    "这条线路上的文件和已下载的部分版本不一致（6000/5000），换线路接着下");
    EXPECT_SAME_BYTES(file_text(part()), old);
    auto meta = sx::load_part_meta(part());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->size, 5000u);
    EXPECT_EQ(meta->mismatch, 1u);
  }
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_EQ(ranges(srv), std::vector<std::string>(4, "bytes=2000-"));

  // When the line has the expected size, the file restarts at once.
  srv.clear_requests();
  fs::remove(dest());
  put(part(), old);
  sx::save_part_meta(part(), {4000, 0, {}, {}});
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 6000}}));
  EXPECT_SAME_BYTES(file_text(dest()), now);
  EXPECT_EQ(ranges(srv), (std::vector<std::string>{"bytes=2000-", ""}));
}

TEST_F(DownloadTest, CompletePartIsRenamedWithoutARequest) {
  const std::string data = blob(3000, 7);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data); });
  put(part(), data);
  sx::save_part_meta(part(), {3000, 0, {}, {}});
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 3000}}));
  EXPECT_SAME_BYTES(file_text(dest()), data);
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_FALSE(fs::exists(sx::part_meta_path(part())));
  EXPECT_EQ(rec.last("done").done, 3000u);
}

TEST_F(DownloadTest, TakesOverALeftOverSegmentPlan) {
  const std::string data = blob(5000, 8);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data); });
  // Chunk 1 is half done and chunk 2 whole; the rest of chunk 1 is not
  // vouched for. The gaps are fetched, the ranges the plan holds kept.
  put(part(), data.substr(0, 1500) + std::string(500, '?') + data.substr(2000, 1000));
  sx::save_seg_state(part(), {5000, 0, 1000, {1000, 500, 1000, 0, 0}});
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 5000}}));
  EXPECT_SAME_BYTES(file_text(dest()), data);
  EXPECT_EQ(ranges(srv), (std::vector<std::string>{"bytes=1500-", "bytes=3000-"}));
  EXPECT_FALSE(fs::exists(sx::seg_state_path(part())));
}

TEST_F(DownloadTest, UnreadablePlanIsDroppedAndThePartKept) {
  const std::string data = blob(5000, 9);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data); });
  put(part(), data.substr(0, 2500));
  put(sx::seg_state_path(part()), "{broken");
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 5000}}));
  EXPECT_SAME_BYTES(file_text(dest()), data);
  EXPECT_EQ(ranges(srv), (std::vector<std::string>{"bytes=2500-"}));
  EXPECT_FALSE(fs::exists(sx::seg_state_path(part())));
}

TEST_F(DownloadTest, StallLimit) {
  const std::string data = blob(1 << 20, 10);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data, {.stall_after = 100000, .stall = 300s});  // until it ends
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), data.size()}}), LineFailed, "下载卡住超过 30 秒");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_EQ(fs::file_size(part()), 100000u);
}

// A pause while the server is silent ends the transfer without waiting for
// the stall limit; the part is kept for the next run.
TEST_F(DownloadTest, PauseEndsASilentTransferPromptly) {
  const std::string data = blob(1 << 20, 11);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data, {.stall_after = 100000, .stall = 300s});  // until it ends
  });
  tm.stall_limit = 300s;
  std::thread t([&] {
    std::this_thread::sleep_for(300ms);
    cancel->store(true);
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), data.size()}}), Cancelled, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  t.join();
  EXPECT_FALSE(rec.with("cancelled").empty());
  EXPECT_EQ(fs::file_size(part()), 100000u);
}

TEST_F(DownloadTest, SlowLineIsGivenUpAfterTheGrace) {
  const std::string data = blob(1 << 20, 12);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data, {.rate = 64 << 10, .piece = 4 << 10});
  });
  route.min_speed = 1 << 20;
  tm.slow_grace = 400ms;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), data.size()}}), LineFailed, "下载速度过慢");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2s);
  EXPECT_GT(fs::file_size(part()), 0u);
}

TEST_F(DownloadTest, NoSpeedFloorDuringTheGrace) {
  const std::string data = blob(40 << 10, 13);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data, {.rate = 64 << 10, .piece = 4 << 10});
  });
  route.min_speed = 1 << 20;
  tm.slow_grace = 5s;
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), data.size()}}));
  EXPECT_SAME_BYTES(file_text(dest()), data);
}

// The floor is the average over the whole call: a fast first file carries a
// slow second one.
TEST_F(DownloadTest, SpeedFloorSpansTheWholeCall) {
  const std::string a = blob(3 << 20, 14), b = blob(100 << 10, 15);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    if (q.target == "/a") serve_blob(q, c, a);
    else serve_blob(q, c, b, {.rate = 100 << 10, .piece = 4 << 10});
  });
  route.min_speed = 1 << 20;
  tm.slow_grace = 300ms;
  ASSERT_TRUE(run({{srv.url("/a"), dest("a.bin"), a.size()}, {srv.url("/b"), dest("b.bin"), b.size()}}));
  EXPECT_SAME_BYTES(file_text(dest("b.bin")), b);
}

TEST_F(DownloadTest, CancelKeepsThePartAndTheNextRunResumes) {
  const std::string data = blob(3 << 20, 16);
  std::atomic<bool> slow{true};
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    sx::test::BlobAnswer a;
    if (slow) {
      a.rate = 1 << 20;
      a.piece = 16 << 10;
    }
    serve_blob(q, c, data, a);
  });
  sx::DownloadResult r;
  std::thread t([&] { r = run({{srv.url("/m.bin"), dest(), data.size()}}); });
  ASSERT_TRUE(rec.wait_for("downloading"));
  cancel->store(true);
  t.join();
  EXPECT_DL_ERROR(r, Cancelled, "");
  auto c = rec.all().back().p;
  EXPECT_EQ(c.status, "cancelled");
  EXPECT_EQ(c.message, "已暂停，下次点下载会接着下");
  EXPECT_EQ(c.speed, 0);
  EXPECT_EQ(c.file_index, 0u);
  std::uint64_t kept = fs::file_size(part());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, data.size());
  EXPECT_EQ(c.done, kept);

  slow = false;
  cancel = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), data.size()}}));
  EXPECT_SAME_BYTES(file_text(dest()), data);
  ASSERT_FALSE(ranges(srv).empty());
  EXPECT_EQ(ranges(srv).back(), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(DownloadTest, LengthChecks) {
  const std::string data = blob(3000, 17);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data, {.length = false});  // the body ends with the connection
  });
  EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), 5000}}), LineFailed, "文件不完整（3000/5000），将继续下载");
  EXPECT_EQ(fs::file_size(part()), 3000u);

  // An answer that runs on past the file's size is not the file: it is read
  // no further and leaves nothing.
  fs::remove(part());
  EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), 2000}}), LineFailed,
                  "这条线路给的数据比文件大小（2000 字节）还长，不是这个文件，换线路下载");
  EXPECT_EQ(fs::exists(part()) ? fs::file_size(part()) : 0u, 0u);

  // Without an expected size the length is not checked.
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 0}}));
  EXPECT_SAME_BYTES(file_text(dest()), data);
}

// Another length than expected is counted like another version on a line,
// and is never the file: not on a fifth answer, not from four servers.
TEST_F(DownloadTest, ServerSizeNeverReplacesTheExpectedOne) {
  const std::string data = blob(1500, 18);
  std::vector<std::unique_ptr<LoopbackServer>> servers;
  for (int k = 0; k < 4; ++k)
    servers.push_back(std::make_unique<LoopbackServer>([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data); }));
  for (int n = 0; n < 5; ++n) {
    auto& srv = *servers[std::min(n, 3)];
    EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), 1000}}), LineFailed,
                    "这条线路上的文件大小和列表里的不一致（1500/1000），换线路下载");
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_EQ(sx::load_part_meta(part())->mismatch, static_cast<std::uint32_t>(std::min(n, 3) + 1));
  }
  EXPECT_TRUE(rec.with("done").empty());
}

TEST_F(DownloadTest, FinishedModelMustBeAModel) {
  const std::string page = "<!doctype html><html><body>verify you are human</body></html>";
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, page); });
  auto r = run({{srv.url("/m.gguf"), dest("m.gguf"), page.size()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::LineFailed);
  EXPECT_NE(r.error().message.find("m.gguf"), std::string::npos) << r.error().message;
  EXPECT_FALSE(fs::exists(part("m.gguf")));
  EXPECT_FALSE(fs::exists(dest("m.gguf")));
}

TEST_F(DownloadTest, PartFileThatCannotBeOpenedIsFatal) {
  fs::create_directories(part());  // a folder where the part file belongs
  const std::string data = blob(100, 19);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data); });
  auto r = run({{srv.url("/m.bin"), dest(), 100}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Fatal);
  EXPECT_TRUE(r.error().message.starts_with("写入文件失败：")) << r.error().message;
}

TEST_F(DownloadTest, FolderThatCannotBeMadeIsFatal) {
  put(dir / "plain", "x");
  auto r = run({{"http://127.0.0.1:1/x", dir / "plain" / "sub" / "m.bin", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Fatal);
  EXPECT_TRUE(r.error().message.starts_with("创建目录失败：")) << r.error().message;
}
