// A file whose listing gives no digest changes version (same size) while a
// part of it is held: whatever the tags, the answer and the line, the result
// is one whole version or a plain failure that keeps the part, never a mix.
#include <algorithm>
#include <cerrno>

#include "download/download_fixture.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace sx::test;

TEST_F(DownloadTest, VersionChangeAtAResumeNeverEndsAsAMix) {
  const std::string v1 = blob(5000, 90), v2 = blob(5000, 91);
  enum class Answer { Ranges, Whole, PastTheEnd };
  enum class Line { Same, SameBesideAnother, Other };
  struct Tags {
    const char* name;
    std::string before, now;  // the line's tag for the part's version, and now
  };
  const Tags tags[] = {{"strong", "\"A1\"", "\"B1\""}, {"weak", "W/\"A1\"", "W/\"B1\""}, {"none", "", ""}};
  for (auto& t : tags) {
    for (Answer answer : {Answer::Ranges, Answer::Whole, Answer::PastTheEnd}) {
      for (Line line : {Line::Same, Line::SameBesideAnother, Line::Other}) {
        const bool own_tag = line != Line::Other && !t.before.empty();
        const char* an = answer == Answer::Ranges ? "206" : answer == Answer::Whole ? "200" : "416";
        const char* ln = line == Line::Same ? "same line" : line == Line::Other ? "other line" : "same line beside another";
        SCOPED_TRACE(std::string(t.name) + ", " + an + ", " + ln);
        fs::remove(dest());
        fs::remove(part());
        LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
          serve_blob(q, c, v2, {.honor_range = answer != Answer::Whole, .etag = t.now});
        });
        // The part: 3000 bytes of the old version, or all of it for the
        // answer past its end (then without an expected size, so the line
        // is asked at all).
        const bool whole_part = answer == Answer::PastTheEnd;
        const std::uint64_t held = whole_part ? v1.size() : 3000;
        put(part(), v1.substr(0, held));
        sx::PartMeta meta{v1.size(), 0, {}, {}};
        if (line == Line::SameBesideAnother) sx::add_part_mark(meta, sx::url_fingerprint("https://elsewhere/m.bin"), "\"origin\"");
        std::string by = line == Line::Other ? "https://elsewhere/m.bin" : srv.url("/m.bin");
        sx::add_part_mark(meta, sx::url_fingerprint(by), t.before);
        sx::save_part_meta(part(), meta);

        auto r = run({{srv.url("/m.bin"), dest(), whole_part ? 0 : v1.size()}});
        if (r) {
          EXPECT_SAME_BYTES(file_text(dest()), v2);
        } else {
          EXPECT_EQ(r.error().kind, sx::DownloadError::Kind::LineFailed);
          EXPECT_FALSE(fs::exists(dest()));
          EXPECT_SAME_BYTES(file_text(part()), v1.substr(0, held));
        }
        // Where the line's own tag is on record it decides; elsewhere a
        // sample of the bytes held does, before the rest is asked for.
        const std::string rest = "bytes=" + std::to_string(held) + "-";
        // (A part this small is compared whole.)
        const std::string sample = "bytes=0-" + std::to_string(held - 1);
        std::vector<std::string> want;
        switch (answer) {
          case Answer::Ranges:
            want = own_tag ? std::vector<std::string>{rest, ""} : std::vector<std::string>{sample, ""};
            break;
          case Answer::Whole:
            want = own_tag ? std::vector<std::string>{rest} : std::vector<std::string>{sample, rest};
            break;
          case Answer::PastTheEnd:
            want = own_tag ? std::vector<std::string>{rest} : std::vector<std::string>{sample, ""};
            break;
        }
        EXPECT_EQ(ranges(srv), want);
        // Only the answer past the end of a part whose line's tag changed
        // leaves a failure; every other case ends as the new version whole.
        EXPECT_EQ(r.has_value(), !(answer == Answer::PastTheEnd && own_tag));
      }
    }
  }
}

