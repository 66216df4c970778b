#include "download/downloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/app.hpp"
#include "download/answer_bytes.hpp"
#include "download/answer_decision.hpp"
#include "download/destination_claim.hpp"
#include "download/part_digest.hpp"
#include "download/part_writer.hpp"
#include "download/segmented.hpp"
#include "download/side_files.hpp"
#include "download/stream_plan.hpp"
#include "download/transfer.hpp"
#include "gguf/diagnose.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {
namespace fs = std::filesystem;
using namespace transfer;

namespace {

// libcurl hands the body over in pieces of at most this size; large pieces
// mean few write calls per second on fast lines.
constexpr long kReceiveBuffer = 1 << 20;

// The room an ordinary account may fill on the disk of `dir`; nothing when
// the system does not say.
std::optional<std::uint64_t> free_bytes(const fs::path& dir) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(v.f_bavail) * static_cast<std::uint64_t>(v.f_frsize);
}

bool is_model_name(const fs::path& p) {
  std::string t = to_lower_ascii(path_text(p));
  return t.ends_with(".gguf") || t.ends_with(".safetensors");
}

// One call of download_files_run.
class Call {
 public:
  Call(const ProgressSink& sink, ProgressContext ctx, const DownloadRoute& route,
       const CancelFlag& cancel, const DownloadTiming& tm, HttpClient client)
      : sink_(sink), ctx_(std::move(ctx)), route_(route), cancel_(cancel), tm_(tm),
        client_(std::move(client)) {
    start_ = win_start_ = last_record_ = Clock::now();
  }

  DownloadResult run(const std::vector<DownloadFile>& files) {
    for (auto& f : files) total_ += f.size;
    for (std::size_t i = 0; i < files.size(); ++i)
      if (auto r = one_file(static_cast<unsigned>(i), files[i]); !r) return r;
    std::uint64_t all = std::max(total_, done_);
    sink_(make_progress(ctx_, "done", all, all, 0, ctx_.file_count, "下载完成"));
    return {};
  }

 private:
  DownloadResult one_file(unsigned i, const DownloadFile& f) {
    if (f.path.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(f.path.parent_path(), ec);
      if (ec) return std::unexpected(DownloadError::fatal("创建目录失败：" + ec.message()));
    }
    if (auto len = file_length(f.path)) {
      bool refetch = false;
      if (is_model_name(f.path)) {
        std::optional<std::string> reason;
        try {
          reason = non_gguf_reason(f.path);
        } catch (...) {
        }
        if (reason) {
          remove_quietly(f.path);
          refetch = true;
        }
      }
      if (!refetch) {
        if (f.size != 0 && *len == f.size) {
          done_ += f.size;
          return {};
        }
        if (f.size == 0) {
          // Without an expected size only the server can tell whether the
          // file on disk is still its current version; a server that cannot
          // tell (offline, an error) leaves the file as it is.
          auto server = probe_total(f);
          if (!server || *server == *len) {
            done_ += *len;
            return {};
          }
        }
      }
    }
    fs::path part = part_path(f.path);
    remove_stale_side_temps(part);
    // What is hashed of the part stays for the next call while the part
    // stays as it is.
    std::optional<PartDigest> dg;
    if (!f.sha256.empty()) dg.emplace(part);
    struct Keep {
      std::optional<PartDigest>& d;
      ~Keep() {
        if (d) d->keep();
      }
    } keep{dg};
    // A finished file that is not the one the listing names is fetched once
    // more from its first byte over this line alone, which leaves no splice
    // of versions or lines to blame; the second time it is not the file.
    const std::uint64_t done_before = done_;
    for (int round = 0;; ++round) {
      wrong_file_ = false;
      done_ = done_before;
      auto r = fetch_file(i, f, part, dg ? &*dg : nullptr);
      if (r || !wrong_file_) return r;
      if (round > 0) return std::unexpected(DownloadError::fatal(kNotTheListedFile));
    }
  }

  DownloadResult fetch_file(unsigned i, const DownloadFile& f, const fs::path& part, PartDigest* dg) {
    const bool several = route_.connections >= 2 && f.size >= kSegmentedMinSize;
    const std::uint64_t done_at = done_;
    // A file the single stream starts over for another version goes back
    // to the line's connections, once: a version that keeps changing is
    // left to the single stream.
    for (bool may_hand_back = several;; may_hand_back = false) {
      done_ = done_at;
      if (several) {
        SegmentProgress sp{&sink_, ctx_, done_, total_, i};
        auto check = [&, i]() { return digest_check(i, f, part, dg); };
        auto r = download_segmented(client_, f, part, route_, cancel_, sp, tm_, dg, check);
        if (r) {
          done_ += f.size;
          return {};
        }
        // A server that ignores ranges, or an answer the connections cannot
        // place, sends the file to the single stream, which tells why.
        if (!r.error().range_ignored) return std::unexpected(r.error().error);
      }
      hand_back_ = may_hand_back;
      handed_back_ = false;
      auto r = single_stream(i, f, part, dg);
      hand_back_ = false;
      if (!handed_back_) return r;
    }
  }

  // The single stream has started the file over and hands it back; what it
  // returns never leaves fetch_file.
  DownloadResult started_over() {
    handed_back_ = true;
    return std::unexpected(DownloadError::line_failed({}));
  }

