// The single stream tried as a user would: a misbehaving mirror, a pause
// while the server is silent, an offline check, answers that are not the file.
#include <thread>

#include "download/download_fixture.hpp"

namespace fs = std::filesystem;
using namespace sx::test;
using Kind = sx::DownloadError::Kind;

// A 416 keeps the part for the next line; one that says the file is shorter
// than the part counts against the line, and the part goes only once lines
// of four servers have said so, and only for a file of no listed size.
TEST_F(DownloadTest, RangeNotSatisfiableKeepsThePartUnlessItIsTooLong) {
  const std::string data = blob(9000, 80);
  const std::vector<std::string> three = {"a", "b", "c"};  // servers that disagreed before
  struct Case {
    std::string headers;
    std::vector<std::string> disagreed;
    std::uint64_t expected;  // DownloadFile::size
    bool kept;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", {}, 9000, true, "这条线路现在给不了这个文件（HTTP 416）"},                                 // no total
      {"Content-Range: bytes */9000\r\n", {}, 9000, true, "这条线路现在给不了这个文件（HTTP 416）"},  // a total past the part
      {"Content-Range: bytes */*\r\n", {}, 9000, true, "这条线路现在给不了这个文件（HTTP 416）"},
      // The line's file is shorter than the part.
      {"Content-Range: bytes */3000\r\n", {}, 9000, true, "这条线路上的文件和已下载的部分版本不一致（3000/9000），换线路接着下"},
      {"Content-Range: bytes */3000\r\n", three, 9000, true, "这条线路上的文件和已下载的部分版本不一致（3000/9000），换线路接着下"},
      {"Content-Range: bytes */3000\r\n", three, 0, false, ""},
  };
  for (auto& k : cases) [&] {
    SCOPED_TRACE(k.headers + std::to_string(k.disagreed.size()) + " " + std::to_string(k.expected));
    fs::remove(dest());
    put(part(), data.substr(0, 4000));
    sx::save_part_meta(part(), {9000, static_cast<std::uint32_t>(k.disagreed.size()), {}, {}, false, k.disagreed});
    std::atomic<int> n{0};
    LoopbackServer srv([&](const LoopRequest&, LoopConn& c) {
      if (n++ == 0) return serve_status(c, 416, "", k.headers);
      serve_status(c, 503);
    });
    auto r = run({{srv.url("/m.bin"), dest(), k.expected}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::LineFailed);
    if (k.kept) {
      EXPECT_EQ(r.error().message, k.text);
      EXPECT_SAME_BYTES(file_text(part()), data.substr(0, 4000));
      EXPECT_EQ(sx::load_part_meta(part())->size, 9000u);
    } else {
      // Started again on the line, which is busy now.
      EXPECT_EQ(r.error().message, "服务器繁忙（HTTP 503）");
    }
  }();
}

// A pause while the request waits for the server ends it at once, and a new
// call for the same file waits for the paused one to let go.
TEST_F(DownloadTest, PauseWhileWaitingForTheServer) {
  const std::string data = blob(5000, 81);
  std::atomic<bool> silent{true};
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    if (silent) return c.pause(300s);  // until the server ends
    serve_blob(q, c, data);
  });
  route.timeout_secs = 300;
  sx::DownloadResult first;
  auto t0 = std::chrono::steady_clock::now();
  std::thread t([&] { first = run({{srv.url("/m.bin"), dest(), data.size()}}); });
  std::this_thread::sleep_for(300ms);
  cancel->store(true);

  silent = false;
  Records other;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto second = sx::download_files_run(other.sink(), "t", {{srv.url("/m.bin"), dest(), data.size()}}, route,
                                       flag, tm);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_DL_ERROR(first, Cancelled, "");
  EXPECT_EQ(rec.with("cancelled").size(), 1u);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_SAME_BYTES(file_text(dest()), data);
}

// A finished file of unknown size stays when the server cannot be asked.
TEST_F(DownloadTest, UnknownSizeFileIsKeptWhenTheCheckCannotBeMade) {
  int closed_port;
  {
    LoopbackServer gone([](const LoopRequest&, LoopConn&) {});
    closed_port = gone.port();
  }
  LoopbackServer missing([](const LoopRequest&, LoopConn& c) { serve_status(c, 404); });
  for (auto url : {"http://127.0.0.1:" + std::to_string(closed_port) + "/m.bin", missing.url("/m.bin")}) [&] {
    SCOPED_TRACE(url);
    put(dest(), "kept bytes");
    ASSERT_TRUE(run({{url, dest(), 0}}));
    EXPECT_EQ(file_text(dest()), "kept bytes");
  }();
}

// A whole-file answer to a resume that breaks off before its first byte
// leaves the part as it was.
TEST_F(DownloadTest, FullAnswerKeepsThePartUntilItsFirstByte) {
  const std::string data = blob(5000, 82);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data, {.honor_range = false, .drop_after = 0});
  });
  put(part(), data.substr(0, 1000));
  sx::save_part_meta(part(), {5000, 0, {}, {}});
  auto r = run({{srv.url("/m.bin"), dest(), 5000}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("网络中断")) << r.error().message;
  EXPECT_SAME_BYTES(file_text(part()), data.substr(0, 1000));
  EXPECT_EQ(sx::load_part_meta(part()), (sx::PartMeta{5000, 0, {}, {}}));
}

// A short answer that is not a web page is not the 5 MB file.
TEST_F(DownloadTest, ShortAnswerIsNotTakenForTheFile) {
  const std::string err = R"({"error":"rate limited, retry later"})";
  LoopbackServer srv([&](const LoopRequest&, LoopConn& c) {
    serve_status(c, 200, err, "Content-Type: application/json\r\n");
  });
  EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), 5000000}}), LineFailed,
                  "这条线路上的文件大小和列表里的不一致（" + std::to_string(err.size()) +
                      "/5000000），换线路下载");
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_FALSE(fs::exists(part()));
}

