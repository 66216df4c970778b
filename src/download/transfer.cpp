/*
 * Shared steps of a transfer: putting bytes on disk, building the request for a route, and wording
 * failures for the user. route_request prepares the request; request_failure words one that failed
 * as a request, while status_failure judges an answer's status and content type, handling denials
 * itself and leaving other bad codes to status_error. Nothing is kept between calls.
 */
#include "download/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <curl/curl.h>

#include "download/side_files.hpp"
#include "util/text.hpp"

namespace sx::transfer {
namespace fs = std::filesystem;

std::optional<std::uint64_t> file_length(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// An existing target is replaced in one step, but both paths must lie on the same file system.
std::expected<void, std::string> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::string write_failure_text(const std::string& why) { return "写入失败：" + why + "（硬盘空间够吗？）"; }

// With `at`, the descriptor's own position is neither used nor moved, so writers at different
// offsets can share it. A short write goes on where it stopped: if 4 of 10 bytes are taken, the
// next call writes 6 at `at` + 4.
std::expected<void, std::string> write_all(int fd, const char* d, std::size_t n,
                                           std::optional<std::uint64_t> at) {
  while (n > 0) {
    ssize_t w = at ? ::pwrite(fd, d, n, static_cast<off_t>(*at)) : ::write(fd, d, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    // Zero bytes taken would repeat this loop forever, so it is reported as a full disk.
    if (w == 0) return std::unexpected(errno_text(ENOSPC));
    d += w;
    n -= static_cast<std::size_t>(w);
    if (at) *at += static_cast<std::uint64_t>(w);
  }
  return {};
}

HttpRequest route_request(const std::string& url, const DownloadRoute& route,
                          const DownloadTiming& tm) {
  HttpRequest req;
  req.url = url;
  req.headers = route.headers;
  // A day is as good as forever and keeps the milliseconds from overflowing.
  std::uint64_t secs = std::min<std::uint64_t>(route.timeout_secs, 86400);
  // The floor wins over a shorter route setting: 5 s against a floor of 20 s gives 20 s.
  req.head_timeout =
      std::max<std::chrono::milliseconds>(std::chrono::seconds(secs), tm.head_timeout_floor);
  req.idle_timeout = tm.stall_limit;
  return req;
}

std::optional<DownloadError> status_failure(const HttpResponseHead& h, const std::string& url,
                                            const std::string& body) {
  long s = h.status;
  if (s == 401 || s == 403) return DownloadError::denied(denied_message(url, utf8_lossy(body)));
  if (s < 200 || s > 299) return status_error(s);
  // Reached only with a 2xx status: a web page here stands in place of the file and must not be
  // saved as its data.
  if (is_html_response(h.headers))
    return DownloadError::line_failed("线路被服务器防火墙拦截（返回了安全检查网页）");
  return std::nullopt;
}

std::optional<std::chrono::seconds> retry_after(const HttpHeaders& h) {
  const std::string* v = find_header(h, "Retry-After");
  if (!v) return std::nullopt;
  std::string t = trim_ascii(*v);
  if (t.empty()) return std::nullopt;
  // Far beyond any wait anyone would accept, and no overflow.
  constexpr std::int64_t kFar = 1'000'000'000;
  if (std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t n = 0;
    for (char c : t) {
      n = n * 10 + (c - '0');
      // Stopping here keeps n small enough that the next multiplication by ten cannot overflow.
      if (n > kFar) return std::chrono::seconds(kFar);
    }
    return std::chrono::seconds(n);
  }
  // The three date forms HTTP allows.
  std::time_t at = curl_getdate(t.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  std::int64_t d = static_cast<std::int64_t>(at) - static_cast<std::int64_t>(std::time(nullptr));
  // A date already past gives a wait of zero.
  return std::chrono::seconds(std::clamp<std::int64_t>(d, 0, kFar));
}

DownloadError status_error(long s) {
  const std::string n = std::to_string(s);
  if (s == 404 || s == 410) return DownloadError::line_failed("没有找到这个文件（HTTP " + n + "）");
  if (s == 451) return DownloadError::line_failed("这个文件在这条线路上不能下载（HTTP " + n + "）");
  // 504 has to be matched before the s >= 500 test, which would otherwise call it busy.
  if (s == 408 || s == 504) return DownloadError::line_failed("服务器响应超时（HTTP " + n + "）");
  if (s == 429 || s >= 500) return DownloadError::line_failed("服务器繁忙（HTTP " + n + "）");
  return DownloadError::line_failed("这条线路现在给不了这个文件（HTTP " + n + "）");
}

DownloadError request_failure(const HttpError& e) {
  if (e.kind == HttpErrorKind::HeadTimeout) return DownloadError::line_failed("连接超时");
  return DownloadError::line_failed("连接失败：" + http_error_text(e));
}

}  // namespace sx::transfer