  // The finished part against the digest its listing gives. What was not
  // hashed on the way in is read now, a step the user sees with its
  // progress; a part that differs is thrown away.
  std::optional<DownloadError> digest_check(unsigned i, const DownloadFile& f, const fs::path& part,
                                            PartDigest* dg) {
    if (f.sha256.empty() || !dg) return std::nullopt;
    const std::uint64_t len = file_length(part).value_or(0);
    if (dg->covered() > len) dg->reset();
    if (auto e = hash_held(i, *dg, len, len)) return e;
    if (dg->hex() == f.sha256) return std::nullopt;
    remove_quietly(part);
    remove_quietly(part_meta_path(part));
    remove_quietly(seg_state_path(part));
    dg->reset();
    wrong_file_ = true;
    return DownloadError::line_failed(kNotTheListedFile);
  }

  // Hashes the part up to `end`, publishing "校验文件…" records of the
  // bytes covered against `shown`. A pause ends it (the part and what is
  // hashed stay for the next call).
  std::optional<DownloadError> hash_held(unsigned i, PartDigest& dg, std::uint64_t end, std::uint64_t shown) {
    auto show = [&](std::uint64_t at) {
      sink_(make_progress(ctx_, "downloading", at, shown, 0, i, kCheckingText));
    };
    // Said even when the stream hashed it all on the way: the step is part
    // of every such file.
    if (dg.covered() >= end) {
      show(end);
      return std::nullopt;
    }
    auto last = Clock::now();
    show(dg.covered());
    auto r = dg.read_to(end, [&] { return cancel_ && cancel_->load(); }, [&](std::uint64_t at) {
      auto now = Clock::now();
      if (now - last < tm_.progress_interval) return;
      last = now;
      show(at);
    });
    if (!r) {
      dg.reset();
      return DownloadError::fatal("校验文件失败：" + r.error());
    }
    if (dg.covered() < end) {
      publish_cancelled(i);
      return DownloadError::cancelled();
    }
    show(end);
    return std::nullopt;
  }

  HttpRequest request_for(const DownloadFile& f) const { return route_request(f.url, route_, tm_); }

  // The server's size of the file, asked with a one-byte range; nothing
  // when it cannot be learnt (no connection, a refusal, an error status).
  std::optional<std::uint64_t> probe_total(const DownloadFile& f) {
    HttpRequest req = request_for(f);
    req.headers.emplace_back("Range", "bytes=0-0");
    std::optional<HttpResponseHead> head;
    HttpHandlers h;
    h.on_head = [&](const HttpResponseHead& hd) {
      head = hd;
      return false;
    };
    h.cancelled = [&] { return cancel_ && cancel_->load(); };
    (void)client_.stream(req, h);
    if (!head) return std::nullopt;
    if (head->status == 206 || head->status == 416) return content_range_total(head->headers);
    if (status_failure(*head, f.url, {})) return std::nullopt;
    return head->content_length;
  }

  void publish_cancelled(unsigned i) {
    sink_(make_progress(ctx_, "cancelled", done_, total_, 0, i, "已暂停，下次点下载会接着下"));
  }

  // Renames a part found complete and checks it first.
  DownloadResult finish_part(unsigned i, const DownloadFile& f, const fs::path& part, PartDigest* dg) {
    if (auto e = digest_check(i, f, part, dg)) return std::unexpected(*e);
    if (auto reason = check_finished_file(part, f.path))
      return std::unexpected(DownloadError::line_failed(*reason));
    if (auto r = rename_file(part, f.path); !r)
      return std::unexpected(DownloadError::fatal("保存文件失败：" + r.error()));
    remove_quietly(part_meta_path(part));
    return {};
  }

  static std::string pair_text(std::uint64_t a, std::uint64_t b) {
    return "（" + std::to_string(a) + "/" + std::to_string(b) + "）";
  }

  // One file in the single stream: what its part holds and marks, and what
  // this call has learnt of it. Each step binds the fields by name, so the
  // steps read as the one function they were.
  struct StreamFile {
    unsigned i;
    const DownloadFile& f;
    const fs::path& part;
    PartDigest* dg;
    // A plan that holds ranges past its first gap: the stream fills the gaps
    // one after another and keeps those ranges, rather than cutting the part
    // at the first gap and fetching all of the rest again.
    std::optional<SegState> gap_plan;
    // A plan of several connections is taken over only once an answer is
    // accepted; until then the part is worth `kept` bytes.
    bool seg_pending = false;
    std::uint64_t offset = 0;
    // What the part holds for this download before any answer, and the size
    // its side file recorded.
    std::uint64_t kept = 0, side_size = 0;
    PartMeta meta;
    std::uint64_t recorded = 0;
    std::uint64_t done_base = 0;
    // With an expected size nothing of another length is ever the file.
    std::uint64_t known = 0;
    bool restarted = false;
    unsigned moved = 0;  // times the part was not as long as the request assumed
    std::string src;
    // Lines are told apart by their server: one line answering again, or two
    // lines of one server, are one voice against the part.
    std::string server;
    bool need_sample = false;
  };

  enum class AnswerMode { None, Stream, Collect, RangeEnd, Restart, Moved };

