// What the single stream does with an answer, from what the part holds and
// marks, the line, and the answer's status and headers.
#include <gtest/gtest.h>

#include "download/answer_decision.hpp"

namespace {

using sx::AnswerAction;
using sx::Refusal;

// The defaults stand for an accepted answer: a row that leaves out the last three fields still
// asserts no refusal, a value of 0 and no comparison, because the loop checks them for every row.
struct Row {
  const char* name;
  sx::AnswerContext part;
  long status;
  sx::HttpHeaders headers;
  // Handed to the decision apart from the headers, so a row must keep it in step with its
  // Content-Range by hand. Empty means the answer gave no length.
  std::optional<std::uint64_t> length;
  AnswerAction action;
  Refusal refusal = Refusal::None;
  // The number that goes with a refusal: the answer's total size for OtherVersion and NotListed
  // (2000, 1200), the first byte it sends for WrongPlace (300). Rows without such a number expect
  // 0.
  std::uint64_t value = 0;
  // Expected true on the ReadPast rows, except the one with a listed digest.
  bool compare = false;
};

// A part of 400 held bytes of a 1000-byte file, marked by no tag of this line.
sx::AnswerContext held(auto&& change) {
  // The recorded and listed sizes agree at first, and the change runs last, so a row's lambda
  // overrides just what its case is about.
  sx::AnswerContext c;
  c.offset = 400;
  c.recorded = 1000;
  c.listed = 1000;
  change(c);
  return c;
}
sx::AnswerContext held() {
  return held([](sx::AnswerContext&) {});
}

}  // namespace

TEST(AnswerDecision, ActionsByPartLineAndAnswer) {
  // Starts exactly at the 400 held bytes and covers 999 - 400 + 1 = 600, hence the length 600 in
  // the rows that use it.
  const sx::HttpHeaders rest = {{"Content-Range", "bytes 400-999/1000"}};
  // Names no place in the file: enough for a 200, which sends the file from byte 0, but a 206 with
  // it is refused.
  const sx::HttpHeaders file = {{"Content-Type", "application/octet-stream"}};
  // Neighbouring rows often differ in one fact, which shows what tips the decision. A total of
  // 2000 against a part and listing of 1000 is refused, while a total of 1000 that matches the
  // listing but not a part recorded as 900 starts over. A start at 300 instead of 400 is refused
  // until the lines agree, then it starts over too. Tags compare weakly: W/"a" still matches the
  // mark "a", W/"b" does not.
  const Row rows[] = {
      {"refused", held(), 403, {}, {}, AnswerAction::ReadRefusal},
      {"past the end of a resume", held(), 416, {}, {}, AnswerAction::RangeEnd},
      {"416 to a fresh start", held([](auto& c) { c.offset = 0; }), 416, {}, {}, AnswerAction::Refuse, Refusal::Status},
      {"busy", held(), 503, {}, {}, AnswerAction::Refuse, Refusal::Status},
      {"a web page", held(), 200, {{"Content-Type", "text/html"}}, 1000, AnswerAction::Refuse, Refusal::Status},
      {"the rest", held(), 206, rest, 600, AnswerAction::Append},
      {"the rest of a file of another size", held(), 206, {{"Content-Range", "bytes 400-1999/2000"}}, 1600,
       AnswerAction::Refuse, Refusal::OtherVersion, 2000},
      {"the listed size the part does not have", held([](auto& c) { c.recorded = 900; }), 206, rest, 600,
       AnswerAction::StartOver},
      {"the line's tag changed",
       held([](auto& c) { c.mark = "\"a\""; }), 206, {{"Content-Range", "bytes 400-999/1000"}, {"ETag", "W/\"b\""}},
       600, AnswerAction::StartOver},
      {"the line's tag weakened", held([](auto& c) { c.mark = "\"a\""; }), 206,
       {{"Content-Range", "bytes 400-999/1000"}, {"ETag", "W/\"a\""}}, 600, AnswerAction::Append},
      {"bytes from elsewhere", held(), 206, {{"Content-Range", "bytes 300-999/1000"}}, 700, AnswerAction::Refuse,
       Refusal::WrongPlace, 300},
      {"bytes from elsewhere, the lines agree", held([](auto& c) { c.lines_agree = true; }), 206,
       {{"Content-Range", "bytes 300-999/1000"}}, 700, AnswerAction::StartOver},
      {"a version the listing does not name", held([](auto& c) { c.recorded = 0; }), 206,
       {{"Content-Range", "bytes 400-1199/1200"}}, 800, AnswerAction::Refuse, Refusal::NotListed, 1200},
      {"started over already", held([](auto& c) { c.restarted = true, c.listed = 0; }), 206,
       {{"Content-Range", "bytes 400-1999/2000"}}, 1600, AnswerAction::Append},
      {"206 without a place", held(), 206, file, 600, AnswerAction::Refuse, Refusal::Status},
      {"the whole file, nothing listed", held(), 200, file, 1000, AnswerAction::ReadPast, Refusal::None, 0, true},
      {"the whole file, a digest listed", held([](auto& c) { c.digest_listed = true; }), 200, file, 1000,
       AnswerAction::ReadPast},
      {"the whole file, ranges elsewhere", held([](auto& c) { c.ranges_elsewhere = true; }), 200, file, 1000,
       AnswerAction::Refuse, Refusal::NoRanges},
      {"the whole file without a length", held(), 200, file, {}, AnswerAction::ReadPast, Refusal::None, 0, true},
      {"the whole file of another size", held(), 200, file, 2000, AnswerAction::Refuse, Refusal::OtherVersion, 2000},
      {"the whole file under another tag", held([](auto& c) { c.mark = "\"a\""; }), 200,
       {{"ETag", "\"b\""}}, 1000, AnswerAction::Replace},
      {"the whole file over a part of another size", held([](auto& c) { c.recorded = 900; }), 200, file, 1000,
       AnswerAction::Replace},
      {"the whole file to a sparse part from byte 0", held([](auto& c) { c.offset = 0, c.sparse = true; }), 200, file,
       1000, AnswerAction::ReadPast, Refusal::None, 0, true},
      {"a fresh start", held([](auto& c) { c.offset = 0; }), 200, file, 1000, AnswerAction::Replace},
      {"no size anywhere, the answer's matches the part's",
       held([](auto& c) { c.listed = 0; }), 200, file, 1000, AnswerAction::ReadPast, Refusal::None, 0, true},
      {"no size anywhere, the answer's is another",
       held([](auto& c) { c.listed = 0; }), 200, file, 1200, AnswerAction::Replace},
  };
  for (auto& row : rows) {
    // The checks below are EXPECTs, so a wrong row is reported by its name and the remaining rows
    // still run.
    SCOPED_TRACE(row.name);
    sx::HttpResponseHead hd;
    hd.status = row.status;
    hd.headers = row.headers;
    hd.content_length = row.length;
    // The .invalid domain is reserved and never resolves, so no row can depend on a real server.
    auto d = sx::decide_answer(row.part, hd, "https://example.invalid/m.bin");
    EXPECT_EQ(d.action, row.action);
    EXPECT_EQ(d.refusal, row.refusal);
    EXPECT_EQ(d.value, row.value);
    EXPECT_EQ(d.compare, row.compare);
    // An error comes with Refusal::Status alone. The other refusals are told by their kind and
    // value, and the 403 row has none yet, as its action is to read the refusal first.
    EXPECT_EQ(d.error.has_value(), row.refusal == Refusal::Status);
  }
}
