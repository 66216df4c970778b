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

namespace {

// The chunk a worker claimed: [start, end), its bytes before `pos` on disk.
struct Chunk {
  std::size_t i = 0;
  std::uint64_t start = 0, end = 0, pos = 0;
};

// What a worker makes of an answer's head.
enum class Verdict { None, Busy, Html, Ignored, Denied, Other, Accept };

// An error status, even one asked again, ends in a verdict on the line
// unless a retry brings bytes: the others keep waiting for that, and for a
// busy line to let the lead in.
bool is_line_verdict(Verdict v) {
  return v == Verdict::Html || v == Verdict::Ignored || v == Verdict::Denied || v == Verdict::Other ||
         v == Verdict::Busy;
}

// One request for the rest of a chunk, as it ended.
struct ChunkAnswer {
  Verdict v = Verdict::None;
  long status = 0;
  std::optional<std::chrono::seconds> come_back;  // the line's Retry-After
  std::string body;                               // what a refusal says
  std::optional<std::string> write_error;
  std::optional<HttpError> error;  // the request failed (or was stopped)
  std::uint64_t asked = 0;         // where the request asked the bytes to start
  std::uint64_t saved = 0;         // how far the plan counts the chunk
};

// One worker of the transfer; it counts as active until it ends, or until it
// leaves a busy line to the others.
class SegmentWorker {
 public:
  SegmentWorker(SegShared& sh, const HttpClient& client, const DownloadFile& file, const DownloadRoute& route,
                const fs::path& part, const DownloadTiming& tm)
      : sh_(sh), client_(client), file_(file), route_(route), part_(part), tm_(tm) {}