  // One answer to the single stream's request.
  struct StreamAnswer {
    StreamAnswer(const fs::path& part, PartDigest* dg) : bytes(part, dg) {}
    AnswerMode mode = AnswerMode::None;
    std::optional<DownloadError> outcome;
    HttpResponseHead head;
    bool ranged = false;  // a 206 that says where its bytes start
    std::string body;
    AnswerBytes bytes;
    // A whole-file answer replaces the part only once its first byte is
    // here: an answer that breaks off before keeps the old bytes.
    std::optional<PartMeta> replace_meta;
    bool replace_pending = false;
    // A whole-file answer to the ranged request: the bytes the part holds
    // already are read past rather than written.
    bool whole = false;
    // An answer that differs from the held bytes goes to a stage that takes
    // the part's place, with this as its metadata, once the answer is taken
    // whole.
    std::optional<PartMeta> stage_meta;
    // The part goes back to this length when the answer proves not to be
    // the file: what it held before this answer (with a plan's ranges kept,
    // its whole length).
    std::uint64_t keep_len = 0;
    bool overrun = false;
    // The side file before this answer: a refused answer leaves no mark of
    // its line vouching for the part.
    PartMeta meta_before;
  };

  // After an answer: ask again, go on to the checks of the finished part, or
  // end with this result.
  struct Next {
    bool again = false;
    std::optional<DownloadResult> result;
    static Next ask_again() { return {true, {}}; }
    static Next finished() { return {}; }
    Next() = default;
    Next(bool a, std::optional<DownloadResult> r) : again(a), result(std::move(r)) {}
    Next(DownloadResult r) : result(std::move(r)) {}
    Next(std::unexpected<DownloadError> e) : result(DownloadResult(std::move(e))) {}
  };

  DownloadResult single_stream(unsigned i, const DownloadFile& f, const fs::path& part, PartDigest* dg) {
    StreamFile s{i, f, part, dg};
    if (auto r = open_stream(s)) return *r;
    for (;;) {
      if (auto r = compare_held_sample(s)) return *r;
      Next next = one_answer(s);
      if (next.result) return *next.result;
      if (!next.again) break;
    }
    if (s.known != 0) {
      std::uint64_t len = file_length(part).value_or(0);
      if (len < s.known)
        return std::unexpected(DownloadError::line_failed(
            "文件不完整（" + std::to_string(len) + "/" + std::to_string(s.known) + "），将继续下载"));
      if (len > s.known) {
        remove_quietly(part);
        return std::unexpected(DownloadError::line_failed(
            "文件大小不对（" + std::to_string(len) + "/" + std::to_string(s.known) + "），将重新下载"));
      }
    }
    return finish_part(i, f, part, dg);
  }

  // What the part holds before any answer; a result when the part is found
  // complete (or the check of what it holds is paused).
  std::optional<DownloadResult> open_stream(StreamFile& s) {
    auto& [i, f, part, dg, gap_plan, seg_pending, offset, kept, side_size, meta, recorded, done_base, known,
           restarted, moved, src, server, need_sample] = s;
    const std::optional<std::uint64_t> seg_keep = segment_prefix(part, &gap_plan);
    seg_pending = seg_keep.has_value();
    offset = seg_pending ? *seg_keep : file_length(part).value_or(0);
    kept = offset;

    auto loaded = load_part_meta(part);
    meta = loaded ? *loaded : PartMeta{f.size, 0, {}, {}};
    if (offset == 0 && !seg_pending) {
      // A line that offered another length for this size is counted even
      // before any byte of the file is kept.
      bool same = loaded && loaded->size == f.size && f.size != 0;
      meta = PartMeta{f.size, same ? loaded->mismatch : 0, {}, {}};
      if (same) meta.disagreed = loaded->disagreed;
      recorded = f.size;
    } else {
      recorded = meta.size;
      side_size = recorded;
      if (recorded == 0) {
        // With no expected size and no mark of the version the bytes belong
        // to, appending could splice two versions: start over.
        if (f.size == 0 && meta.etag.empty()) offset = 0;
      } else if (offset > recorded) {
        offset = 0;
      } else if (offset == recorded && recorded == f.size) {
        if (seg_pending) take_over_segment_plan(part, offset);
        if (auto e = digest_check(i, f, part, dg)) return std::unexpected(*e);
        if (auto r = rename_file(part, f.path); !r) return std::unexpected(DownloadError::fatal(r.error()));
        remove_quietly(part_meta_path(part));
        done_ += offset;
        return DownloadResult{};
      }
      // A part as long as its recorded size but without an expected size
      // is confirmed by the server: it answers the ranged request with 416
      // and the file's total.
    }

    // The gaps are filled only for the version the plan was made for.
    if (gap_plan && !(f.size != 0 && recorded == f.size && gap_plan->size == f.size)) gap_plan.reset();
    done_base = done_;

    // The bytes held go into the digest first; what the answer brings is
    // added as it is written.
    if (dg && offset > 0) {
      if (dg->covered() > offset) dg->reset();
      auto e = hash_held(i, *dg, offset, f.size != 0 ? f.size : offset);
      if (e && e->kind == DownloadError::Kind::Cancelled) return std::unexpected(*e);
    }
    known = f.size;
    src = url_fingerprint(f.url);
    server = server_fingerprint(f.url);
    // Without a listed digest nothing checks the finished file, and a tag
    // vouches only for what the same line said before: a line without a tag
    // of its own on record (it brought none of the part's bytes, or gave no
    // tag) continues the part only where a sample of the bytes held is what
    // it has in their place. Side files that name no line are resumed as
    // they always were.
    need_sample = f.sha256.empty() && part_names_lines(meta) && part_mark(meta, src).empty();
    return std::nullopt;
  }

