#pragma once
// One large file over several ranged connections at once, written at the
// final offsets of the partial file, with a saved plan so that an interrupted
// transfer resumes where it stopped.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "download/downloader.hpp"
#include "download/part_digest.hpp"
#include "download/side_files.hpp"

namespace sx {

// Chunks are at least this long, and a plan has at most kMaxChunks of them.
inline constexpr std::uint64_t kMinChunk = 16ull << 20;
inline constexpr std::uint64_t kMaxChunks = 400;
inline constexpr unsigned kMaxSegmentWorkers = 16;
// A worker records its progress in the plan at least this often.
inline constexpr std::uint64_t kSegmentRecordStep = 4ull << 20;
// A retry that brought at least this much made progress: it does not count
// against the chunk's retries.
inline constexpr std::uint64_t kRetryProgress = 1ull << 20;
// Room kept beside the partial file for saving the plan on a full disk; a
// plan of 400 chunks takes under 10 KiB.
inline constexpr off_t kPlanReserve = 64 << 10;

// How a segmented transfer ends when it does not succeed: a server that
// ignores ranges hands the file back to the single stream.
struct SegmentedFailure {
  bool range_ignored = false;
  DownloadError error;  // when not range_ignored
  static SegmentedFailure ignored() { return {true, {}}; }
  static SegmentedFailure of(DownloadError e) { return {false, std::move(e)}; }
};
using SegmentedResult = std::expected<void, SegmentedFailure>;

// Where the transfer's records go and what the call has counted so far.
struct SegmentProgress {
  const ProgressSink* sink = nullptr;
  ProgressContext ctx;           // id, file count, route label
  std::uint64_t done_before = 0;  // bytes of earlier files of the call
  std::uint64_t total = 0;        // bytes of the whole call
  unsigned file_index = 0;
};

// A fresh plan for the bytes from `base` to `size`.
SegState fresh_seg_plan(std::uint64_t size, std::uint64_t base);
// A plan this program could have written for a file of `size` bytes.
bool seg_plan_consistent(const SegState& s, std::uint64_t size);
// Chunk i: [start, end).
std::uint64_t seg_chunk_start(const SegState& s, std::size_t i);
std::uint64_t seg_chunk_end(const SegState& s, std::size_t i);
// base + the sum of "done".
std::uint64_t seg_done_bytes(const SegState& s);

// The bytes a partial file holds for its download: its length, or for a part
// written by several connections (sparse, so its length says nothing) what
// its plan counts; 0 when there is no partial file.
std::uint64_t part_bytes_kept(const std::filesystem::path& part);

// The state the coordinator, its monitor and the workers share.
struct SegShared {
  std::mutex state_mu;  // taken before claimed_mu when both are held
  SegState plan;
  std::mutex claimed_mu;
  std::vector<char> claimed;
  std::atomic<std::uint64_t> downloaded{0};
  std::mutex error_mu;
  std::optional<SegmentedFailure> first_error;
  std::atomic<bool> failed{false};
  std::atomic<unsigned> active_workers{0};
  // The first worker asks alone until the line has answered it with bytes
  // (or anything short of a verdict on the whole line).
  std::atomic<bool> lead_taken{false};
  std::atomic<bool> line_answered{false};
  // The waits a busy line asked for: the one under way, which keeps the
  // others from asking meanwhile, and those the line asked for with a time
  // of its own (Retry-After), which are not the line's slowness.
  std::mutex busy_mu;
  std::chrono::steady_clock::time_point busy_until{};
  std::chrono::steady_clock::time_point asked_since{};
  std::chrono::steady_clock::duration asked_total{};
  CancelFlag cancel;
  std::uint64_t size = 0;
  // The part's metadata while the transfer runs, and the fingerprint of the
  // line's URL: the line's tag is recorded at its first answer and every
  // answer must carry the same.
  std::mutex meta_mu;
  PartMeta meta;
  std::string src;

  bool should_stop() const {
    return failed.load() || (cancel && cancel->load());
  }
  // The end of the busy wait under way (or of the last one).
  std::chrono::steady_clock::time_point busy_end() {
    std::lock_guard lk(busy_mu);
    return busy_until;
  }
  // The time spent up to `now` in waits the line asked for.
  std::chrono::steady_clock::duration asked_waited(std::chrono::steady_clock::time_point now) {
    std::lock_guard lk(busy_mu);
    auto t = asked_total;
    if (asked_since != std::chrono::steady_clock::time_point{})
      t += std::max(std::min(now, busy_until) - asked_since, std::chrono::steady_clock::duration::zero());
    return t;
  }
};

void record_first_error(SegShared& sh, SegmentedFailure f);

// One worker: claims chunks until none is left, the transfer fails or is
// cancelled. Lowers active_workers when it ends.
void segment_worker(SegShared& sh, const HttpClient& client, const DownloadFile& file,
                    const DownloadRoute& route, const std::filesystem::path& part,
                    const DownloadTiming& tm);

// A last look at the whole part before it becomes the file; a failure keeps
// it from being installed.
using FinishCheck = std::function<std::optional<DownloadError>()>;

// The whole transfer of one file of at least kSegmentedMinSize bytes. Every
// worker has ended when it returns. With a digest, the bytes the plan holds
// without a gap are hashed while the transfer runs.
SegmentedResult download_segmented(const HttpClient& client, const DownloadFile& file,
                                   const std::filesystem::path& part, const DownloadRoute& route,
                                   const CancelFlag& cancel, const SegmentProgress& progress,
                                   const DownloadTiming& tm, PartDigest* digest = nullptr,
                                   const FinishCheck& check = {});

}  // namespace sx