  void run() {
    Fd fd(::open(part_.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      fail(DownloadError::fatal("写入文件失败：" + errno_text(errno)));
    } else {
      fd_ = fd.get();
      wait_for_lead();
      while (auto c = claim())
        if (!fetch_chunk(*c)) break;
    }
    lower();
  }

 private:
  bool stop() const { return sh_.should_stop(); }
  void fail(DownloadError e) { record_first_error(sh_, SegmentedFailure::of(std::move(e))); }
  void lower() {
    if (!lowered_) sh_.active_workers.fetch_sub(1);
    lowered_ = true;
  }

  // A line without the file, or one that refuses it, then costs one request
  // instead of one per connection; a busy one is asked by the lead alone,
  // as often as it allows, and the others wait for as long as that takes.
  void wait_for_lead() {
    lead_ = !sh_.lead_taken.exchange(true);
    if (lead_) return;
    HttpRequest first = route_request(file_.url, route_, tm_);
    const auto limit = first.head_timeout + tm_.connect_timeout;
    auto until = Clock::now() + limit;
    while (!sh_.line_answered.load() && !stop()) {
      until = std::max(until, sh_.busy_end() + limit);
      auto now = Clock::now();
      if (now >= until) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
  }

  // The first chunk that is neither finished nor owned, now this worker's.
  std::optional<Chunk> claim() {
    std::lock_guard st(sh_.state_mu);
    std::lock_guard cl(sh_.claimed_mu);
    for (std::size_t i = 0; i < sh_.plan.done.size(); ++i) {
      Chunk c{i, seg_chunk_start(sh_.plan, i), seg_chunk_end(sh_.plan, i), 0};
      if (sh_.claimed[i] || sat_add(c.start, sh_.plan.done[i]) >= c.end) continue;
      sh_.claimed[i] = 1;
      c.pos = c.start + sh_.plan.done[i];
      return c;
    }
    return std::nullopt;
  }
  void release(const Chunk& c) {
    std::lock_guard cl(sh_.claimed_mu);
    sh_.claimed[c.i] = 0;
  }
  // The plan counts the chunk up to where its bytes reached.
  void record(const Chunk& c) {
    std::lock_guard st(sh_.state_mu);
    sh_.plan.done[c.i] = c.pos - c.start;
  }

  // Asks for the rest of the chunk until it is whole; false when the worker
  // ends instead (the transfer stops or fails, or the line is busy and the
  // others carry on).
  bool fetch_chunk(Chunk& c) {
    unsigned attempts = 0;
    for (;;) {
      if (stop()) {
        release(c);
        return false;
      }
      ChunkAnswer a = ask(c);
      if (a.write_error) {
        // What was written before (a full disk, typically) still counts.
        if (c.pos > a.saved) record(c);
        fail(DownloadError::fatal_part_kept(transfer::write_failure_text(*a.write_error)));
        return false;
      }
      if (!is_line_verdict(a.v)) sh_.line_answered.store(true);
      if (a.v != Verdict::Accept) {
        if (after_no_bytes(c, a, attempts)) continue;
        return false;
      }
      if (c.pos >= c.end) {
        release(c);
        return true;
      }
      // The body stopped short: keep what arrived, then ask for the rest.
      if (c.pos > a.saved) record(c);
      if (stop()) {
        release(c);
        return false;
      }
      // A server that closes every answer after a while still delivers:
      // only breaks without real progress use up the retries.
      if (c.pos - a.asked >= kRetryProgress) attempts = 0;
      if (++attempts > 3) {
        fail(DownloadError::line_failed("网络中断"));
        return false;
      }
    }
  }

  // One request for the rest of the chunk; its bytes are written as they
  // arrive.
  ChunkAnswer ask(Chunk& c) {
    HttpRequest req = route_request(file_.url, route_, tm_);
    req.headers.insert(req.headers.begin(),
                       {"Range", "bytes=" + std::to_string(c.pos) + "-" + std::to_string(c.end - 1)});
    ChunkAnswer a;
    a.asked = a.saved = c.pos;
    HttpHandlers h;
    h.on_head = [&](const HttpResponseHead& hd) {
      a.status = hd.status;
      a.come_back = retry_after(hd.headers);
      a.v = verdict_of(hd, c.pos, a.come_back.has_value());
      if (a.v == Verdict::Accept) sh_.line_answered.store(true);
      return a.v == Verdict::Denied || a.v == Verdict::Accept;
    };
    h.on_data = [&](const char* d, std::size_t n) { return take(c, a, d, n); };
    h.cancelled = [&] { return stop(); };
    if (auto r = client_.stream(req, h); !r) a.error = r.error();
    return a;
  }

  Verdict verdict_of(const HttpResponseHead& hd, std::uint64_t pos, bool come_back) {
    const long status = hd.status;
    // A server over its load that says when to come back is busy too; a web
    // page in its place is still a firewall's.
    if (status == 429 || (status == 503 && come_back && !is_html_response(hd.headers))) return Verdict::Busy;
    if (is_html_response(hd.headers)) return Verdict::Html;
    if (status == 200) return Verdict::Ignored;
    if (status == 401 || status == 403) return Verdict::Denied;
    // The line's file ends before the chunk: a stale line, whose verdict the
    // single stream gives without wiping anything.
    if (status == 416) return Verdict::Ignored;
    if (status != 206) return Verdict::Other;
    if (auto t = content_range_total(hd.headers); t && *t != sh_.size) return Verdict::Ignored;
    // Bytes from another offset than asked would land at the wrong place;
    // the single stream checks where each answer starts. A 206 that does not
    // say where its bytes start is no answer to the range either.
    if (auto first = content_range_start(hd.headers); !first || *first != pos) return Verdict::Ignored;
    // Another version than the part holds, as the line tags it: the single
    // stream asks again and starts the file over.
    if (!same_version(sh_, part_, hd.headers)) return Verdict::Ignored;
    return Verdict::Accept;
  }

  // The answer's bytes (or the reason of a refusal); false ends the answer.
  bool take(Chunk& c, ChunkAnswer& a, const char* d, std::size_t n) {
    if (a.v == Verdict::Denied) {
      a.body.append(d, std::min(n, kDeniedBodyCap - std::min(kDeniedBodyCap, a.body.size())));
      return a.body.size() < kDeniedBodyCap;
    }
    // More than the range asked for: the chunk is whole, the rest is not ours.
    if (c.pos >= c.end || stop()) return false;
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, c.end - c.pos));
    if (auto w = write_all(fd_, d, k, c.pos); !w) {
      a.write_error = w.error();
      return false;
    }
    c.pos += k;
    sh_.downloaded.fetch_add(k);
    if (c.pos == c.end || c.pos - a.saved >= kSegmentRecordStep) {
      a.saved = c.pos;
      record(c);
    }
    return true;
  }