  std::optional<DownloadResult> compare_held_sample(StreamFile& s) {
    if (!s.need_sample || (s.offset == 0 && !s.gap_plan) || s.restarted) return std::nullopt;
    s.need_sample = false;
    // The ranges kept past the first gap are the part's too: a difference
    // there starts it over as one before the resume point does.
    auto smp = sample_held_bytes(client_, s.f.url, route_, tm_, s.part, s.offset, s.recorded, cancel_,
                                 s.gap_plan ? &*s.gap_plan : nullptr);
    if (smp.error) return std::unexpected(*smp.error);
    if (smp.verdict == HeldSample::Verdict::Differs) {
      start_over(s);
      if (hand_back_) return started_over();
    } else if (smp.verdict == HeldSample::Verdict::Same && add_part_mark(s.meta, s.src, smp.tag)) {
      save_part_meta(s.part, s.meta);
    }
    return std::nullopt;
  }

  Next one_answer(StreamFile& s) {
    HttpRequest req = request_for(s.f);
    // From byte 0 too when a plan's ranges are kept: a whole answer would
    // replace them.
    if (s.offset > 0 || s.gap_plan) req.headers.emplace_back("Range", "bytes=" + std::to_string(s.offset) + "-");
    StreamAnswer a(s.part, s.dg);
    a.meta_before = s.meta;
    a.bytes.on_staged = [&](std::uint64_t at) {
      a.stage_meta = PartMeta{s.known != 0 ? s.known : s.recorded, 0, {}, {}};
      add_part_mark(*a.stage_meta, s.src, version_tag(a.head.headers));
      done_ = s.done_base + at;
    };
    a.bytes.on_written = [&](std::uint64_t k) { done_ += k; };
    a.bytes.stop = [&] { return cancel_ && cancel_->load(); };
    a.bytes.room_for_stage = [&] { return room_for_stage(s, a); };
    HttpHandlers h;
    h.on_head = [&](const HttpResponseHead& hd) { return answer_head(s, a, hd); };
    h.on_data = [&](const char* d, std::size_t n) { return answer_data(s, a, d, n); };
    // A pause is seen within about a second wherever the request waits
    // (connecting, the response head, a stalled body) rather than at the
    // limits: the file stays claimed until then.
    h.cancelled = [&] { return cancel_ && cancel_->load(); };
    auto r = client_.stream(req, h);
    return after_answer(s, a, r);
  }

  // The stage takes the held bytes it copies and the rest of the answer: the
  // whole file, beside the part, which stays until the answer is taken.
  bool room_for_stage(const StreamFile& s, const StreamAnswer& a) const {
    const std::uint64_t need = s.known != 0 ? s.known : a.head.content_length.value_or(s.recorded);
    std::optional<std::uint64_t> room = tm_.free_space;
    if (!room) room = free_bytes(s.part.parent_path().empty() ? fs::path(".") : s.part.parent_path());
    return !room || *room >= need;
  }

  void count_against_part(StreamFile& s) {
    note_disagreement(s.meta, s.server);
    s.meta.size = s.recorded;
    save_part_meta(s.part, s.meta);
  }
  // The line serves another version than the part (or the expected size)
  // belongs to: give the line up and count it.
  DownloadError other_version(StreamFile& s, std::uint64_t t) {
    count_against_part(s);
    const std::uint64_t recorded = s.recorded;
    // With nothing kept yet, the line only disagrees with the listing.
    if (file_length(s.part).value_or(0) == 0) {
      if (route_.sole_line)
        return DownloadError::line_failed("服务器上的文件大小和列表里的不一致" + pair_text(t, recorded) +
                                          "，请稍后再试");
      return DownloadError::line_failed("这条线路上的文件大小和列表里的不一致" + pair_text(t, recorded) +
                                        "，换线路下载");
    }
    if (route_.sole_line)
      return DownloadError::line_failed("服务器上的文件和已下载的部分版本不一致" + pair_text(t, recorded) +
                                        "，请稍后再试");
    return DownloadError::line_failed("这条线路上的文件和已下载的部分版本不一致" + pair_text(t, recorded) +
                                      "，换线路接着下");
  }
  // The line's file is not the one the listing names.
  DownloadError not_listed(StreamFile& s, std::uint64_t t) {
    count_against_part(s);
    if (route_.sole_line)
      return DownloadError::line_failed("服务器上的文件大小和列表里的不一致" + pair_text(t, s.f.size) +
                                        "，请稍后再试");
    return DownloadError::line_failed("这条线路上的文件大小和列表里的不一致" + pair_text(t, s.f.size) +
                                      "，换线路下载");
  }
  // The answer's bytes start elsewhere than the part ends.
  DownloadError wrong_place(StreamFile& s, std::uint64_t first) {
    count_against_part(s);
    if (route_.sole_line)
      return DownloadError::line_failed("服务器返回的数据起点和断点不一致" + pair_text(first, s.offset) +
                                        "，请稍后再试");
    return DownloadError::line_failed("这条线路返回的数据起点和断点不一致" + pair_text(first, s.offset) +
                                      "，换线路接着下");
  }
  // Whether the part gives way to the line's version of the file: with an
  // expected size only to that very size; without one only when lines of
  // four different servers have disagreed with the part.
  static bool lines_agree(const StreamFile& s) { return others_disagreeing(s.meta, s.server) > 2; }
  static bool part_gives_way(const StreamFile& s, std::optional<std::uint64_t> t) {
    if (s.f.size != 0) return t == s.f.size;
    return lines_agree(s);
  }
  DownloadError refusal_error(StreamFile& s, const AnswerDecision& d) {
    switch (d.refusal) {
      case Refusal::OtherVersion: return other_version(s, d.value);
      case Refusal::NotListed: return not_listed(s, d.value);
      case Refusal::WrongPlace: return wrong_place(s, d.value);
      case Refusal::NoRanges: return DownloadError::line_failed("这条线路不支持断点续传，换线路接着下");
      default: return d.error.value_or(DownloadError::line_failed("网络中断"));
    }
  }