// A resume (no tag, no listed digest) that a line answers with the whole file
// of another version is compared with the held bytes as it is read. The part
// becomes that version only once the answer is taken whole: one that runs on
// past the file's size, breaks off, or ends (without a length) short of the
// size leaves the part and its side file as they were.
TEST_F(DownloadTest, OnlyAnAcceptedAnswerReplacesTheHeldPart) {
  const std::uint64_t size = 8 << 20, held = 4 << 20;
  const std::string v1 = blob(size, 92);
  std::string v2 = v1;
  v2.replace(352, size - 352, blob(size - 352, 93));
  enum class Answer { RunsOn, BreaksOff, EndsShort, Whole };
  for (Answer answer : {Answer::RunsOn, Answer::BreaksOff, Answer::EndsShort, Answer::Whole}) [&] {
    SCOPED_TRACE(static_cast<int>(answer));
    fs::remove(dest());
    fs::remove(part());
    const std::string body = answer == Answer::RunsOn      ? v2 + blob(64 << 10, 94)
                             : answer == Answer::EndsShort ? v2.substr(0, 6 << 20)
                                                           : v2;
    LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
      serve_blob(q, c, body,
                 {.honor_range = false,
                  .drop_after = answer == Answer::BreaksOff ? (2u << 20) : UINT64_MAX,
                  .length = answer != Answer::RunsOn && answer != Answer::EndsShort});
    });
    put(part(), v1.substr(0, held));
    const sx::PartMeta meta{size, 0, {}, {}};
    sx::save_part_meta(part(), meta);

    auto r = run({{srv.url("/m.bin"), dest(), size}});
    if (answer == Answer::Whole) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_SAME_BYTES(file_text(dest()), v2);
      EXPECT_FALSE(fs::exists(part()));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, sx::DownloadError::Kind::LineFailed);
      if (answer == Answer::RunsOn) {
        EXPECT_EQ(r.error().message, "这条线路给的数据比文件大小（8388608 字节）还长，不是这个文件，换线路下载");
      }
      if (answer == Answer::EndsShort) {
        EXPECT_EQ(r.error().message, "文件不完整（4194304/8388608），将继续下载");
      }
      EXPECT_FALSE(fs::exists(dest()));
      EXPECT_SAME_BYTES(file_text(part()), v1.substr(0, held));
      EXPECT_EQ(sx::load_part_meta(part()), meta);
    }
    // Nothing else is left beside the target.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    if (answer == Answer::Whole) EXPECT_EQ(names, std::vector<std::string>{"m.bin"});
    else EXPECT_EQ(names, (std::vector<std::string>{"m.bin.part", "m.bin.part.meta"}));
  }();
}