  // An answer that brought none of the chunk's bytes: true to ask again,
  // false when the worker ends.
  bool after_no_bytes(const Chunk& c, ChunkAnswer& a, unsigned& attempts) {
    switch (a.v) {
      case Verdict::None:
        if (stop()) return true;
        if (++attempts > 3) {
          fail(a.error ? request_failure(*a.error) : DownloadError::line_failed("网络中断"));
          return false;
        }
        wait_unless(tm_.retry_wait, [&] { return stop(); });
        return true;
      case Verdict::Busy:
        return busy_line(c, a, attempts);
      case Verdict::Html:
        fail(DownloadError::line_failed("线路被服务器防火墙拦截（返回了安全检查网页）"));
        return false;
      case Verdict::Ignored:
        record_first_error(sh_, SegmentedFailure::ignored());
        return false;
      case Verdict::Denied:
        if (a.error && a.error->kind != HttpErrorKind::Stopped) a.body.clear();
        fail(DownloadError::denied(denied_message(file_.url, utf8_lossy(a.body))));
        return false;
      case Verdict::Other:
        // A server that refuses the request says so once: the line moves on
        // at the first such answer. A busy or slow one may answer the next
        // try; after a few the next line is tried.
        if (line_refuses(a.status) || ++attempts > 3) {
          fail(status_error(a.status));
          return false;
        }
        wait_unless(tm_.retry_wait, [&] { return stop(); });
        return true;
      case Verdict::Accept:
        break;
    }
    return true;
  }

  // A busy line: true to ask it again after the wait it asked for (or a
  // short one).
  bool busy_line(const Chunk& c, const ChunkAnswer& a, unsigned& attempts) {
    // Leave the chunk to the others while some still run; the check and the
    // lowering are one step, so the last worker always stays. The lead stays
    // while the others wait for the line to let it in.
    if (!lead_ || sh_.line_answered.load()) {
      unsigned n = sh_.active_workers.load();
      while (n > 1 && !sh_.active_workers.compare_exchange_weak(n, n - 1)) {
      }
      if (n > 1) {
        lowered_ = true;
        release(c);
        return false;
      }
    }
    // A line that wants to be left alone longer than anyone would wait gives
    // way to the next line at once.
    const auto wait = a.come_back ? std::chrono::milliseconds(*a.come_back) : tm_.busy_wait;
    if (++attempts >= 21 || (a.come_back && sh_.asked_waited(Clock::now()) + wait > tm_.asked_wait_limit)) {
      fail(status_error(a.status));
      return false;
    }
    wait_for_busy_line(sh_, wait, a.come_back.has_value());
    return true;
  }

  SegShared& sh_;
  const HttpClient& client_;
  const DownloadFile& file_;
  const DownloadRoute& route_;
  const fs::path& part_;
  const DownloadTiming& tm_;
  int fd_ = -1;
  bool lead_ = false, lowered_ = false;
};

}  // namespace

void segment_worker(SegShared& sh, const HttpClient& client, const DownloadFile& file,
                    const DownloadRoute& route, const fs::path& part, const DownloadTiming& tm) {
  SegmentWorker(sh, client, file, route, part, tm).run();
}