  void start_over(StreamFile& s) {
    auto& [i, f, part, dg, gap_plan, seg_pending, offset, kept, side_size, meta, recorded, done_base, known,
           restarted, moved, src, server, need_sample] = s;
    remove_quietly(part);
    remove_quietly(part_stage_path(part));
    remove_quietly(part_meta_path(part));
    remove_quietly(seg_state_path(part));
    seg_pending = false;
    gap_plan.reset();
    // The count stays: a restart the lines agreed on lets their version
    // in, and any other version still has to be agreed on.
    PartMeta kept_count{f.size, meta.mismatch, {}, {}};
    kept_count.disagreed = meta.disagreed;
    meta = kept_count;
    recorded = f.size;
    offset = 0;
    restarted = true;
    if (dg) dg->reset();
  }

  // The old bytes go before the metadata names the new version: a crash
  // in between leaves an empty part, never old bytes under a new size.
  bool replace_part(StreamFile& s, StreamAnswer& a) {
    PartWriter& out = a.bytes.out();
    a.replace_pending = false;
    if (auto r = out.open(s.part, false); !r) {
      a.outcome = DownloadError::fatal("写入文件失败：" + r.error());
      return false;
    }
    if (s.dg) s.dg->reset();
    if (tm_.checkpoint) tm_.checkpoint("part emptied");
    if (a.replace_meta) {
      s.meta = *a.replace_meta;
      save_part_meta(s.part, s.meta);
    } else {
      // Nothing marks this version: a mark left from an earlier one
      // must not vouch for the new bytes.
      s.meta = PartMeta{};
      remove_quietly(part_meta_path(s.part));
    }
    if (s.seg_pending) {
      remove_quietly(seg_state_path(s.part));
      s.seg_pending = false;
    }
    return true;
  }

  bool answer_head(StreamFile& s, StreamAnswer& a, const HttpResponseHead& hd) {
    auto& [i, f, part, dg, gap_plan, seg_pending, offset, kept, side_size, meta, recorded, done_base, known,
           restarted, moved, src, server, need_sample] = s;
    auto& [mode, outcome, head, ranged, body, bytes, replace_meta, replace_pending, whole, stage_meta, keep_len,
           overrun, meta_before] = a;
    PartWriter& out = bytes.out();
    head = hd;
    AnswerContext ac;
    ac.offset = offset;
    ac.recorded = recorded;
    ac.listed = f.size;
    ac.sparse = gap_plan.has_value();
    ac.restarted = restarted;
    ac.digest_listed = !f.sha256.empty();
    ac.ranges_elsewhere = route_.ranges_elsewhere;
    ac.lines_agree = lines_agree(s);
    ac.mark = part_mark(meta, src);
    const AnswerDecision d = decide_answer(ac, hd, f.url);
    switch (d.action) {
      case AnswerAction::ReadRefusal:
        mode = AnswerMode::Collect;
        return true;
      case AnswerAction::RangeEnd:
        mode = AnswerMode::RangeEnd;
        return false;
      case AnswerAction::StartOver:
        mode = AnswerMode::Restart;
        return false;
      case AnswerAction::Refuse:
        outcome = refusal_error(s, d);
        return false;
      default:
        break;
    }
    const std::optional<std::uint64_t> server_size = d.server_size;
    ranged = d.action != AnswerAction::Replace;
    if (d.action == AnswerAction::ReadPast) {
      whole = true;
      bytes.read_past(offset, d.compare);
    }
    if (ranged && gap_plan) {
      auto g = plan_gap(*gap_plan, offset);
      if (g && g->first == offset) {
        if (auto r = out.open_at(part, offset); !r) {
          outcome = DownloadError::fatal("写入文件失败：" + r.error());
          return false;
        }
        bytes.fill_gaps(*gap_plan, offset, g->second);
      } else {
        gap_plan.reset();
      }
    }
    if (ranged && offset > 0 && !bytes.filling_gaps()) {
      if (seg_pending) {
        take_over_segment_plan(part, offset);
        seg_pending = false;
        meta.segmented = false;
      }
      // Appending is only right when the part still ends where the
      // request asked to continue.
      if (auto r = out.open(part, true); !r) {
        outcome = DownloadError::fatal("写入文件失败：" + r.error());
        return false;
      }
      if (out.length() != offset) {
        out.close();
        mode = AnswerMode::Moved;
        return false;
      }
    }

    if (f.size == 0 && ranged && server_size && *server_size != 0) {
      // The stated total is what the finished part must hold.
      known = *server_size;
    }
    if (ranged) {
      // The line's tag is on record before any of its bytes is written;
      // a line without one is named with its first byte.
      const std::string tag = version_tag(hd.headers);
      bool changed = !tag.empty() && add_part_mark(meta, src, tag);
      if (tag.empty() && !part_has_line(meta, src))
        bytes.on_first_write = [&] {
          if (add_part_mark(meta, src, "")) save_part_meta(part, meta);
        };
      if (meta.mismatch != 0 || !meta.disagreed.empty()) {
        meta.mismatch = 0;
        meta.disagreed.clear();
        changed = true;
      }
      if (changed) save_part_meta(part, meta);
    } else {
      offset = 0;
      replace_pending = true;
      gap_plan.reset();
      // The version mark a later resume is checked against.
      std::string etag = version_tag(hd.headers);
      if (f.size != 0 || server_size || !etag.empty()) {
        replace_meta = PartMeta{f.size != 0 ? known : server_size.value_or(0), 0, {}, {}};
        add_part_mark(*replace_meta, src, etag);
      }
    }
    if (f.size == 0 && hd.content_length) total_ += *hd.content_length + (whole ? 0 : offset);
    done_ = done_base + (bytes.filling_gaps() ? seg_done_bytes(*gap_plan) : offset);

    if (ranged && offset == 0 && !out.is_open()) {
      if (auto r = out.open(part, false); !r) {
        outcome = DownloadError::fatal("写入文件失败：" + r.error());
        return false;
      }
      if (dg) dg->reset();
      if (seg_pending) {
        // Written from its start by this stream alone from now on.
        meta.segmented = false;
        save_part_meta(part, meta);
        remove_quietly(seg_state_path(part));
        seg_pending = false;
      }
    }
    // Never at or past the end of the range the answer states, or of
    // the file: bytes a server sends past them are not the file's.
    std::uint64_t cap = known != 0 ? known : UINT64_MAX;
    if (ranged && !whole) {
      if (auto last = content_range_last(hd.headers)) cap = std::min(cap, *last + 1);
    }
    keep_len = bytes.filling_gaps() ? file_length(part).value_or(offset) : offset;
    bytes.start(offset, cap, whole, ranged);
    mode = AnswerMode::Stream;
    return true;
  }

