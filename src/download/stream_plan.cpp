// A part left by several connections, as the single stream takes it on.
#include "download/stream_plan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "download/segmented.hpp"
#include "download/transfer.hpp"
#include "util/atomic_file.hpp"

namespace sx {
namespace fs = std::filesystem;
using transfer::file_length;
using transfer::remove_quietly;

std::optional<std::uint64_t> segment_prefix(const fs::path& part, std::optional<SegState>* plan) {
  fs::path sp = seg_state_path(part);
  auto meta = load_part_meta(part);
  bool marked = meta && meta->segmented;
  std::optional<SegState> st;
  auto text = read_file(sp);
  if (text) st = parse_seg_state(*text);
  if (!st && !marked) {
    // A plan that cannot be read, beside a part it never marked.
    if (text) remove_quietly(sp);
    return std::nullopt;
  }
  if (!st) return 0;
  std::uint64_t len = file_length(part).value_or(0);
  std::uint64_t prefix = std::min(len, seg_contiguous_end(*st));
  if (plan && seg_plan_consistent(*st, st->size)) {
    // The plan's ranges past the prefix are worth keeping only when the
    // part still reaches them all.
    bool within = true;
    for (std::size_t k = 0; k < st->done.size() && within; ++k)
      within = st->done[k] == 0 || seg_chunk_start(*st, k) + st->done[k] <= len;
    if (within && seg_done_bytes(*st) > prefix) *plan = std::move(st);
  }
  return prefix;
}

void take_over_segment_plan(const fs::path& part, std::uint64_t keep) {
  int fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::ftruncate(fd, static_cast<off_t>(keep));
    ::close(fd);
  }
  if (auto m = load_part_meta(part); m && m->segmented) {
    m->segmented = false;
    save_part_meta(part, *m);
  }
  remove_quietly(seg_state_path(part));
}

}  // namespace sx
