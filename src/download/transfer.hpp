#pragma once
// Pieces both transfer paths share: the request of a route, the verdict on
// a status, and the small file operations whose failures are ignored.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download/downloader.hpp"
#include "download/side_files.hpp"

namespace sx::transfer {

using Clock = std::chrono::steady_clock;

// Enough of a refusal's body to find its message.
inline constexpr std::size_t kDeniedBodyCap = 64 << 10;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::optional<std::uint64_t> file_length(const std::filesystem::path& p);
void remove_quietly(const std::filesystem::path& p);
std::expected<void, std::string> rename_file(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

// The failure of a write to a part or its stage, with the system's text.
std::string write_failure_text(const std::string& why);
// Writes all of it, at `at` when given (else at the file's position); the
// error is the system's text.
std::expected<void, std::string> write_all(int fd, const char* d, std::size_t n,
                                           std::optional<std::uint64_t> at = std::nullopt);

// A GET of `url` with the route's headers and its response-head limit.
HttpRequest route_request(const std::string& url, const DownloadRoute& route,
                          const DownloadTiming& tm);

// The failure a response head means for a whole-file request, or nothing
// when the body is wanted.
std::optional<DownloadError> status_failure(const HttpResponseHead& h, const std::string& url,
                                            const std::string& body);
DownloadError request_failure(const HttpError& e);
// What an answer of that status tells the user, in plain words with the
// status after them: the line cannot give the file now, another line may.
DownloadError status_error(long status);
// The line refuses the request itself (not found, gone, withheld, or any
// other client error but a time-out and too many requests): asking it again
// brings the same answer, so the line is given up at the first one.
inline bool line_refuses(long status) {
  return status >= 400 && status < 500 && status != 408 && status != 429;
}

// How long a busy answer (429, 503) asks to be left alone, from its
// Retry-After header in seconds or as a date; nothing when it names no time.
// A date already past asks for no wait.
std::optional<std::chrono::seconds> retry_after(const HttpHeaders& h);

// Bytes compared just before the resume point, at the part's start (where a
// model's header and metadata lie), at the end of each of a few ranges
// several connections left past the part's first gap, and at each of a few
// places spread over all the bytes held, when a part is continued by a line
// whose tags do not vouch for it.
inline constexpr std::uint64_t kHeldSample = 4096;
inline constexpr std::uint64_t kHeldHeadSample = 64 << 10;
inline constexpr unsigned kHeldSpreadSamples = 3;
inline constexpr unsigned kHeldRangeSamples = 8;

// The closed ranges [first, last] that are compared of a part that holds its
// first `end` bytes and, with a plan, the plan's ranges past them: the last
// bytes before `end` first, then the first, then the ends of the ranges past
// `end`, then the spread ones; none lies inside another.
std::vector<std::pair<std::uint64_t, std::uint64_t>> held_sample_ranges(std::uint64_t end,
                                                                        const SegState* plan = nullptr);

// The part's bytes at held_sample_ranges(end, plan) against the same ranges
// from the line, one small request each: whether the line's file holds what
// the part holds. Only answers for a file of `total` bytes (0: any) are
// compared: another size is another version, which the request for the rest
// finds. The first difference ends the comparison. `tag` is the first
// answer's version tag; `error` a failure of the line that a request met;
// `range_ignored` a line that answered with the whole file.
struct HeldSample {
  enum class Verdict { Same, Differs, Unknown };
  Verdict verdict = Verdict::Unknown;
  std::string tag;
  std::optional<DownloadError> error;
  bool range_ignored = false;
};
HeldSample sample_held_bytes(const HttpClient& client, const std::string& url, const DownloadRoute& route,
                             const DownloadTiming& tm, const std::filesystem::path& part, std::uint64_t end,
                             std::uint64_t total, const CancelFlag& cancel, const SegState* plan = nullptr);

// Waits up to `d`, returning early (true) once `stop` answers true.
template <class F>
bool wait_unless(std::chrono::milliseconds d, F&& stop) {
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (stop()) return true;
    auto left = until - Clock::now();
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(20)));
  }
  return stop();
}

}  // namespace sx::transfer