  bool answer_data(StreamFile& s, StreamAnswer& a, const char* d, std::size_t n) {
    auto& [i, f, part, dg, gap_plan, seg_pending, offset, kept, side_size, meta, recorded, done_base, known,
           restarted, moved, src, server, need_sample] = s;
    auto& [mode, outcome, head, ranged, body, bytes, replace_meta, replace_pending, whole, stage_meta, keep_len,
           overrun, meta_before] = a;
    if (mode == AnswerMode::Collect) {
      body.append(d, std::min(n, kDeniedBodyCap - std::min(kDeniedBodyCap, body.size())));
      return body.size() < kDeniedBodyCap;
    }
    if (mode != AnswerMode::Stream) return false;
    if (cancel_ && cancel_->load(std::memory_order_relaxed)) {
      outcome = DownloadError::cancelled();
      return false;
    }
    if (replace_pending && !replace_part(s, a)) return false;
    // What the line delivered: bytes read past count for its speed too.
    const std::size_t got = n;
    switch (bytes.take(d, n)) {
      case AnswerBytes::Took::Overrun:
        overrun = true;
        return false;
      case AnswerBytes::Took::Failed:
        // The part keeps what it held before this answer, or what this
        // answer wrote into it.
        outcome = DownloadError::fatal_part_kept(bytes.error());
        return false;
      case AnswerBytes::Took::Stopped:
        outcome = DownloadError::cancelled();
        return false;
      default:
        break;
    }
    slow_ += got;
    win_bytes_ += got;
    auto now = Clock::now();
    if (now - win_start_ >= tm_.speed_window) {
      speed_ = static_cast<double>(win_bytes_) / seconds(now - win_start_);
      win_start_ = now;
      win_bytes_ = 0;
    }
    if (route_.min_speed && now - start_ > tm_.slow_grace &&
        static_cast<double>(slow_) / seconds(now - start_) < *route_.min_speed) {
      outcome = DownloadError::line_failed("下载速度过慢");
      return false;
    }
    if (now - last_record_ >= tm_.progress_interval) {
      last_record_ = now;
      sink_(make_progress(ctx_, "downloading", done_, total_, speed_, i, ""));
    }
    if (bytes.gaps_filled()) return false;
    bytes.save_plan_every(tm_.plan_save_interval);
    return !bytes.range_full();
  }

  // The side file as it was before an answer that is not taken: no mark of
  // its line vouches for the part. A plan taken over when the answer began
  // stays gone, and the side file says so: marked as several connections'
  // without its plan, the part would be started over.
  void put_back_meta(StreamFile& s, const StreamAnswer& a) {
    PartMeta back = a.meta_before;
    back.segmented = s.meta.segmented;
    if (s.meta == back) return;
    s.meta = back;
    save_part_meta(s.part, s.meta);
  }

  // A staged answer that is not taken: the part, what its plan counts and
  // the progress (lowered where the answer first differed) are back to what
  // the part held before the answer, which is returned.
  std::uint64_t drop_stage(StreamFile& s, StreamAnswer& a) {
    a.bytes.out().drop_stage();
    put_back_meta(s, a);
    const auto& before = a.bytes.plan_before();
    if (before) save_seg_state(s.part, *before);
    const std::uint64_t have = before ? seg_done_bytes(*before) : a.keep_len;
    done_ = s.done_base + have;
    return have;
  }

