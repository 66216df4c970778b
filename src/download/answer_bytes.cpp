#include "download/answer_bytes.hpp"

#include <algorithm>
#include <cerrno>

#include "download/segmented.hpp"
#include "download/transfer.hpp"
#include "util/text.hpp"

namespace sx {

std::optional<std::pair<std::uint64_t, std::uint64_t>> plan_gap(const SegState& s, std::uint64_t from) {
  for (std::size_t k = 0; k < s.done.size(); ++k) {
    std::uint64_t a = seg_chunk_start(s, k) + s.done[k], e = seg_chunk_end(s, k);
    if (a >= e || e <= from) continue;
    a = std::max(a, from);
    while (k + 1 < s.done.size() && s.done[k + 1] == 0) e = seg_chunk_end(s, ++k);
    return std::make_pair(a, e);
  }
  return std::nullopt;
}

namespace {

// Counts the bytes a stream wrote from `from` up to `to` in the chunks they
// fell into.
void plan_fill(SegState& s, std::uint64_t from, std::uint64_t to) {
  for (std::size_t k = 0; k < s.done.size(); ++k) {
    std::uint64_t start = seg_chunk_start(s, k), reached = start + s.done[k];
    if (reached >= from && reached < to) s.done[k] = std::min(to, seg_chunk_end(s, k)) - start;
  }
}

}  // namespace

void AnswerBytes::start(std::uint64_t at, std::uint64_t cap, bool whole, bool placed) {
  wpos_ = at;
  cap_ = cap;
  whole_ = whole;
  placed_ = placed;
}

void AnswerBytes::read_past(std::uint64_t until, bool compare) {
  skip_ = skip_end_ = until;
  compare_ = compare;
}

void AnswerBytes::fill_gaps(SegState& plan, std::uint64_t from, std::uint64_t end) {
  plan_ = &plan;
  plan_before_ = plan;
  gap_from_ = gap_pos_ = from;
  gap_end_ = end;
}

void AnswerBytes::save_plan() {
  if (!plan_) return;
  // The plan on disk never counts a byte the disk may not hold yet.
  plan_fill(*plan_, gap_from_, gap_pos_);
  if (out_.sync()) save_seg_state(part_, *plan_);
  saved_ = std::chrono::steady_clock::now();
}

void AnswerBytes::save_plan_every(std::chrono::milliseconds every) {
  if (plan_ && std::chrono::steady_clock::now() - saved_ >= every) save_plan();
}

AnswerBytes::Took AnswerBytes::take(const char* d, std::size_t n) {
  while (n > 0) {
    if (skip_ > 0) {
      if (!pass_held(d, n)) return stopped_ ? Took::Stopped : Took::Failed;
      continue;
    }
    // Bytes past the gap belong to a range the part already holds.
    std::size_t k = plan_ ? static_cast<std::size_t>(std::min<std::uint64_t>(n, gap_end_ - gap_pos_))
                          : static_cast<std::size_t>(std::min<std::uint64_t>(n, cap_ - std::min(cap_, wpos_)));
    if (k == 0 && !plan_) {
      if (placed_ && !whole_) {
        full_ = true;
        return Took::Done;
      }
      // A whole answer that runs on past the file's size is not the file,
      // and proves nothing about the bytes held before it.
      return Took::Overrun;
    }
    if (!write(d, k)) return Took::Failed;
    d += k;
    n -= k;
    if (!plan_) continue;
    if (gap_pos_ < gap_end_ || !whole_) break;
    // A whole answer runs on past the held ranges to the next gap; one that
    // runs on past the file's end is not the file, whatever it filled.
    if (!next_gap()) {
      if (n > 0) return Took::Overrun;
      break;
    }
  }
  // A whole answer is read to its end: only that end tells whether it runs
  // on past the file's size.
  if (plan_ && !whole_ && gap_pos_ >= gap_end_ && skip_ == 0) {
    filled_ = true;
    return Took::Done;
  }
  return Took::More;
}

bool AnswerBytes::pass_held(const char*& d, std::size_t& n) {
  auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, skip_));
  if (compare_) {
    const std::uint64_t at = skip_end_ - skip_;
    std::size_t same = same_prefix(part_, at, d, k);
    if (same < k) {
      // The part's bytes from `at + same` on are another version than the
      // answer: from there the answer goes to the stage.
      differed_ = true;
      plan_ = nullptr;
      if (room_for_stage && !room_for_stage()) {
        // Better no stage than one the disk runs out under, after it has
        // copied the held bytes and read much of the answer.
        error_ = transfer::write_failure_text(errno_text(ENOSPC));
        return false;
      }
      if (auto st = out_.stage_from(part_, at + same, stop); !st) {
        stopped_ = stop && stop();
        error_ = "写入文件失败：" + st.error();
        return false;
      }
      wpos_ = at + same;
      skip_ = 0;
      compare_ = false;
      on_first_write = nullptr;
      if (on_staged) on_staged(wpos_);
      d += same;
      n -= same;
      return true;
    }
  }
  d += k;
  n -= k;
  skip_ -= k;
  return true;
}

bool AnswerBytes::write(const char* d, std::size_t k) {
  if (on_first_write) {
    auto first = std::move(on_first_write);
    on_first_write = nullptr;
    first();
  }
  if (auto r = out_.write(d, k); !r) {
    error_ = transfer::write_failure_text(r.error());
    return false;
  }
  if (dg_ && !plan_) dg_->add(wpos_, d, k);
  gap_pos_ += k;
  wpos_ += k;
  if (on_written) on_written(k);
  return true;
}

bool AnswerBytes::next_gap() {
  save_plan();
  auto next = plan_gap(*plan_, gap_pos_);
  if (!next) {
    // What the part holds past its last gap is passed too (and compared,
    // when nothing else checks the file), so that the answer's end is seen.
    if (gap_pos_ >= plan_->size) return false;
    skip_ = plan_->size - gap_pos_;
    skip_end_ = gap_from_ = gap_pos_ = gap_end_ = plan_->size;
    out_.seek(gap_pos_);
    return true;
  }
  skip_ = next->first - gap_pos_;
  skip_end_ = next->first;
  gap_from_ = gap_pos_ = next->first;
  gap_end_ = next->second;
  out_.seek(gap_pos_);
  return true;
}

}  // namespace sx
