// The comparison of a few ranges of a part with the line that is to continue
// it, where nothing else can tell whether the line's file is the part's.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "download/segmented.hpp"
#include "download/side_files.hpp"
#include "download/transfer.hpp"

namespace sx::transfer {
namespace fs = std::filesystem;

std::vector<std::pair<std::uint64_t, std::uint64_t>> held_sample_ranges(std::uint64_t end, const SegState* plan) {
  // What the part holds, [from, to) each: its first `end` bytes, and the
  // ranges other connections left past them.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held, past;
  if (end > 0) held.emplace_back(0, end);
  if (plan) {
    for (std::size_t k = 0; k < plan->done.size(); ++k) {
      const std::uint64_t start = seg_chunk_start(*plan, k), to = start + plan->done[k];
      if (plan->done[k] != 0 && to > end) past.emplace_back(std::max(start, end), to);
    }
  }
  held.insert(held.end(), past.begin(), past.end());

  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;  // [first, last + 1) while built
  auto add = [&](std::uint64_t a, std::uint64_t b) {
    if (a >= b) return;
    for (auto& r : out) {
      if (a >= r.first && b <= r.second) return;
      if (r.first >= a && r.second <= b) {
        r = {a, b};
        return;
      }
    }
    out.emplace_back(a, b);
  };
  add(end - std::min(end, kHeldSample), end);
  add(0, std::min(end, kHeldHeadSample));
  // Each range past the gap ends where its connection stopped, as the part
  // ends at the resume point; with many, a few spread over them.
  const std::size_t n = past.size(), m = std::min<std::size_t>(n, kHeldRangeSamples);
  for (std::size_t j = 0; j < m; ++j) {
    auto [a, b] = past[j * n / m];
    add(b - std::min(b - a, kHeldSample), b);
  }
  // A file changed in place may keep its size and its first and last bytes;
  // places spread over all the bytes held see more of what changed. Each
  // starts on a 4 KiB boundary, where writers of such files change whole
  // pages.
  std::uint64_t all = 0;
  for (auto [a, b] : held) all += b - a;
  for (unsigned k = 1; k <= kHeldSpreadSamples; ++k) {
    std::uint64_t q = all / (kHeldSpreadSamples + 1) * k;
    for (auto [a, b] : held) {
      if (q >= b - a) {
        q -= b - a;
        continue;
      }
      std::uint64_t at = std::max(a, (a + q) / kHeldSample * kHeldSample);
      add(at, std::min(at + kHeldSample, b));
      break;
    }
  }
  for (auto& r : out) r.second -= 1;
  return out;
}

namespace {

enum class RangeVerdict { Same, Differs, Unknown };

// One range [from, last] of the part against the line's.
RangeVerdict sample_range(const HttpClient& client, const std::string& url, const DownloadRoute& route,
                          const DownloadTiming& tm, int fd, std::uint64_t from, std::uint64_t last,
                          std::uint64_t total, const CancelFlag& cancel, HeldSample& out, bool first) {
  const std::uint64_t n = last + 1 - from;
  std::string held(n, '\0');
  if (::pread(fd, held.data(), n, static_cast<off_t>(from)) != static_cast<ssize_t>(n)) return RangeVerdict::Unknown;
  HttpRequest req = route_request(url, route, tm);
  req.headers.insert(req.headers.begin(), {"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(last)});
  std::string body;
  bool taken = false;
  HttpHandlers h;
  h.on_head = [&](const HttpResponseHead& hd) {
    if (first) out.tag = version_tag(hd.headers);
    if (hd.status == 200 && !is_html_response(hd.headers)) {
      out.range_ignored = true;
      return false;
    }
    if (auto e = status_failure(hd, url, {}); e && hd.status != 416) {
      // A refusal's own words are not needed here: the request for the rest
      // meets the same answer and reads them.
      out.error = *e;
      return false;
    }
    auto t = content_range_total(hd.headers);
    taken = hd.status == 206 && content_range_start(hd.headers) == from && (total == 0 || !t || *t == total);
    return taken;
  };
  h.on_data = [&](const char* d, std::size_t k) {
    body.append(d, std::min<std::size_t>(k, n - body.size()));
    return body.size() < n;
  };
  h.cancelled = [&] { return cancel && cancel->load(); };
  auto r = client.stream(req, h);
  if (!r && !r.error().head_received && r.error().kind != HttpErrorKind::Cancelled) out.error = request_failure(r.error());
  if (!taken || body.size() < n) return RangeVerdict::Unknown;
  return body == held ? RangeVerdict::Same : RangeVerdict::Differs;
}

}  // namespace

HeldSample sample_held_bytes(const HttpClient& client, const std::string& url, const DownloadRoute& route,
                             const DownloadTiming& tm, const fs::path& part, std::uint64_t end,
                             std::uint64_t total, const CancelFlag& cancel, const SegState* plan) {
  HeldSample out;
  int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  bool first = true;
  for (auto [from, last] : held_sample_ranges(end, plan)) {
    auto v = sample_range(client, url, route, tm, fd, from, last, total, cancel, out, first);
    first = false;
    // A range the line did not answer leaves the verdict open: the rest is
    // not asked.
    out.verdict = v == RangeVerdict::Same ? HeldSample::Verdict::Same
                  : v == RangeVerdict::Differs ? HeldSample::Verdict::Differs
                                               : HeldSample::Verdict::Unknown;
    if (v != RangeVerdict::Same) break;
  }
  ::close(fd);
  return out;
}

}  // namespace sx::transfer
