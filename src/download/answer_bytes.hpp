#pragma once
// How the bytes of one answer the single stream took reach the part: read
// past where the part holds them (compared, where nothing else checks the
// file), written where it does not, into a plan's gaps, and never past the
// end of the range or file. What the part held before the answer is never
// lost until the answer is taken: from the first difference on the answer
// goes to a stage (see PartWriter).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "download/part_digest.hpp"
#include "download/part_writer.hpp"
#include "download/side_files.hpp"

namespace sx {

// The first stretch of a plan that no chunk holds yet, at or after `from`:
// [start, end), running on through the chunks that hold nothing up to the
// next chunk that holds something (or the end of the file).
std::optional<std::pair<std::uint64_t, std::uint64_t>> plan_gap(const SegState& s, std::uint64_t from);

class AnswerBytes {
 public:
  enum class Took {
    More,     // go on reading
    Done,     // the range or a ranged answer's gaps are filled: the answer ends here
    Overrun,  // a whole answer ran on past the file's size
    Failed,   // a write failed: error()
    Stopped,  // `stop` answered true while the held bytes were copied to a stage
  };

  AnswerBytes(std::filesystem::path part, PartDigest* dg) : part_(std::move(part)), dg_(dg) {}
  PartWriter& out() { return out_; }

  // The answer's bytes land from `at` on, never at or past `cap`. A range
  // the server placed just ends there; any other answer that reaches the
  // cap overruns. A whole file read past the held bytes is `whole`.
  void start(std::uint64_t at, std::uint64_t cap, bool whole, bool placed);
  // The answer's bytes before `until` are what the part holds: read past,
  // and compared with the part's when `compare`.
  void read_past(std::uint64_t until, bool compare);
  // The answer fills the plan's gap [from, end) (the writer open at `from`);
  // a whole answer goes on to the later gaps.
  void fill_gaps(SegState& plan, std::uint64_t from, std::uint64_t end);

  // Called before the first byte goes into the part (not into a stage).
  std::function<void()> on_first_write;
  // Called with each count of bytes written.
  std::function<void(std::uint64_t)> on_written;
  // Called when the answer differs from the part from this byte on.
  std::function<void(std::uint64_t)> on_staged;
  // Asked between the steps of copying the held bytes to a stage.
  std::function<bool()> stop;
  // Asked before a stage is begun: false when the disk has not the room the
  // stage will take, and the answer is given up at once.
  std::function<bool()> room_for_stage;

  Took take(const char* d, std::size_t n);
  const std::string& error() const { return error_; }

  bool staged() const { return out_.staged(); }
  // The answer differed from the held bytes (staged or not): the plan's
  // gaps it filled before are not the part's unless it is taken whole.
  bool differed() const { return differed_; }
  // A range answer reached the end of its range.
  bool range_full() const { return full_; }
  // Filling a plan's gaps, and the gaps a ranged answer was to fill are
  // filled (a whole answer is read to its end instead).
  bool filling_gaps() const { return plan_ != nullptr; }
  bool gaps_filled() const { return filled_; }
  bool at_gap_end() const { return gap_pos_ == gap_end_; }
  std::uint64_t gap_pos() const { return gap_pos_; }
  // The plan as it stood before this answer filled any of its gaps.
  const std::optional<SegState>& plan_before() const { return plan_before_; }
  // Counts what was written in the plan, and saves it once the bytes are
  // on the disk; `every` saves only when that long has passed.
  void save_plan();
  void save_plan_every(std::chrono::milliseconds every);

 private:
  bool pass_held(const char*& d, std::size_t& n);
  bool write(const char* d, std::size_t k);
  bool next_gap();

  std::filesystem::path part_;
  PartDigest* dg_;
  PartWriter out_;
  std::string error_;
  std::uint64_t wpos_ = 0, cap_ = UINT64_MAX;
  bool whole_ = false, placed_ = false, full_ = false;
  std::uint64_t skip_ = 0, skip_end_ = 0;
  bool compare_ = false;
  SegState* plan_ = nullptr;
  std::optional<SegState> plan_before_;
  std::uint64_t gap_from_ = 0, gap_end_ = 0, gap_pos_ = 0;
  bool filled_ = false, stopped_ = false, differed_ = false;
  std::chrono::steady_clock::time_point saved_ = std::chrono::steady_clock::now();
};

}  // namespace sx
