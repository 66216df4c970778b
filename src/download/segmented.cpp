#include "download/segmented.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <numeric>
#include <system_error>
#include <thread>

#include "download/transfer.hpp"
#include "util/text.hpp"

namespace sx {
namespace fs = std::filesystem;
using namespace transfer;

namespace {

// The numbers of a plan may come from a file: saturate rather than wrap.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

std::uint64_t seg_chunk_start(const SegState& s, std::size_t i) {
  return sat_add(s.base, sat_mul(i, s.chunk));
}

std::uint64_t seg_chunk_end(const SegState& s, std::size_t i) {
  return std::min(sat_add(seg_chunk_start(s, i), s.chunk), s.size);
}

std::uint64_t seg_done_bytes(const SegState& s) {
  std::uint64_t sum = s.base;
  for (auto d : s.done) sum = sat_add(sum, d);
  return sum;
}

std::uint64_t part_bytes_kept(const fs::path& part) {
  auto len = file_length(part);
  if (!len) return 0;
  auto plan = load_seg_state(part);
  auto meta = load_part_meta(part);
  if (plan) return std::min(*len, seg_done_bytes(*plan));
  return meta && meta->segmented ? 0 : *len;
}

SegState fresh_seg_plan(std::uint64_t size, std::uint64_t base) {
  SegState s;
  s.size = size;
  s.base = std::min(base, size);
  std::uint64_t rest = size - s.base;
  std::uint64_t q = rest / kMaxChunks;
  s.chunk = q >= kMinChunk ? q + 1 : kMinChunk;
  std::uint64_t n = rest == 0 ? 0 : (rest + s.chunk - 1) / s.chunk;
  s.done.assign(static_cast<std::size_t>(n), 0);
  return s;
}

bool seg_plan_consistent(const SegState& s, std::uint64_t size) {
  if (s.size != size || s.base > size) return false;
  std::uint64_t rest = size - s.base;
  if (rest == 0) return s.done.empty();
  if (s.chunk == 0) return false;
  if (s.done.size() != (rest + s.chunk - 1) / s.chunk) return false;
  for (std::size_t i = 0; i < s.done.size(); ++i)
    if (s.done[i] > seg_chunk_end(s, i) - seg_chunk_start(s, i)) return false;
  return true;
}

namespace {

// Whether an answer is of the part's version by the line's tag; the line,
// and the first tag it gives, are recorded before any byte of it is written.
bool same_version(SegShared& sh, const fs::path& part, const HttpHeaders& h) {
  std::string e = version_tag(h);
  std::lock_guard lk(sh.meta_mu);
  std::string have = part_mark(sh.meta, sh.src);
  if (!have.empty() && !e.empty()) return same_version_tag(have, e);
  if (add_part_mark(sh.meta, sh.src, e)) save_part_meta(part, sh.meta);
  return true;
}

// Waits `d` before a busy line is asked again, unless the transfer stops.
// The others hold back meanwhile; a wait the line named itself (`asked`) is
// not counted against its speed.
void wait_for_busy_line(SegShared& sh, std::chrono::milliseconds d, bool asked) {
  {
    std::lock_guard lk(sh.busy_mu);
    auto now = Clock::now();
    sh.busy_until = now + d;
    if (asked) sh.asked_since = now;
  }
  wait_unless(d, [&] { return sh.should_stop(); });
  if (asked) {
    std::lock_guard lk(sh.busy_mu);
    sh.asked_total += std::min(Clock::now(), sh.busy_until) - sh.asked_since;
    sh.asked_since = {};
  }
}

}  // namespace

void record_first_error(SegShared& sh, SegmentedFailure f) {
  std::lock_guard lk(sh.error_mu);
  if (!sh.first_error) sh.first_error = std::move(f);
  sh.failed.store(true);
}

void segment_worker(SegShared& sh, const HttpClient& client, const DownloadFile& file,
                    const DownloadRoute& route, const fs::path& part, const DownloadTiming& tm) {
  bool lowered = false;
  auto lower = [&] {
    if (!lowered) sh.active_workers.fetch_sub(1);
    lowered = true;
  };
  auto fail = [&](DownloadError e) { record_first_error(sh, SegmentedFailure::of(std::move(e))); };
  auto stop = [&] { return sh.should_stop(); };

  Fd fd(::open(part.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    fail(DownloadError::fatal("写入文件失败：" + errno_text(errno)));
    lower();
    return;
  }

  // A line without the file, or one that refuses it, then costs one request
  // instead of one per connection; a busy one is asked by the lead alone,
  // as often as it allows, and the others wait for as long as that takes.
  const bool lead = !sh.lead_taken.exchange(true);
  if (!lead) {
    HttpRequest first = route_request(file.url, route, tm);
    const auto limit = first.head_timeout + tm.connect_timeout;
    auto until = Clock::now() + limit;
    while (!sh.line_answered.load() && !stop()) {
      until = std::max(until, sh.busy_end() + limit);
      auto now = Clock::now();
      if (now >= until) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
  }

  for (;;) {
    // Claim the first chunk that is neither finished nor owned.
    std::size_t i = 0;
    std::uint64_t start = 0, end = 0, pos = 0;
    bool found = false;
    {
      std::lock_guard st(sh.state_mu);
      std::lock_guard cl(sh.claimed_mu);
      for (i = 0; i < sh.plan.done.size(); ++i) {
        start = seg_chunk_start(sh.plan, i);
        end = seg_chunk_end(sh.plan, i);
        if (sh.claimed[i] || sat_add(start, sh.plan.done[i]) >= end) continue;
        sh.claimed[i] = 1;
        pos = start + sh.plan.done[i];
        found = true;
        break;
      }
    }
    if (!found) break;
    auto release = [&] {
      std::lock_guard cl(sh.claimed_mu);
      sh.claimed[i] = 0;
    };
    auto record = [&](std::uint64_t at) {
      std::lock_guard st(sh.state_mu);
      sh.plan.done[i] = at - start;
    };

    unsigned attempts = 0;
    bool chunk_done = false;
    while (!chunk_done) {
      if (stop()) {
        release();
        lower();
        return;
      }
      HttpRequest req = route_request(file.url, route, tm);
      req.headers.insert(req.headers.begin(),
                         {"Range", "bytes=" + std::to_string(pos) + "-" + std::to_string(end - 1)});

      enum class Verdict { None, Busy, Html, Ignored, Denied, Other, Accept };
      Verdict v = Verdict::None;
      long status = 0;
      std::optional<std::chrono::seconds> come_back;  // the line's Retry-After
      std::string body;
      std::uint64_t saved = pos;
      const std::uint64_t asked = pos;
      std::optional<std::string> write_error;

      HttpHandlers h;
      h.on_head = [&](const HttpResponseHead& hd) {
        status = hd.status;
        come_back = retry_after(hd.headers);
        // A server over its load that says when to come back is busy too;
        // a web page in its place is still a firewall's.
        if (status == 429 || (status == 503 && come_back && !is_html_response(hd.headers))) v = Verdict::Busy;
        else if (is_html_response(hd.headers)) v = Verdict::Html;
        else if (status == 200) v = Verdict::Ignored;
        else if (status == 401 || status == 403) v = Verdict::Denied;
        // The line's file ends before the chunk: a stale line, whose verdict
        // the single stream gives without wiping anything.
        else if (status == 416) v = Verdict::Ignored;
        else if (status != 206) v = Verdict::Other;
        else if (auto t = content_range_total(hd.headers); t && *t != sh.size) v = Verdict::Ignored;
        // Bytes from another offset than asked would land at the wrong place;
        // the single stream checks where each answer starts.
        // A 206 that does not say where its bytes start is no answer to the
        // range either.
        else if (auto first = content_range_start(hd.headers); !first || *first != pos) v = Verdict::Ignored;
        // Another version than the part holds, as the line tags it: the
        // single stream asks again and starts the file over.
        else if (!same_version(sh, part, hd.headers)) v = Verdict::Ignored;
        else v = Verdict::Accept;
        if (v == Verdict::Accept) sh.line_answered.store(true);
        return v == Verdict::Denied || v == Verdict::Accept;
      };
      h.on_data = [&](const char* d, std::size_t n) -> bool {
        if (v == Verdict::Denied) {
          body.append(d, std::min(n, kDeniedBodyCap - std::min(kDeniedBodyCap, body.size())));
          return body.size() < kDeniedBodyCap;
        }
        // More than the range asked for: the chunk is whole, the rest is not ours.
        if (pos >= end || stop()) return false;
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, end - pos));
        if (auto w = write_all(fd.get(), d, k, pos); !w) {
          write_error = w.error();
          return false;
        }
        pos += k;
        sh.downloaded.fetch_add(k);
        if (pos == end || pos - saved >= kSegmentRecordStep) {
          saved = pos;
          record(pos);
        }
        return true;
      };
      h.cancelled = stop;
      auto r = client.stream(req, h);

      if (write_error) {
        // What was written before (a full disk, typically) still counts.
        if (pos > saved) record(pos);
        fail(DownloadError::fatal("写入失败：" + *write_error + "（硬盘空间够吗？）"));
        lower();
        return;
      }
      // An error status, even one asked again, ends in a verdict on the line
      // unless a retry brings bytes: the others keep waiting for that, and
      // for a busy line to let the lead in.
      const bool line_verdict = v == Verdict::Html || v == Verdict::Ignored || v == Verdict::Denied ||
                                v == Verdict::Other || v == Verdict::Busy;
      if (!line_verdict) sh.line_answered.store(true);
      switch (v) {
        case Verdict::None: {
          if (stop()) continue;
          if (++attempts > 3) {
            fail(r ? DownloadError::line_failed("网络中断") : request_failure(r.error()));
            lower();
            return;
          }
          wait_unless(tm.retry_wait, stop);
          continue;
        }
        case Verdict::Busy: {
          // Leave the chunk to the others while some still run; the check and
          // the lowering are one step, so the last worker always stays. The
          // lead stays while the others wait for the line to let it in.
          if (!lead || sh.line_answered.load()) {
            unsigned a = sh.active_workers.load();
            while (a > 1 && !sh.active_workers.compare_exchange_weak(a, a - 1)) {
            }
            if (a > 1) {
              lowered = true;
              release();
              return;
            }
          }
          // A line that wants to be left alone longer than anyone would wait
          // gives way to the next line at once.
          const auto wait = come_back ? std::chrono::milliseconds(*come_back) : tm.busy_wait;
          if (++attempts >= 21 || (come_back && sh.asked_waited(Clock::now()) + wait > tm.asked_wait_limit)) {
            fail(status_error(status));
            lower();
            return;
          }
          wait_for_busy_line(sh, wait, come_back.has_value());
          continue;
        }
        case Verdict::Html:
          fail(DownloadError::line_failed("线路被服务器防火墙拦截（返回了安全检查网页）"));
          lower();
          return;
        case Verdict::Ignored:
          record_first_error(sh, SegmentedFailure::ignored());
          lower();
          return;
        case Verdict::Denied:
          if (!r && r.error().kind != HttpErrorKind::Stopped) body.clear();
          fail(DownloadError::denied(denied_message(file.url, utf8_lossy(body))));
          lower();
          return;
        case Verdict::Other: {
          // A server that refuses the request says so once: the line moves
          // on at the first such answer. A busy or slow one may answer the
          // next try; after a few the next line is tried.
          if (line_refuses(status) || ++attempts > 3) {
            fail(status_error(status));
            lower();
            return;
          }
          wait_unless(tm.retry_wait, stop);
          continue;
        }
        case Verdict::Accept:
          break;
      }
      if (pos >= end) {
        release();
        chunk_done = true;
        continue;
      }
      // The body stopped short: keep what arrived, then ask for the rest.
      if (pos > saved) record(pos);
      if (stop()) {
        release();
        lower();
        return;
      }
      // A server that closes every answer after a while still delivers:
      // only breaks without real progress use up the retries.
      if (pos - asked >= kRetryProgress) attempts = 0;
      if (++attempts > 3) {
        fail(DownloadError::line_failed("网络中断"));
        lower();
        return;
      }
    }
  }
  lower();
}

SegmentedResult download_segmented(const HttpClient& client, const DownloadFile& file,
                                   const fs::path& part, const DownloadRoute& route,
                                   const CancelFlag& cancel, const SegmentProgress& progress,
                                   const DownloadTiming& tm, PartDigest* digest, const FinishCheck& check) {
  auto failure = [](DownloadError e) { return std::unexpected(SegmentedFailure::of(std::move(e))); };

  // The size in use: the version the partial file belongs to.
  auto part_len = file_length(part);
  PartMeta meta;
  if (auto m = load_part_meta(part); m && m->size != 0 && part_len) {
    // A part of another version than the listing names can never become
    // the file: the single stream asks the line which version it serves,
    // and the part goes only if that is the listed one.
    if (m->size != file.size) return std::unexpected(SegmentedFailure::ignored());
    meta = *m;
  } else {
    meta = PartMeta{file.size, 0, {}, {}};
    save_part_meta(part, meta);
  }
  const std::uint64_t size = meta.size;

  std::optional<SegState> plan;
  if (auto st = load_seg_state(part); st && st->size == size && seg_plan_consistent(*st, size)) {
    // A plan that vouches for bytes past the end of the file has lost them.
    bool within = true;
    for (std::size_t i = 0; i < st->done.size() && within; ++i)
      within = st->done[i] == 0 || seg_chunk_start(*st, i) + st->done[i] <= part_len.value_or(0);
    if (within) plan = std::move(st);
  }
  // Several connections may have left holes anywhere in a partial file they
  // wrote; without its plan nothing in it can be trusted.
  bool untrusted = !plan && meta.segmented && part_len;
  // Without a listed digest a line without a tag of its own on record
  // continues the part only where a sample of the bytes held is what it has
  // in their place; another version starts the file over.
  const std::string src = url_fingerprint(file.url);
  if (!untrusted && file.sha256.empty() && part_len && part_names_lines(meta) && part_mark(meta, src).empty()) {
    std::uint64_t held = std::min(plan ? seg_contiguous_end(*plan) : *part_len, std::min(*part_len, size));
    if (held > 0 || plan) {
      auto smp = sample_held_bytes(client, file.url, route, tm, part, held, size, cancel, plan ? &*plan : nullptr);
      if (smp.error) return failure(*smp.error);
      if (smp.range_ignored) return std::unexpected(SegmentedFailure::ignored());
      if (smp.verdict == HeldSample::Verdict::Differs) {
        plan.reset();
        untrusted = true;
      } else if (smp.verdict == HeldSample::Verdict::Same && add_part_mark(meta, src, smp.tag)) {
        save_part_meta(part, meta);
      }
    }
  }
  if (untrusted) {
    // None of its bytes stays, so no line's tag speaks for them.
    meta.etag.clear();
    meta.etag_src.clear();
    meta.marks.clear();
  }
  if (!plan) plan = fresh_seg_plan(size, untrusted ? 0 : std::min(part_len.value_or(0), size));
  if (!part_len) plan = fresh_seg_plan(size, 0);

  Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return failure(DownloadError::fatal("写入文件失败：" + errno_text(errno)));
  if (untrusted && ::ftruncate(fd.get(), 0) != 0)
    return failure(DownloadError::fatal("写入文件失败：" + errno_text(errno)));
  // Only the bytes the plan holds from the start are the digest's.
  if (digest && digest->covered() > seg_contiguous_end(*plan)) digest->reset();

  // Room for the plan once the data has filled the disk. Without it, a full
  // disk would keep the plan at its start and every byte of this run would
  // be fetched again.
  const fs::path reserve = plan_reserve_path(part);
  {
    Fd r(::open(reserve.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (r.get() >= 0) (void)::posix_fallocate(r.get(), 0, kPlanReserve);
  }
  struct DropReserve {
    const fs::path& p;
    ~DropReserve() { remove_quietly(p); }
  } drop_reserve{reserve};

  // The plan is saved before the mark, and the mark before any ranged write:
  // whatever moment a crash picks, a marked part has a plan or is empty of
  // ranged writes.
  save_seg_state(part, *plan);
  if (!meta.segmented) {
    meta.segmented = true;
    save_part_meta(part, meta);
  }

  const unsigned workers = std::clamp(route.connections, 1u, kMaxSegmentWorkers);
  SegShared sh;
  sh.plan = *plan;
  sh.claimed.assign(sh.plan.done.size(), 0);
  sh.active_workers = workers;
  sh.cancel = cancel;
  sh.size = size;
  sh.meta = meta;
  sh.src = src;

  // Bytes counted in a saved plan are on disk first: the copy is taken, the
  // data it counts is flushed, then the copy is written.
  auto save_plan = [&] {
    SegState copy;
    {
      std::lock_guard lk(sh.state_mu);
      copy = sh.plan;
    }
    if (::fdatasync(fd.get()) != 0) return;
    if (!save_seg_state(part, copy) && file_length(reserve)) {
      remove_quietly(reserve);
      save_seg_state(part, copy);
    }
  };

  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (unsigned k = 0; k < workers; ++k) {
    try {
      threads.emplace_back([&] { segment_worker(sh, client, file, route, part, tm); });
    } catch (const std::system_error& e) {
      sh.active_workers.fetch_sub(workers - k);
      record_first_error(sh, SegmentedFailure::of(DownloadError::fatal(e.what())));
      break;
    }
  }

  ProgressContext running = progress.ctx;
  running.route = progress.ctx.route + " · " + std::to_string(workers) + " 线程";
  auto publish = [&](DownloadProgress p) {
    if (progress.sink && *progress.sink) (*progress.sink)(std::move(p));
  };
  const auto started = Clock::now();
  auto speed_mark = started, save_mark = started;
  std::uint64_t last = 0;
  double speed = 0;
  for (;;) {
    std::this_thread::sleep_for(tm.progress_interval);
    auto now = Clock::now();
    std::uint64_t d = sh.downloaded.load();
    if (now - speed_mark >= tm.speed_window) {
      speed = static_cast<double>(d - last) / seconds(now - speed_mark);
      last = d;
      speed_mark = now;
    }
    std::uint64_t seg_done, joined;
    {
      std::lock_guard lk(sh.state_mu);
      seg_done = seg_done_bytes(sh.plan);
      joined = std::min(seg_contiguous_end(sh.plan), size);
    }
    if (digest) {
      // The digest follows the bytes that are in place without a gap, a
      // short while each round, so the check at the end has little left.
      auto until = Clock::now() + tm.progress_interval / 2;
      if (!digest->read_to(joined, [&] { return Clock::now() >= until || sh.should_stop(); })) digest->reset();
    }
    publish(make_progress(running, "downloading", progress.done_before + seg_done, progress.total,
                          speed, progress.file_index, ""));
    if (now - save_mark >= tm.plan_save_interval) {
      save_mark = now;
      save_plan();
    }
    // Waits a busy line asked for are not its slowness.
    const auto running_for = now - started - sh.asked_waited(now);
    double secs = seconds(running_for);
    if (route.min_speed && running_for > tm.slow_grace &&
        static_cast<double>(d) / secs < *route.min_speed)
      record_first_error(sh, SegmentedFailure::of(DownloadError::line_failed("下载速度过慢")));
    // With no worker left nothing more can arrive.
    if (sh.failed || (cancel && cancel->load()) || seg_done >= size || sh.active_workers.load() == 0)
      break;
  }
  for (auto& t : threads) t.join();
  meta = sh.meta;

  save_plan();
  fd.reset();
  std::uint64_t seg_done = seg_done_bytes(sh.plan);
  if (cancel && cancel->load()) {
    ProgressContext plain = progress.ctx;
    publish(make_progress(plain, "cancelled", progress.done_before + seg_done, progress.total, 0,
                          progress.file_index, "已暂停，下次点下载会接着下"));
    return failure(DownloadError::cancelled());
  }
  {
    std::lock_guard lk(sh.error_mu);
    if (sh.first_error) {
      auto e = std::move(*sh.first_error);
      sh.first_error.reset();
      return std::unexpected(std::move(e));
    }
  }
  if (seg_done < size) return failure(DownloadError::line_failed("文件还没下完，将继续下载"));
  std::uint64_t len = file_length(part).value_or(0);
  if (len < size)
    return failure(DownloadError::line_failed("文件不完整（" + std::to_string(len) + "/" +
                                              std::to_string(size) + "），将继续下载"));
  if (len > size) {
    remove_quietly(part);
    return failure(DownloadError::line_failed("文件大小不对（" + std::to_string(len) + "/" +
                                              std::to_string(size) + "），将重新下载"));
  }
  // Whole and without holes now: the part no longer needs its plan.
  meta.segmented = false;
  save_part_meta(part, meta);
  remove_quietly(seg_state_path(part));
  if (check) {
    if (auto e = check()) return failure(std::move(*e));
  }
  if (auto reason = check_finished_file(part, file.path))
    return failure(DownloadError::line_failed(*reason));
  if (auto r = rename_file(part, file.path); !r)
    return failure(DownloadError::fatal("保存文件失败：" + r.error()));
  remove_quietly(part_meta_path(part));
  return {};
}

}  // namespace sx
