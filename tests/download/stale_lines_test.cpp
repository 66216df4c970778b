// Side paths of the single stream: a stale line must not cost the part or
// install an older file, a crash while a part is replaced must not splice two
// versions, and left-over temporary side files go.
#include <sys/wait.h>

#include "download/download_fixture.hpp"

namespace fs = std::filesystem;
using namespace sx::test;
using Kind = sx::DownloadError::Kind;

// The listing says 6,292,533 bytes and the part holds 6,292,000 of that
// version; a line still serves the older 6,291,533-byte file.
TEST_F(DownloadTest, StaleLineKeepsThePartAndInstallsNothing) {
  const std::string now = blob(6292533, 90);
  const std::string old = blob(6291533, 91);
  LoopbackServer stale([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, old); });
  put(part(), now.substr(0, 6292000));
  sx::save_part_meta(part(), {now.size(), 0, {}, {}});

  EXPECT_DL_ERROR(run({{stale.url("/m.bin"), dest(), now.size()}}), LineFailed,
                  "这条线路上的文件和已下载的部分版本不一致（6291533/6292533），换线路接着下");
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_SAME_BYTES(file_text(part()), now.substr(0, 6292000));
  auto meta = sx::load_part_meta(part());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->size, now.size());
  EXPECT_EQ(meta->mismatch, 1u);
  EXPECT_EQ(ranges(stale), (std::vector<std::string>{"bytes=6292000-"}));

  // The next line serves the listed version: the part is finished.
  LoopbackServer good([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, now); });
  ASSERT_TRUE(run({{good.url("/m.bin"), dest(), now.size()}}));
  EXPECT_SAME_BYTES(file_text(dest()), now);
  EXPECT_EQ(ranges(good), (std::vector<std::string>{"bytes=6292000-"}));
}

// A line that states the listed size for ranges but sends an older file
// whole: after the part of another version is dropped, the whole answer is
// still held to the listed length.
TEST_F(DownloadTest, LengthIsStillCheckedAfterARestart) {
  const std::string old = blob(3000, 92);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    if (auto r = parse_range(q)) {
      c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(r->first) + "-4999/5000\r\n" +
             "Content-Length: " + std::to_string(5000 - r->first) + "\r\n\r\n" +
             std::string(5000 - r->first, 'x'));
      return;
    }
    serve_blob(q, c, old);
  });
  put(part(), blob(1000, 93));
  sx::save_part_meta(part(), {6000, 0, {}, {}});
  EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), 5000}}), LineFailed,
                  "这条线路上的文件大小和列表里的不一致（3000/5000），换线路下载");
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_EQ(ranges(srv), (std::vector<std::string>{"bytes=1000-", ""}));
}

// A 206 without Content-Range says nothing of where its bytes belong: here
// the server ignored the range and sent the file from its start.
TEST_F(DownloadTest, PartialAnswerWithoutContentRangeIsNotAppended) {
  const std::string data = blob(5000, 94);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    if (q.header("Range")) {
      c.send("HTTP/1.1 206 Partial Content\r\nContent-Length: 5000\r\n\r\n" + data);
      return;
    }
    serve_blob(q, c, data);
  });
  put(part(), data.substr(0, 1000));
  sx::save_part_meta(part(), {5000, 0, {}, {}});
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 5000}}));
  EXPECT_SAME_BYTES(file_text(dest()), data);
}

// A kill while a whole answer replaces a part of another version: the files
// as they are at that moment must resume into the new version alone.
TEST_F(DownloadTest, CrashWhileAPartIsReplacedSplicesNothing) {
  const std::string older = blob(6000, 95), now = blob(5000, 96);
  std::atomic<bool> ignore_range{true};
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, now, {.honor_range = !ignore_range});
  });
  put(part(), older.substr(0, 3000));
  sx::save_part_meta(part(), {6000, 0, {}, {}});

  // What a crash at the step would leave on disk.
  const fs::path image = dir / "at-crash";
  bool reached = false;
  tm.checkpoint = crash_image_at("part emptied", image, {part(), sx::part_meta_path(part())}, reached);
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 5000}}));
  ASSERT_TRUE(reached);
  EXPECT_SAME_BYTES(file_text(dest()), now);

  // Resume from the crash image against a server that honours ranges.
  tm.checkpoint = nullptr;
  ignore_range = false;
  fs::remove(dest());
  restore_crash_image(image, dir.path());
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), 5000}}));
  EXPECT_SAME_BYTES(file_text(dest()), now);
}

// Temporary files of the part's side files that a killed atomic write left
// behind go when the download starts; other files stay.
TEST_F(DownloadTest, LeftOverTemporarySideFilesAreRemoved) {
  const std::string data = blob(3000, 97);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, data); });
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), self = std::to_string(::getpid());
  const std::vector<std::string> stale = {"m.bin.part.json.tmp-" + dead + "-3", "m.bin.part.meta.tmp-" + self + "-9",
                                          "m.bin.part.json.reserve"};
  // A live process's write, another file's, and names not of our making.
  const std::vector<std::string> kept = {"m.bin.part.meta.tmp-1-0", "n.bin.part.meta.tmp-" + dead + "-1",
                                         "m.bin.part.meta.tmp-x", "m.bin.part.meta.tmp-" + dead};
  for (auto& n : stale) put(dir / n, "{}");
  for (auto& n : kept) put(dir / n, "{}");
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), data.size()}}));
  for (auto& n : stale) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
}