// An answer of another version goes to a stage that holds the whole file
// beside the part until it is taken. Where the disk has not that room, the
// answer is given up as soon as it differs from the held bytes, before any
// of them is copied or more of it is read, and the part stays as it was (a
// sparse part's plan counts none of the gaps the answer filled before it
// differed); with just that room the answer is taken. The rest of a refused
// answer never comes, so only giving it up at once ends the call with the
// disk's words. The small disk is a real one, where this machine lets a
// test mount.
TEST_F(DownloadTest, AnAnswerIsGivenUpAtOnceWhereTheDiskHasNoRoomForItsStage) {
  const std::uint64_t size = 8 << 20, mib = 1 << 20;
  const std::string v1 = blob(size, 88);
  // Held: the first 4 MiB, or (left by several connections) 1.5 MiB, a gap,
  // and 256 KiB from 3 MiB on, where the other version differs.
  const sx::SegState plan{size, 0, mib, {mib, mib / 2, 0, mib / 4, 0, 0, 0, 0}};
  auto check = [&](const fs::path& to, bool sparse, bool fits) {
    const std::uint64_t differs = sparse ? 3 * mib + 100 : 352;
    std::string v2 = v1;
    v2.replace(differs, size - differs, blob(size - differs, 89));
    std::string held = v1.substr(0, 4 * mib);
    if (sparse) {
      held.assign(3 * mib + mib / 4, '\0');
      for (std::size_t k = 0; k < plan.done.size(); ++k)
        if (plan.done[k] > 0) held.replace(k * mib, plan.done[k], v1, k * mib, plan.done[k]);
    }
    const fs::path p = sx::part_path(to);
    fs::remove(to);
    fs::remove(sx::seg_state_path(p));
    put(p, held);
    const sx::PartMeta meta{size, 0, {}, {}, sparse};
    sx::save_part_meta(p, meta);
    if (sparse) {
      ASSERT_TRUE(sx::save_seg_state(p, plan));
    }
    LoopbackServer srv([&](const LoopRequest&, LoopConn& c) {
      if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n")) return;
      if (!c.send(std::string_view(v2).substr(0, 4 * mib))) return;
      if (fits) c.send(std::string_view(v2).substr(4 * mib));
      else c.pause(10min);  // until the server stops
    });
    auto r = run({{srv.url("/m.bin"), to, size}});
    if (fits) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_SAME_BYTES(file_text(to), v2);
      return;
    }
    EXPECT_DL_ERROR(r, Fatal, "写入失败：" + sx::errno_text(ENOSPC) + "（硬盘空间够吗？）");
    EXPECT_TRUE(r.error().part_kept);
    const std::string now = file_text(p);
    if (sparse) {
      EXPECT_EQ(sx::load_seg_state(p), plan);
      for (std::size_t k = 0; k < plan.done.size(); ++k)
        if (plan.done[k] > 0) {
          EXPECT_EQ(now.compare(k * mib, plan.done[k], held, k * mib, plan.done[k]), 0) << k;
        }
    } else {
      EXPECT_SAME_BYTES(now, held);
    }
    EXPECT_EQ(sx::load_part_meta(p), meta);
    EXPECT_FALSE(fs::exists(sx::part_stage_path(p)));
    EXPECT_FALSE(fs::exists(to));
    EXPECT_EQ(srv.requests().size(), 1u);
  };
  for (bool sparse : {false, true}) {
    for (std::uint64_t room : {size - 1, size}) {
      SCOPED_TRACE(std::string(sparse ? "sparse part, room " : "contiguous part, room ") + std::to_string(room));
      tm.free_space = room;
      check(dest(), sparse, room >= size);
    }
  }
  // 10 MiB: the part's 4 MiB and its side file leave less than the 8 MiB.
  tm.free_space.reset();
  EXPECT_ON_SMALL_DISK(dir / "disk", 10 << 20, [&] { check(dir / "disk" / "m.bin", false, false); });
}

// Nothing vouches for a part (no tag, no listed digest) and the file changed
// in place (same size): the bytes held are compared at its start, where a
// model's header lies, at a few places across it and just before the resume
// point, each a small closed range. A difference anywhere there starts the
// file over; a change past the held bytes only is the rest to fetch.
TEST_F(DownloadTest, ResumeNothingVouchesForComparesSamplesAcrossThePart) {
  const std::uint64_t size = 8 << 20, held = 4 << 20;
  const std::string v1 = blob(size, 95);
  struct Row {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> changes;  // at, length
    bool resumes;
  };
  const Row rows[] = {
      {"4 KiB at 1 MiB and the last 64 KiB", {{1 << 20, 4096}, {size - (64 << 10), 64 << 10}}, false},
      {"the header", {{200, 100}}, false},
      {"the last 64 KiB only", {{size - (64 << 10), 64 << 10}}, true},
  };
  for (auto& row : rows) [&] {
    SCOPED_TRACE(row.name);
    std::string v2 = v1;
    for (auto [at, n] : row.changes) v2.replace(at, n, blob(n, 96));
    fs::remove(dest());
    LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, v2); });
    put(part(), v1.substr(0, held));
    sx::PartMeta meta{size, 0, {}, {}};
    sx::add_part_mark(meta, sx::url_fingerprint(srv.url("/m.bin")), "");
    sx::save_part_meta(part(), meta);

    auto r = run({{srv.url("/m.bin"), dest(), size}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_SAME_BYTES(file_text(dest()), v2);
    auto rs = ranges(srv);
    ASSERT_GE(rs.size(), 2u);
    EXPECT_EQ(rs.back(), row.resumes ? "bytes=" + std::to_string(held) + "-" : "");
    // A handful of small closed ranges, all within the held bytes.
    rs.pop_back();
    EXPECT_LE(rs.size(), 5u);
    for (auto& h : rs) {
      ASSERT_TRUE(h.starts_with("bytes=") && h.back() != '-') << h;
      auto dash = h.find('-');
      std::uint64_t a = std::stoull(h.substr(6, dash - 6)), b = std::stoull(h.substr(dash + 1));
      EXPECT_LT(b, held) << h;
      EXPECT_LE(b + 1 - a, 64u << 10) << h;
    }
  }();
}

