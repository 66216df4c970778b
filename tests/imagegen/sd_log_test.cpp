// The image engine's log: progress lines become events, other lines go to a
// 400-line ring where redrawn bars collapse.
#include <gtest/gtest.h>

#include "imagegen/sd_log.hpp"
#include "support/test_app.hpp"
#include "util/process.hpp"

using sx::parse_step_progress;

namespace {

using Pair = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// Copies under the ring's lock, because reader threads may still be pushing lines while a test
// looks.
std::vector<std::string> lines_of(sx::ImageLogRing& r) {
  std::lock_guard lk(r.mu);
  return {r.lines.begin(), r.lines.end()};
}

}  // namespace

TEST(ImageLog, StepProgress) {
  // A step count needs a bar before it and a speed in it/s or s/it after it. One plus sign before
  // a number is accepted, two are not. 4294967295 is the largest 32-bit value and passes even
  // above its total; one more overflows and gives nothing.
  struct Case {
    std::string line;
    Pair want;
  } cases[] = {
      {"|==========          | 7/20 - 1.52it/s", std::make_pair(7u, 20u)},
      {"|====| 3/8 - 12.40s/it", std::make_pair(3u, 8u)},
      {"   |====|   +3/+8   - 1.0it/s   ", std::make_pair(3u, 8u)},
      {"|====| 3/x - 1.52it/s", std::nullopt},
      {"3/20 - 1.52it/s", std::nullopt},
      {"|====| 3/20 - done", std::nullopt},
      {"|====| 3/20/5 - 1.52it/s", std::nullopt},
      {"|====| 4294967296/5 - 1.52it/s", std::nullopt},
      {"|====| 4294967295/5 - 1.52it/s", std::make_pair(4294967295u, 5u)},
      {"1.52it/s |", std::nullopt},
      {"|====| ++3/8 - 1.52it/s", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_step_progress(c.line), c.want) << c.line;
}

TEST(ImageLog, RingCollapsesBarsAndKeeps400) {
  sx::ImageLogRing r;
  sx::push_image_log_line(r, "loading");
  // Of bars in a row only the newest stays. "done" ends the run, so the bar after it gets a line
  // of its own.
  sx::push_image_log_line(r, "|==  | 1/x");
  sx::push_image_log_line(r, "|=== | 2/x");
  sx::push_image_log_line(r, "|====| 3/x");
  sx::push_image_log_line(r, "done");
  sx::push_image_log_line(r, "|=| again");
  EXPECT_EQ(lines_of(r), (std::vector<std::string>{"loading", "|====| 3/x", "done", "|=| again"}));

  sx::ImageLogRing big;
  for (int i = 1; i <= 401; ++i) sx::push_image_log_line(big, "line " + std::to_string(i));
  auto all = lines_of(big);
  ASSERT_EQ(all.size(), 400u);
  EXPECT_EQ(all.front(), "line 2");
  EXPECT_EQ(all.back(), "line 401");
  EXPECT_EQ(sx::image_log_tail(big, 2), (std::vector<std::string>{"line 400", "line 401"}));
}

// A real child whose output has CR-redrawn bars, CR CR LF between two words
// and a last line without an end.
TEST(ImageLog, ReaderSplitsAtCrAndSendsProgress) {
  sx::test::RecordingEvents events;
  auto ring = std::make_shared<sx::ImageLogRing>();
  sx::ProcessSpec how;
  how.program = "/bin/sh";
  how.args = {"-c",
              "printf 'one\\r\\r\\ntwo\\n  |==  | 6/20 - 1.5it/s\\r  |=== | 7/20 - 1.5it/s\\r|==| 3/x\\r"
              "\\377 bad\\nlast'; printf 'err line\\n' >&2"};
  // Each output stream has its own reader, and both write to the same ring and event sink.
  auto child = sx::Child::spawn(how, sx::image_log_reader(ring, &events), sx::image_log_reader(ring, &events),
                                sx::Child::LineEnd::CrOrLf);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE((*child)->wait_for(std::chrono::seconds(10)));
  (*child)->kill_and_wait();  // already ended: only waits for the readers
  // Waits for the last step before counting, so that both events have been recorded.
  ASSERT_TRUE(events.wait_for([](const sx::test::RecordedEvent& e) { return e.payload == nlohmann::json{7, 20}; }));
  auto progress = events.named("image-progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].payload, (nlohmann::json{6, 20}));
  auto lines = lines_of(*ring);
  // The two streams race, so "err line" may land anywhere among the others. It is taken out for
  // the order check and counted in the total: 5 + 1 = 6.
  std::vector<std::string> out;
  for (auto& l : lines)
    if (l != "err line") out.push_back(l);
  // The byte 0xFF (octal 377) is not valid UTF-8 and comes out as the replacement character
  // U+FFFD. The CR CR LF leaves no empty lines.
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "|==| 3/x", "\xEF\xBF\xBD bad", "last"}));
  EXPECT_EQ(lines.size(), 6u);
}

TEST(ImageLog, SnapshotFollowsTheCurrentRing) {
  auto a = std::make_shared<sx::ImageLogRing>();
  sx::push_image_log_line(*a, "first launch");
  sx::set_current_image_log(a);
  EXPECT_EQ(sx::image_log_snapshot(), std::vector<std::string>{"first launch"});
  auto b = std::make_shared<sx::ImageLogRing>();
  sx::set_current_image_log(b);
  // A reader keeps the ring it was given, so late output of an earlier launch goes to that ring
  // and stays out of the new snapshot.
  sx::push_image_log_line(*a, "old reader still writing");
  EXPECT_TRUE(sx::image_log_snapshot().empty());
}