  Next after_answer(StreamFile& s, StreamAnswer& a, const std::expected<HttpResponseHead, HttpError>& r) {
    auto& [i, f, part, dg, gap_plan, seg_pending, offset, kept, side_size, meta, recorded, done_base, known,
           restarted, moved, src, server, need_sample] = s;
    auto& [mode, outcome, head, ranged, body, bytes, replace_meta, replace_pending, whole, stage_meta, keep_len,
           overrun, meta_before] = a;
    PartWriter& out = bytes.out();
    // A staged answer is taken only whole; otherwise the part, and what
    // its plan counts, stay as they were before the answer.
    if ((out.staged() || bytes.differed()) && (!r || outcome || overrun || mode != AnswerMode::Stream))
      drop_stage(s, a);
    if (overrun) {
      // Nothing the answer brought counts: not the gaps it filled, nor the
      // mark of its line.
      out.close();
      if (const auto& before = bytes.plan_before()) save_seg_state(part, *before);
      cut_part(part, keep_len);
      if (dg && dg->covered() > keep_len) dg->reset();
      put_back_meta(s, a);
      const std::string n = std::to_string(known);
      DownloadError e = DownloadError::line_failed(
          route_.sole_line ? "服务器给的数据比文件大小（" + n + " 字节）还长，不是这个文件，请稍后再试"
                           : "这条线路给的数据比文件大小（" + n + " 字节）还长，不是这个文件，换线路下载");
      e.give_line_up = true;
      return std::unexpected(std::move(e));
    }

    if (mode == AnswerMode::RangeEnd) {
      if (auto n = after_range_end(s, a)) return *n;
    }
    if (mode == AnswerMode::Moved) {
      // Something else changed the part meanwhile: ask again from its end.
      if (++moved > 3) {
        auto len = file_length(part).value_or(0);
        return std::unexpected(DownloadError::line_failed(
            "文件不完整（" + std::to_string(len) + "/" + std::to_string(known) + "），将继续下载"));
      }
      offset = file_length(part).value_or(0);
      if (recorded != 0 && offset > recorded) offset = 0;
      if (dg) dg->reset();
      return Next::ask_again();
    }
    if (mode == AnswerMode::Restart) {
      start_over(s);
      if (hand_back_) return started_over();
      return Next::ask_again();
    }

    if (bytes.filling_gaps()) {
      // Whatever ended the answer, what it brought counts in the plan.
      bytes.save_plan();
      if (!outcome && (bytes.gaps_filled() || (r && bytes.at_gap_end()))) {
        if (auto fin = out.finish(); !fin) return std::unexpected(DownloadError::fatal(fin.error()));
        if (auto next = plan_gap(*gap_plan, bytes.gap_pos())) {
          offset = next->first;
          return Next::ask_again();
        }
        // Every range is here: the part is whole and needs its plan no more.
        take_over_segment_plan(part, gap_plan->size);
        seg_pending = false;
        gap_plan.reset();
        return Next::finished();
      }
      if (!outcome && r) {
        // The answer ended inside the gap; its sparse part must not be
        // taken for whole by its length.
        out.close();
        return std::unexpected(DownloadError::line_failed("文件不完整（" + std::to_string(seg_done_bytes(*gap_plan)) +
                                                          "/" + std::to_string(known) + "），将继续下载"));
      }
    }
    if (outcome) {
      out.close();
      if (outcome->kind == DownloadError::Kind::Cancelled) publish_cancelled(i);
      return std::unexpected(*outcome);
    }
    if (mode == AnswerMode::Collect) {
      if (!r && r.error().kind != HttpErrorKind::Stopped) body.clear();
      return std::unexpected(*status_failure(head, f.url, body));
    }
    if (!r && !bytes.range_full()) {
      const HttpError& e = r.error();
      if (e.kind == HttpErrorKind::Cancelled && !e.head_received) {
        publish_cancelled(i);
        return std::unexpected(DownloadError::cancelled());
      }
      if (!e.head_received) return std::unexpected(request_failure(e));
      out.close();
      if (e.kind == HttpErrorKind::IdleTimeout)
        return std::unexpected(DownloadError::line_failed("下载卡住超过 30 秒"));
      if (cancel_ && cancel_->load()) {
        publish_cancelled(i);
        return std::unexpected(DownloadError::cancelled());
      }
      return std::unexpected(DownloadError::line_failed("网络中断：" + http_error_text(e)));
    }
    if (mode != AnswerMode::Stream) {
      // A head without a usable verdict (should not happen): nothing was
      // written.
      return std::unexpected(DownloadError::line_failed("网络中断"));
    }
    return accept_answer(s, a);
  }

