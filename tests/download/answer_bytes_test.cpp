// The bytes of one answer against what the part holds: what agrees is read
// past, what differs goes to a stage, and the part is as it was until the
// stage is taken.
#include <fcntl.h>
#include <unistd.h>

#include "download/answer_bytes.hpp"
#include "download/download_fixture.hpp"
#include "download/segmented.hpp"

namespace fs = std::filesystem;
using namespace sx::test;
using Took = sx::AnswerBytes::Took;

TEST_F(DownloadTest, AnAnswerReplacesWhatThePartHeldOnlyWhenItsStageIsTaken) {
  const std::string held = blob(6000, 1);
  std::string other = held + blob(4000, 2);
  other[2500] = static_cast<char>(~other[2500]);
  const std::string same = held + blob(4000, 2);
  struct Row {
    const char* name;
    const std::string& answer;
    std::size_t extra;  // bytes sent past the file's 10000
    bool take;          // the stage is taken at the end
    Took took;
    std::string part;   // the part afterwards
  };
  const Row rows[] = {
      {"agrees, then the rest", same, 0, true, Took::More, same},
      {"differs, taken", other, 0, true, Took::More, other},
      {"differs, not taken", other, 0, false, Took::More, held},
      {"differs, runs on", other, 10, false, Took::Overrun, held},
  };
  for (auto& row : rows) [&] {
    SCOPED_TRACE(row.name);
    fs::remove(sx::part_stage_path(part()));
    put(part(), held);
    std::string body = row.answer + std::string(row.extra, 'x');
    {
      sx::AnswerBytes bytes(part(), nullptr);
      ASSERT_TRUE(bytes.out().open(part(), true));
      bytes.start(held.size(), 10000, true, true);
      bytes.read_past(held.size(), true);
      std::optional<std::uint64_t> staged_at;
      bytes.on_staged = [&](std::uint64_t at) { staged_at = at; };
      Took took = Took::More;
      // In pieces that straddle the difference and the end of the held bytes.
      for (std::size_t at = 0; at < body.size() && took == Took::More; at += 1700)
        took = bytes.take(body.data() + at, std::min<std::size_t>(1700, body.size() - at));
      EXPECT_EQ(took, row.took);
      EXPECT_EQ(staged_at, &row.answer == &other ? std::optional<std::uint64_t>(2500) : std::nullopt);
      // Until the stage is taken the part holds what it held.
      EXPECT_EQ(bytes.staged(), staged_at.has_value());
      if (bytes.staged()) {
        EXPECT_SAME_BYTES(file_text(part()), held);
      }
      if (row.take) {
        ASSERT_TRUE(bytes.out().commit_stage(part()));
      }
    }
    EXPECT_SAME_BYTES(file_text(part()), row.part);
    EXPECT_FALSE(fs::exists(sx::part_stage_path(part())));
  }();
}

// A sparse part: the ranges it holds are compared as the answer passes them
// and its gaps filled; a difference inside a held range stages the rest and
// leaves every held range as it was, and a byte past the file's size is an
// overrun even once every gap is filled.
TEST_F(DownloadTest, ASparsePartsRangesAreComparedAsTheAnswerPassesThem) {
  const std::uint64_t size = 10000;
  const std::string file = blob(size, 3);
  const sx::SegState plan{size, 0, 2000, {2000, 500, 0, 2000, 0}};
  std::string image(size, '\0');
  for (std::size_t k = 0; k < plan.done.size(); ++k)
    image.replace(sx::seg_chunk_start(plan, k), plan.done[k], file, sx::seg_chunk_start(plan, k), plan.done[k]);
  image.resize(8000);
  std::string other = file;
  other[6100] = static_cast<char>(~other[6100]);
  for (const std::string* answer : {&file, static_cast<const std::string*>(&other)}) [&] {
    SCOPED_TRACE(answer == &file ? "the same file" : "another version");
    fs::remove(sx::part_stage_path(part()));
    put(part(), image);
    sx::SegState p = plan;
    sx::AnswerBytes bytes(part(), nullptr);
    const std::uint64_t from = sx::seg_contiguous_end(plan);
    ASSERT_TRUE(bytes.out().open_at(part(), from));
    bytes.start(from, size, true, true);
    bytes.read_past(from, true);
    auto gap = sx::plan_gap(p, from);
    ASSERT_TRUE(gap);
    bytes.fill_gaps(p, gap->first, gap->second);
    Took took = Took::More;
    for (std::size_t at = 0; at < size && took == Took::More; at += 900)
      took = bytes.take(answer->data() + at, std::min<std::uint64_t>(900, size - at));
    const std::string now = file_text(part());
    for (std::size_t k = 0; k < plan.done.size(); ++k) {
      auto a = sx::seg_chunk_start(plan, k);
      EXPECT_EQ(now.compare(a, plan.done[k], image, a, plan.done[k]), 0) << k;
    }
    ASSERT_TRUE(bytes.plan_before());
    EXPECT_EQ(*bytes.plan_before(), plan);
    if (answer == &file) {
      // Every gap is filled, yet only the answer's end tells whether it is
      // the file: one byte past the file's size is not.
      EXPECT_EQ(took, Took::More);
      EXPECT_TRUE(bytes.at_gap_end());
      EXPECT_EQ(bytes.take("x", 1), Took::Overrun);
      EXPECT_FALSE(bytes.staged());
      bytes.save_plan();
      EXPECT_EQ(sx::seg_done_bytes(p), size);
      EXPECT_SAME_BYTES(now, file);
    } else {
      EXPECT_EQ(took, Took::More);
      ASSERT_TRUE(bytes.staged());
      ASSERT_TRUE(bytes.out().commit_stage(part()));
      EXPECT_SAME_BYTES(file_text(part()), other);
    }
  }();
}

// An answer that differs only deep into a large part stages a copy of all the
// bytes before the difference; a pause asked meanwhile ends the copy after
// the step under way rather than after gigabytes, and the part stays.
TEST_F(DownloadTest, APauseEndsTheCopyOfHeldBytesIntoAStage) {
  const std::uint64_t held = 160ull << 20, differs = held - 5;
  {
    // Zeros, without taking the disk's room.
    int fd = ::open(part().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(held)), 0);
    ::close(fd);
  }
  sx::AnswerBytes bytes(part(), nullptr);
  ASSERT_TRUE(bytes.out().open(part(), true));
  bytes.start(held, held + 100, true, true);
  bytes.read_past(held, true);
  bool staged = false;
  bytes.on_staged = [&](std::uint64_t) { staged = true; };
  // The pause comes as soon as the copy has begun.
  int asked = 0;
  bytes.stop = [&] { return ++asked > 1; };
  const std::string zeros(1 << 20, '\0');
  Took took = Took::More;
  for (std::uint64_t at = 0; at + zeros.size() <= differs && took == Took::More; at += zeros.size())
    took = bytes.take(zeros.data(), zeros.size());
  ASSERT_EQ(took, Took::More);
  took = bytes.take("\1\1\1\1\1\1\1\1\1\1", 10);
  EXPECT_EQ(took, Took::Stopped);
  EXPECT_FALSE(staged);
  EXPECT_LT(sx::transfer::file_length(sx::part_stage_path(part())).value_or(0), differs);
  bytes.out().drop_stage();
  EXPECT_FALSE(fs::exists(sx::part_stage_path(part())));
  EXPECT_EQ(sx::transfer::file_length(part()), held);
}