// The same without Content-Range from a server that did send only the rest:
// the rest never stands for the file, however many lines send it.
TEST_F(DownloadTest, RestWithoutContentRangeIsNeverTheFile) {
  const std::string data = blob(5000, 98);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    auto r = parse_range(q);
    std::string body = data.substr(r ? r->first : 0);
    c.send("HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  put(part(), data.substr(0, 1000));
  for (std::uint32_t mismatch : {0u, 3u}) {
    sx::save_part_meta(part(), {5000, mismatch, {}, {}});
    EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), 5000}}), LineFailed, "这条线路现在给不了这个文件（HTTP 206）");
    EXPECT_SAME_BYTES(file_text(part()), data.substr(0, 1000));
    EXPECT_FALSE(fs::exists(dest()));
  }
}

// Without an expected size a part gives way to another version only when
// lines of four different servers say so. One line asked again and again,
// or two lines of one server, are one voice.
TEST_F(DownloadTest, OnlyFourDifferentServersOutvoteAPart) {
  const std::string v1 = blob(5000, 40), v2 = blob(7000, 41);
  std::vector<std::unique_ptr<LoopbackServer>> servers;
  for (int k = 0; k < 4; ++k)
    servers.push_back(std::make_unique<LoopbackServer>([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, v2); }));
  put(part(), v1.substr(0, 2000));
  sx::save_part_meta(part(), {5000, 0, {}, {}});
  auto from = [&](int k, const std::string& path = "/m.bin") { return run({{servers[k]->url(path), dest(), 0}}); };
  const std::string text = "这条线路上的文件和已下载的部分版本不一致（7000/5000），换线路接着下";
  for (int n = 0; n < 5; ++n) EXPECT_DL_ERROR(from(0), LineFailed, text);
  EXPECT_DL_ERROR(from(0, "/other/line/m.bin"), LineFailed, text);
  EXPECT_EQ(sx::load_part_meta(part())->mismatch, 1u);
  EXPECT_DL_ERROR(from(1), LineFailed, text);
  EXPECT_DL_ERROR(from(2), LineFailed, text);
  EXPECT_DL_ERROR(from(1), LineFailed, text);
  EXPECT_SAME_BYTES(file_text(part()), v1.substr(0, 2000));
  EXPECT_EQ(sx::load_part_meta(part())->mismatch, 3u);
  EXPECT_FALSE(fs::exists(dest()));
  ASSERT_TRUE(from(3));
  EXPECT_SAME_BYTES(file_text(dest()), v2);
}

// With an expected size no number of lines makes another size the file:
// the part goes only for a line that serves the listed size.
TEST_F(DownloadTest, ListedSizeDecidesWhichVersionReplacesAPart) {
  const std::string listed = blob(6000, 42), other = blob(3000, 43), older = blob(8000, 44);
  LoopbackServer stale([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, other); });
  LoopbackServer good([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, listed); });
  // Three other servers have already disagreed with the part.
  put(part(), older.substr(0, 4000));
  sx::save_part_meta(part(), {8000, 3, {}, {}, false, {"a", "b", "c"}});
  EXPECT_DL_ERROR(run({{stale.url("/m.bin"), dest(), 6000}}), LineFailed,
                  "这条线路上的文件和已下载的部分版本不一致（3000/8000），换线路接着下");
  EXPECT_SAME_BYTES(file_text(part()), older.substr(0, 4000));
  EXPECT_FALSE(fs::exists(dest()));
  ASSERT_TRUE(run({{good.url("/m.bin"), dest(), 6000}}));
  EXPECT_SAME_BYTES(file_text(dest()), listed);
  EXPECT_EQ(ranges(good), (std::vector<std::string>{"bytes=4000-", ""}));
}

// With no other line to turn to (the update, a job with one line), the
// failures of a line that serves something else do not send the user to
// another line.
TEST_F(DownloadTest, SoleLineIsNotToldToSwitchLines) {
  const std::string now = blob(6000, 94), old = blob(5000, 95);
  struct Case {
    std::string name;
    std::size_t kept;  // bytes of `now` in the part
    std::function<void(const LoopRequest&, LoopConn&)> answer;
    std::string multi, sole;
  };
  const std::vector<Case> cases = {
      {"another version", 3000, [&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, old); },
       "这条线路上的文件和已下载的部分版本不一致（5000/6000），换线路接着下",
       "服务器上的文件和已下载的部分版本不一致（5000/6000），请稍后再试"},
      {"another size than listed", 0, [&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, old); },
       "这条线路上的文件大小和列表里的不一致（5000/6000），换线路下载",
       "服务器上的文件大小和列表里的不一致（5000/6000），请稍后再试"},
      {"bytes from elsewhere", 3000,
       [&](const LoopRequest&, LoopConn& c) {
         c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2000-5999/6000\r\nContent-Length: 4000\r\n\r\n");
         c.send(std::string_view(now).substr(2000));
       },
       "这条线路返回的数据起点和断点不一致（2000/3000），换线路接着下",
       "服务器返回的数据起点和断点不一致（2000/3000），请稍后再试"},
  };
  for (auto& k : cases) {
    for (bool sole : {false, true}) {
      SCOPED_TRACE(k.name + (sole ? ", sole line" : ""));
      fs::remove(part());
      fs::remove(sx::part_meta_path(part()));
      if (k.kept) {
        put(part(), now.substr(0, k.kept));
        sx::save_part_meta(part(), {now.size(), 0, {}, {}});
      }
      route.sole_line = sole;
      LoopbackServer srv(k.answer);
      EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), now.size()}}), LineFailed, sole ? k.sole : k.multi);
      EXPECT_FALSE(fs::exists(dest()));
    }
  }
}