  // Asked to resume past the end: the server's total tells whether the part
  // already holds the whole file. Nothing when the part gives way (the mode
  // is then Restart).
  std::optional<Next> after_range_end(StreamFile& s, StreamAnswer& a) {
    auto t = content_range_total(a.head.headers);
    if (t && *t == s.offset && (s.recorded == 0 || s.recorded == *t) &&
        !mark_differs(part_mark(s.meta, s.src), a.head.headers)) {
      if (s.f.size != 0 && *t != s.f.size) return std::unexpected(not_listed(s, *t));
      if (s.seg_pending) take_over_segment_plan(s.part, s.offset);
      done_ += s.offset;
      return finish_part(s.i, s.f, s.part, s.dg);
    }
    // A stated total below the part may be one stale line: it counts
    // against the line, and the part goes only when the listing or
    // enough lines side with the line. Any other 416 may be one
    // mirror's fault, and the next line may serve the rest.
    if (t && *t <= s.offset && !s.restarted) {
      if (!part_gives_way(s, t)) return std::unexpected(other_version(s, *t));
      a.mode = AnswerMode::Restart;
      return std::nullopt;
    }
    return std::unexpected(status_error(416));
  }

  // The answer ended well: it becomes the part's bytes.
  Next accept_answer(StreamFile& s, StreamAnswer& a) {
    PartWriter& out = a.bytes.out();
    // An answer that brought no byte never replaces a part, nor stands for
    // a file whose size the caller or the part's side file knows.
    if (a.replace_pending) {
      std::uint64_t want = s.known != 0 ? s.known : s.side_size;
      std::uint64_t have = s.seg_pending ? s.kept : file_length(s.part).value_or(0);
      if (want != 0 && have < want)
        return std::unexpected(DownloadError::line_failed(
            "文件不完整（" + std::to_string(have) + "/" + std::to_string(want) + "），将继续下载"));
      if (want != 0 || have != 0)
        return std::unexpected(DownloadError::line_failed(
            route_.sole_line ? "服务器返回的文件是空的，请稍后再试" : "这条线路返回的文件是空的，换线路接着下"));
      if (!replace_part(s, a)) return std::unexpected(*a.outcome);
    }
    if (out.staged()) {
      if (s.known != 0 && out.length() != s.known) {
        const std::uint64_t have = drop_stage(s, a);
        return std::unexpected(DownloadError::line_failed(
            "文件不完整（" + std::to_string(have) + "/" + std::to_string(s.known) + "），将继续下载"));
      }
      // The plan goes before the stage takes the part's place: a crash in
      // between leaves a part of several connections without its plan,
      // which is started over, never the new bytes under the old plan.
      remove_quietly(seg_state_path(s.part));
      if (auto c = out.commit_stage(s.part); !c) {
        drop_stage(s, a);
        return std::unexpected(DownloadError::fatal("写入文件失败：" + c.error()));
      }
      if (tm_.checkpoint) tm_.checkpoint("stage taken");
      s.meta = *a.stage_meta;
      save_part_meta(s.part, s.meta);
      s.seg_pending = false;
      s.gap_plan.reset();
      return Next::finished();
    }
    if (auto fin = out.finish(); !fin) return std::unexpected(DownloadError::fatal(fin.error()));
    return Next::finished();
  }

  const ProgressSink& sink_;
  ProgressContext ctx_;
  const DownloadRoute& route_;
  const CancelFlag& cancel_;
  const DownloadTiming& tm_;
  HttpClient client_;
  // The last check found the finished part not to be the listed file.
  bool wrong_file_ = false;
  // The single stream may hand a file it starts over back to the segmented
  // transfer, and did.
  bool hand_back_ = false, handed_back_ = false;

  std::uint64_t total_ = 0, done_ = 0, slow_ = 0, win_bytes_ = 0;
  double speed_ = 0;
  Clock::time_point start_, win_start_, last_record_;
};

}  // namespace

HttpClientOptions download_client_options(const std::optional<RoutePin>& pin,
                                          std::chrono::milliseconds connect_timeout) {
  HttpClientOptions o;
  o.user_agent = "Sarvenix/0.1";
  o.connect_timeout = connect_timeout;
  o.total_timeout = std::chrono::milliseconds(0);
  o.follow_redirects = true;
  o.receive_buffer = kReceiveBuffer;
  if (pin) o.pins.push_back(HttpPin{pin->host, pin->address, pin->port});
  return o;
}

std::expected<HttpClient, std::string> download_client(const std::optional<RoutePin>& pin,
                                                       std::chrono::milliseconds connect_timeout) {
  auto c = HttpClient::create(download_client_options(pin, connect_timeout));
  if (!c) return std::unexpected("创建 HTTP 客户端失败");
  return c;
}

DownloadResult download_files_run(const ProgressSink& sink, const std::string& id,
                                  const std::vector<DownloadFile>& files,
                                  const DownloadRoute& route, const CancelFlag& cancel,
                                  const DownloadTiming& timing) {
  auto claim = DestinationClaim::take(files, cancel, timing.claim_wait);
  if (!claim) return std::unexpected(DownloadError::fatal(kDownloadBusyText));
  auto client = download_client(route.pin, timing.connect_timeout);
  if (!client) return std::unexpected(DownloadError::fatal(client.error()));
  ProgressContext ctx{id, static_cast<unsigned>(files.size()), route.label};
  Call call(sink, std::move(ctx), route, cancel, timing, std::move(*client));
  return call.run(files);
}

DownloadResult download_files(App& app, const std::string& id,
                              const std::vector<DownloadFile>& files, const DownloadRoute& route,
                              const CancelFlag& cancel, const DownloadTiming& timing) {
  ProgressSink sink = [&app](DownloadProgress p) { emit_download_progress(app, std::move(p)); };
  return download_files_run(sink, id, files, route, cancel, timing);
}

}  // namespace sx