namespace {

std::unexpected<SegmentedFailure> failure(DownloadError e) {
  return std::unexpected(SegmentedFailure::of(std::move(e)));
}

// One file over several connections: what its part holds, the workers and
// the watch over them, and the part's end as the file.
class SegmentedRun {
 public:
  SegmentedRun(const HttpClient& client, const DownloadFile& file, const fs::path& part, const DownloadRoute& route,
               const CancelFlag& cancel, const SegmentProgress& progress, const DownloadTiming& tm,
               PartDigest* digest)
      : client_(client), file_(file), part_(part), route_(route), cancel_(cancel), progress_(progress), tm_(tm),
        digest_(digest), reserve_(plan_reserve_path(part)) {}

  SegmentedResult run(const FinishCheck& check) {
    if (auto r = take_part(); !r) return r;
    Fd fd(::open(part_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) return failure(DownloadError::fatal("写入文件失败：" + errno_text(errno)));
    if (untrusted_ && ::ftruncate(fd.get(), 0) != 0)
      return failure(DownloadError::fatal("写入文件失败：" + errno_text(errno)));
    fd_ = fd.get();
    // Only the bytes the plan holds from the start are the digest's.
    if (digest_ && digest_->covered() > seg_contiguous_end(plan_)) digest_->reset();

    // Room for the plan once the data has filled the disk. Without it, a full
    // disk would keep the plan at its start and every byte of this run would
    // be fetched again.
    {
      Fd r(::open(reserve_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      if (r.get() >= 0) (void)::posix_fallocate(r.get(), 0, kPlanReserve);
    }
    struct DropReserve {
      const fs::path& p;
      ~DropReserve() { remove_quietly(p); }
    } drop_reserve{reserve_};

    // The plan is saved before the mark, and the mark before any ranged
    // write: whatever moment a crash picks, a marked part has a plan or is
    // empty of ranged writes.
    save_seg_state(part_, plan_);
    if (!meta_.segmented) {
      meta_.segmented = true;
      save_part_meta(part_, meta_);
    }

    run_workers();
    meta_ = sh_.meta;
    save_plan();
    fd.reset();
    return finish(check);
  }

 private:
  // What the part holds for this transfer: the size in use (the version the
  // part belongs to), and the plan to go on from, or none of its bytes.
  SegmentedResult take_part() {
    auto part_len = file_length(part_);
    if (auto m = load_part_meta(part_); m && m->size != 0 && part_len) {
      // A part of another version than the listing names can never become
      // the file: the single stream asks the line which version it serves,
      // and the part goes only if that is the listed one.
      if (m->size != file_.size) return std::unexpected(SegmentedFailure::ignored());
      meta_ = *m;
    } else {
      meta_ = PartMeta{file_.size, 0, {}, {}};
      save_part_meta(part_, meta_);
    }
    size_ = meta_.size;

    std::optional<SegState> plan;
    if (auto st = load_seg_state(part_); st && st->size == size_ && seg_plan_consistent(*st, size_)) {
      // A plan that vouches for bytes past the end of the file has lost them.
      bool within = true;
      for (std::size_t i = 0; i < st->done.size() && within; ++i)
        within = st->done[i] == 0 || seg_chunk_start(*st, i) + st->done[i] <= part_len.value_or(0);
      if (within) plan = std::move(st);
    }
    // Several connections may have left holes anywhere in a partial file
    // they wrote; without its plan nothing in it can be trusted.
    untrusted_ = !plan && meta_.segmented && part_len;
    // Without a listed digest a line without a tag of its own on record
    // continues the part only where a sample of the bytes held is what it
    // has in their place; another version starts the file over.
    src_ = url_fingerprint(file_.url);
    if (!untrusted_ && file_.sha256.empty() && part_len && part_names_lines(meta_) &&
        part_mark(meta_, src_).empty()) {
      std::uint64_t held = std::min(plan ? seg_contiguous_end(*plan) : *part_len, std::min(*part_len, size_));
      if (held > 0 || plan) {
        auto smp = sample_held_bytes(client_, file_.url, route_, tm_, part_, held, size_, cancel_,
                                     plan ? &*plan : nullptr);
        if (smp.error) return failure(*smp.error);
        if (smp.range_ignored) return std::unexpected(SegmentedFailure::ignored());
        if (smp.verdict == HeldSample::Verdict::Differs) {
          plan.reset();
          untrusted_ = true;
        } else if (smp.verdict == HeldSample::Verdict::Same && add_part_mark(meta_, src_, smp.tag)) {
          save_part_meta(part_, meta_);
        }
      }
    }
    if (untrusted_) {
      // None of its bytes stays, so no line's tag speaks for them.
      meta_.etag.clear();
      meta_.etag_src.clear();
      meta_.marks.clear();
    }
    if (!plan) plan = fresh_seg_plan(size_, untrusted_ ? 0 : std::min(part_len.value_or(0), size_));
    if (!part_len) plan = fresh_seg_plan(size_, 0);
    plan_ = std::move(*plan);
    return {};
  }

  // Runs the workers over the plan until the part is whole, one fails, the
  // transfer is paused or no worker is left; all of them have ended on
  // return.
  void run_workers() {
    const unsigned workers = std::clamp(route_.connections, 1u, kMaxSegmentWorkers);
    sh_.plan = plan_;
    sh_.claimed.assign(sh_.plan.done.size(), 0);
    sh_.active_workers = workers;
    sh_.cancel = cancel_;
    sh_.size = size_;
    sh_.meta = meta_;
    sh_.src = src_;
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (unsigned k = 0; k < workers; ++k) {
      try {
        threads.emplace_back([&] { segment_worker(sh_, client_, file_, route_, part_, tm_); });
      } catch (const std::system_error& e) {
        sh_.active_workers.fetch_sub(workers - k);
        record_first_error(sh_, SegmentedFailure::of(DownloadError::fatal(e.what())));
        break;
      }
    }
    watch(workers);
    for (auto& t : threads) t.join();
  }

  // While the workers run: the progress the user sees, the plan saved now
  // and then, the digest following the bytes in place, and the end of a
  // line too slow.
  void watch(unsigned workers) {
    ProgressContext running = progress_.ctx;
    running.route = progress_.ctx.route + " · " + std::to_string(workers) + " 线程";
    const auto started = Clock::now();
    auto speed_mark = started, save_mark = started;
    std::uint64_t last = 0;
    double speed = 0;
    for (;;) {
      std::this_thread::sleep_for(tm_.progress_interval);
      auto now = Clock::now();
      std::uint64_t d = sh_.downloaded.load();
      if (now - speed_mark >= tm_.speed_window) {
        speed = static_cast<double>(d - last) / seconds(now - speed_mark);
        last = d;
        speed_mark = now;
      }
      std::uint64_t seg_done, joined;
      {
        std::lock_guard lk(sh_.state_mu);
        seg_done = seg_done_bytes(sh_.plan);
        joined = std::min(seg_contiguous_end(sh_.plan), size_);
      }
      if (digest_) {
        // The digest follows the bytes that are in place without a gap, a
        // short while each round, so the check at the end has little left.
        auto until = Clock::now() + tm_.progress_interval / 2;
        if (!digest_->read_to(joined, [&] { return Clock::now() >= until || sh_.should_stop(); }))
          digest_->reset();
      }
      publish(make_progress(running, "downloading", progress_.done_before + seg_done, progress_.total, speed,
                            progress_.file_index, ""));
      if (now - save_mark >= tm_.plan_save_interval) {
        save_mark = now;
        save_plan();
      }
      // Waits a busy line asked for are not its slowness.
      const auto running_for = now - started - sh_.asked_waited(now);
      double secs = seconds(running_for);
      if (route_.min_speed && running_for > tm_.slow_grace && static_cast<double>(d) / secs < *route_.min_speed)
        record_first_error(sh_, SegmentedFailure::of(DownloadError::line_failed("下载速度过慢")));
      // With no worker left nothing more can arrive.
      if (sh_.failed || (cancel_ && cancel_->load()) || seg_done >= size_ || sh_.active_workers.load() == 0)
        break;
    }
  }

  // Bytes counted in a saved plan are on disk first: the copy is taken, the
  // data it counts is flushed, then the copy is written.
  void save_plan() {
    SegState copy;
    {
      std::lock_guard lk(sh_.state_mu);
      copy = sh_.plan;
    }
    if (::fdatasync(fd_) != 0) return;
    if (!save_seg_state(part_, copy) && file_length(reserve_)) {
      remove_quietly(reserve_);
      save_seg_state(part_, copy);
    }
  }

  void publish(DownloadProgress p) {
    if (progress_.sink && *progress_.sink) (*progress_.sink)(std::move(p));
  }

  // The workers have ended: the part becomes the file only when the plan
  // holds all of it, it is as long as the file, and it passes the checks.
  SegmentedResult finish(const FinishCheck& check) {
    std::uint64_t seg_done = seg_done_bytes(sh_.plan);
    if (cancel_ && cancel_->load()) {
      ProgressContext plain = progress_.ctx;
      publish(make_progress(plain, "cancelled", progress_.done_before + seg_done, progress_.total, 0,
                            progress_.file_index, "已暂停，下次点下载会接着下"));
      return failure(DownloadError::cancelled());
    }
    {
      std::lock_guard lk(sh_.error_mu);
      if (sh_.first_error) {
        auto e = std::move(*sh_.first_error);
        sh_.first_error.reset();
        return std::unexpected(std::move(e));
      }
    }
    if (seg_done < size_) return failure(DownloadError::line_failed("文件还没下完，将继续下载"));
    std::uint64_t len = file_length(part_).value_or(0);
    if (len < size_)
      return failure(DownloadError::line_failed("文件不完整（" + std::to_string(len) + "/" +
                                                std::to_string(size_) + "），将继续下载"));
    if (len > size_) {
      remove_quietly(part_);
      return failure(DownloadError::line_failed("文件大小不对（" + std::to_string(len) + "/" +
                                                std::to_string(size_) + "），将重新下载"));
    }
    // Whole and without holes now: the part no longer needs its plan.
    meta_.segmented = false;
    save_part_meta(part_, meta_);
    remove_quietly(seg_state_path(part_));
    if (check) {
      if (auto e = check()) return failure(std::move(*e));
    }
    if (auto reason = check_finished_file(part_, file_.path))
      return failure(DownloadError::line_failed(*reason));
    if (auto r = rename_file(part_, file_.path); !r)
      return failure(DownloadError::fatal("保存文件失败：" + r.error()));
    remove_quietly(part_meta_path(part_));
    return {};
  }

  const HttpClient& client_;
  const DownloadFile& file_;
  const fs::path& part_;
  const DownloadRoute& route_;
  const CancelFlag& cancel_;
  const SegmentProgress& progress_;
  const DownloadTiming& tm_;
  PartDigest* digest_;
  const fs::path reserve_;
  // The part's side file and the version's size, and the plan the workers
  // start from.
  PartMeta meta_;
  std::uint64_t size_ = 0;
  SegState plan_;
  // Nothing the part holds is kept: it is written again from its start.
  bool untrusted_ = false;
  std::string src_;
  int fd_ = -1;
  SegShared sh_;
};

}  // namespace

SegmentedResult download_segmented(const HttpClient& client, const DownloadFile& file,
                                   const fs::path& part, const DownloadRoute& route,
                                   const CancelFlag& cancel, const SegmentProgress& progress,
                                   const DownloadTiming& tm, PartDigest* digest, const FinishCheck& check) {
  SegmentedRun run(client, file, part, route, cancel, progress, tm, digest);
  return run.run(check);
}

}  // namespace sx