// The part grew between planning the request and appending to it: the
// request is made again from the part's real end.
TEST_F(DownloadTest, PartThatChangedMeanwhileIsAskedForAgain) {
  const std::string data = blob(5000, 83);
  std::atomic<bool> grow{true};
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    if (grow.exchange(false)) {
      std::string now = file_text(part());
      put(part(), now + data.substr(now.size(), 500));
    }
    serve_blob(q, c, data);
  });
  put(part(), data.substr(0, 1000));
  sx::save_part_meta(part(), {5000, 0, {}, {}});
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 5000}}));
  EXPECT_SAME_BYTES(file_text(dest()), data);
  EXPECT_EQ(ranges(srv), (std::vector<std::string>{"bytes=1000-", "bytes=1500-"}));
}

// With an unknown size, the total a 206 states is what the file must hold.
TEST_F(DownloadTest, UnknownSizeResumeChecksTheStatedTotal) {
  const std::string data = blob(5000, 84);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, data, {.etag = "\"v1\"", .drop_after = 2000, .length = false});
  });
  put(part(), data.substr(0, 1000));
  sx::save_part_meta(part(), {5000, 0, "\"v1\"", sx::url_fingerprint(srv.url("/m.bin"))});
  EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), 0}}), LineFailed, "文件不完整（3000/5000），将继续下载");
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_SAME_BYTES(file_text(part()), data.substr(0, 3000));
}

// A whole-file answer to a resume whose body is empty cannot be a file of a
// known size: the part it would replace stays as it was.
TEST_F(DownloadTest, EmptyFullAnswerKeepsThePart) {
  const std::string data = blob(5000, 83);
  struct Case {
    std::string name;
    std::string head;
    std::uint32_t mismatch;  // lines that disagreed before
  };
  const std::vector<Case> cases = {
      {"no length, closed at once", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n", 0},
      {"stated length 0 after three lines",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: application/octet-stream\r\n\r\n", 3},
  };
  for (auto& k : cases) [&] {
    SCOPED_TRACE(k.name);
    put(part(), data.substr(0, 1000));
    sx::save_part_meta(part(), {5000, k.mismatch, {}, {}});
    LoopbackServer srv([&](const LoopRequest&, LoopConn& c) {
      c.close_after();
      c.send(k.head);
    });
    auto r = run({{srv.url("/m.bin"), dest(), 5000}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::LineFailed) << r.error().message;
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_SAME_BYTES(file_text(part()), data.substr(0, 1000));
    EXPECT_EQ(sx::load_part_meta(part())->size, 5000u);
  }();
}

// Without an expected size the size the part's side file recorded stands in:
// an empty whole answer leaves the part as it was, whatever the file's name.
// With nothing recorded at all it still never replaces a part.
TEST_F(DownloadTest, EmptyFullAnswerKeepsThePartOfAnUnknownSize) {
  const std::string data = blob(3000000, 85);
  const std::string empty_200 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string closed_200 = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
  struct Case {
    std::string name;  // of the destination
    std::string head;
    std::optional<sx::PartMeta> meta;
    std::string text;
  };
  const std::string incomplete = "文件不完整（3000000/6292533），将继续下载";
  const std::vector<Case> cases = {
      {"m.bin", empty_200, sx::PartMeta{6292533, 0, {}, {}}, incomplete},
      {"m.gguf", closed_200, sx::PartMeta{6292533, 0, {}, {}}, incomplete},
      {"u.bin", empty_200, std::nullopt, "这条线路返回的文件是空的，换线路接着下"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    put(part(k.name), data);
    if (k.meta) sx::save_part_meta(part(k.name), *k.meta);
    LoopbackServer srv([&](const LoopRequest&, LoopConn& c) {
      c.close_after();
      c.send(k.head);
    });
    EXPECT_DL_ERROR(run({{srv.url("/" + k.name), dest(k.name), 0}}), LineFailed, k.text);
    EXPECT_FALSE(fs::exists(dest(k.name)));
    EXPECT_SAME_BYTES(file_text(part(k.name)), data);
    EXPECT_EQ(sx::load_part_meta(part(k.name)), k.meta);
  }
}

// A 206 longer than the range it states: only the range is written, never
// past the file's end, and the bytes the part held all stay.
TEST_F(DownloadTest, BytesPastTheStatedRangeAreNotWritten) {
  const std::string data = blob(40000, 86), junk(4096, 'x');
  struct Case {
    std::string name;
    std::uint64_t last;  // the last byte the answer states
    bool finishes;
  };
  const std::vector<Case> cases = {
      {"range to the end", 39999, true},
      {"range short of the end", 29999, false},
  };
  for (auto& k : cases) [&] {
    SCOPED_TRACE(k.name);
    fs::remove(dest());
    put(part(), data.substr(0, 20000));
    sx::save_part_meta(part(), {40000, 0, {}, {}});
    LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
      auto r = parse_range(q);
      std::uint64_t from = r ? r->first : 0;
      std::string body = data.substr(from, k.last + 1 - from) + junk;
      c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
             std::to_string(k.last) + "/40000\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body);
    });
    auto r = run({{srv.url("/m.bin"), dest(), 40000}});
    if (k.finishes) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_SAME_BYTES(file_text(dest()), data);
    } else {
      EXPECT_DL_ERROR(r, LineFailed, "文件不完整（30000/40000），将继续下载");
      EXPECT_SAME_BYTES(file_text(part()), data.substr(0, 30000));
    }
    for (auto& p : rec.with("downloading")) EXPECT_GE(p.done, 20000u);
    rec.clear();
  }();
}