// An answer of another version goes to a stage from where it first differs;
// a pause while it is read drops the stage, and what the pause reports held
// is what the part still holds, not the point where the versions differ.
TEST_F(DownloadTest, APauseDuringAStagedAnswerReportsWhatThePartHolds) {
  const std::uint64_t size = 8 << 20, held = 6 << 20, piece = 256 << 10;
  const std::string v1 = blob(size, 97);
  std::string v2 = v1;
  v2.replace(1 << 20, size - (1 << 20), blob(size - (1 << 20), 98));
  LoopbackServer srv([&](const LoopRequest&, LoopConn& c) {
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n")) return;
    for (std::uint64_t at = 0; at < size; at += piece) {
      if (at == (2 << 20)) {
        // The answer is staged by now: the pause comes while it is read.
        for (int k = 0; k < 500 && !fs::exists(sx::part_stage_path(part())); ++k) std::this_thread::sleep_for(10ms);
        cancel->store(true);
      }
      if (!c.send(std::string_view(v2).substr(at, piece))) return;
    }
  });
  put(part(), v1.substr(0, held));
  const sx::PartMeta meta{size, 0, {}, {}};
  sx::save_part_meta(part(), meta);

  EXPECT_DL_ERROR(run({{srv.url("/m.bin"), dest(), size}}), Cancelled, "");
  EXPECT_EQ(rec.last("cancelled").done, held);
  EXPECT_SAME_BYTES(file_text(part()), v1.substr(0, held));
  EXPECT_FALSE(fs::exists(sx::part_stage_path(part())));
}

// A kill just as a staged answer of another version has taken the part's
// place, before its side files say so: what is on disk then must never have
// the gaps of the old version's plan filled around the new bytes.
TEST_F(DownloadTest, CrashAsAStageTakesASparsePartsPlaceSplicesNothing) {
  const std::uint64_t size = 64 << 10, chunk = 16 << 10;
  const std::string v1 = blob(size, 99);
  std::string v2 = v1;
  v2.replace(1000, size - 1000, blob(size - 1000, 100));
  // The old version in chunks 0, 1 (in part) and 3 (in part); zeros between.
  const sx::SegState plan{size, 0, chunk, {chunk, 4096, 0, 8192}};
  std::string sparse(3 * chunk + 8192, '\0');
  for (std::size_t k = 0; k < plan.done.size(); ++k) sparse.replace(k * chunk, plan.done[k], v1.substr(k * chunk, plan.done[k]));
  put(part(), sparse);
  sx::save_part_meta(part(), {size, 0, {}, {}, true});
  ASSERT_TRUE(sx::save_seg_state(part(), plan));

  // The line serves the new version whole; what a crash at the step would
  // leave on disk is kept.
  std::atomic<bool> newer{true};
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    serve_blob(q, c, newer ? v2 : v1, {.honor_range = !newer});
  });
  const fs::path image = dir / "at-crash";
  bool reached = false;
  tm.checkpoint =
      crash_image_at("stage taken", image, {part(), sx::part_meta_path(part()), sx::seg_state_path(part())}, reached);
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), size}}));
  ASSERT_TRUE(reached);
  EXPECT_SAME_BYTES(file_text(dest()), v2);

  // Resumed from the crash image on a line that still serves the old
  // version: one version whole.
  tm.checkpoint = nullptr;
  newer = false;
  fs::remove(dest());
  restore_crash_image(image, dir.path());
  ASSERT_TRUE(run({{srv.url("/m.bin"), dest(), size}}));
  const std::string got = file_text(dest());
  EXPECT_TRUE(got == v1 || got == v2) << same_bytes(got, v1).message();
}
