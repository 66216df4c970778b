#pragma once
// The one downloader of the program: fetches a list of files over one
// download route, resuming what earlier attempts left beside each target.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/progress.hpp"
#include "util/http.hpp"

namespace sx {

struct App;

struct DownloadFile {
  std::string url;
  std::filesystem::path path;  // where the finished file goes
  std::uint64_t size = 0;      // expected size; 0 = unknown
  // The SHA-256 the file must have (lower-case hex), as its listing gives it;
  // empty when nothing is listed. A finished file that differs is not the file.
  std::string sha256;
};

// Resolve this host name to this address instead of asking DNS, for
// connections to `port` (the address's effective port).
struct RoutePin {
  std::string host;
  std::string address;
  unsigned port = 443;
};

struct DownloadRoute {
  std::string label;
  HttpHeaders headers;              // added to every request, in order
  std::optional<double> min_speed;  // bytes/s the call must average
  std::optional<RoutePin> pin;
  unsigned connections = 1;
  std::uint64_t timeout_secs = 45;  // response head; below 3 counts as 3
  // No other line follows this one (the update, a job with one line): a
  // failure does not send the user to another line.
  bool sole_line = false;
  // A later line may serve a range this one answers with the whole file:
  // such an answer gives this line up instead of being read past the bytes
  // the part holds.
  bool ranges_elsewhere = false;
};

struct DownloadError {
  enum class Kind { LineFailed, Denied, Cancelled, Fatal };
  Kind kind = Kind::Fatal;
  std::string message;  // user text; empty for Cancelled
  // The part stays on disk with what it held, for a later call to go on
  // from (a write the disk refused, say).
  bool part_kept = false;
  // The line answered with something that is not the file and would only
  // answer so again: a caller with passes over its lines asks it no more.
  bool give_line_up = false;

  static DownloadError line_failed(std::string m) { return {Kind::LineFailed, std::move(m)}; }
  static DownloadError denied(std::string m) { return {Kind::Denied, std::move(m)}; }
  static DownloadError cancelled() { return {Kind::Cancelled, {}}; }
  static DownloadError fatal(std::string m) { return {Kind::Fatal, std::move(m)}; }
  static DownloadError fatal_part_kept(std::string m) { return {Kind::Fatal, std::move(m), true}; }
};

using DownloadResult = std::expected<void, DownloadError>;

// The time constants of a call, shrunk by tests.
struct DownloadTiming {
  std::chrono::milliseconds stall_limit{30000};        // longest gap between body pieces
  std::chrono::milliseconds slow_grace{20000};         // the speed floor applies after this
  std::chrono::milliseconds progress_interval{300};    // between "downloading" records
  std::chrono::milliseconds speed_window{1000};        // shortest speed sample
  std::chrono::milliseconds head_timeout_floor{3000};  // the least wait for a response head
  std::chrono::milliseconds connect_timeout{15000};
  // Segmented transfer: the wait before a segment's retry, the wait between
  // tries of the last connection a server keeps answering 429, and how often
  // the plan is saved.
  std::chrono::milliseconds retry_wait{2000};
  std::chrono::milliseconds busy_wait{3000};
  // The most a segmented transfer waits in all for a line that answers busy
  // and says when to ask again (Retry-After); a line that asks for more is
  // left for the next one.
  std::chrono::milliseconds asked_wait_limit{30000};
  std::chrono::milliseconds plan_save_interval{2000};
  // How long a new call waits for a paused call on the same target to let go.
  std::chrono::milliseconds claim_wait{5000};
  // Called at named steps where a crash must leave usable files, so a test
  // can look at them there: "part emptied" (a whole answer replaces a part,
  // before its metadata names the new version).
  std::function<void(std::string_view step)> checkpoint;
  // The room free on the disk of the part, where a test fixes it; unset, the
  // system is asked.
  std::optional<std::uint64_t> free_space;
};

// Files at least this large go through the segmented transfer on routes
// with 2 or more connections.
inline constexpr std::uint64_t kSegmentedMinSize = 64ull << 20;

// The step a finished file goes through when its listing gives a digest.
inline constexpr const char* kCheckingText = "校验文件…";
// A file whose digest differs from the listed one after it was fetched once
// more from its first byte over one line.
inline constexpr const char* kNotTheListedFile =
    "下载到的文件和 HuggingFace 上列出的不是同一个文件（SHA-256 校验不符），已删除，没有安装。请稍后再试";

// The message when another download is already writing one of the targets.
inline constexpr const char* kDownloadBusyText = "这个文件正在下载中，请等当前下载结束或暂停后再试";

HttpClientOptions download_client_options(const std::optional<RoutePin>& pin,
                                          std::chrono::milliseconds connect_timeout =
                                              std::chrono::milliseconds(15000));
// The HTTP client of downloads: user agent "Sarvenix/0.1", connect time-out,
// no overall limit, redirects followed, the optional pin applied.
std::expected<HttpClient, std::string> download_client(
    const std::optional<RoutePin>& pin,
    std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(15000));

// Fetches the files in order over the route, publishing "download-progress"
// records under `id`; stops when `cancel` is raised. Blocking: run it on a
// task thread.
DownloadResult download_files(App& app, const std::string& id,
                              const std::vector<DownloadFile>& files, const DownloadRoute& route,
                              const CancelFlag& cancel, const DownloadTiming& timing = {});

// The same with the records handed to `sink`.
DownloadResult download_files_run(const ProgressSink& sink, const std::string& id,
                                  const std::vector<DownloadFile>& files,
                                  const DownloadRoute& route, const CancelFlag& cancel,
                                  const DownloadTiming& timing = {});

}  // namespace sx
