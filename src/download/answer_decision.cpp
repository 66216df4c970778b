#include "download/answer_decision.hpp"

#include "download/side_files.hpp"
#include "download/transfer.hpp"

namespace sx {

bool mark_differs(const std::string& mark, const HttpHeaders& h) {
  // A file fixed in place keeps its size, so with an expected size too the
  // tag is what tells the versions apart. Tags of other lines are not
  // compared: each server family labels files its own way.
  if (mark.empty()) return false;
  std::string e = version_tag(h);
  return !e.empty() && !same_version_tag(e, mark);
}

namespace {

AnswerDecision refuse(Refusal why, std::uint64_t value = 0) {
  AnswerDecision d;
  d.refusal = why;
  d.value = value;
  return d;
}

AnswerDecision refuse_status(DownloadError e) {
  AnswerDecision d = refuse(Refusal::Status);
  d.error = std::move(e);
  return d;
}

AnswerDecision act(AnswerAction a) {
  AnswerDecision d;
  d.action = a;
  return d;
}

// A 206 that says where its bytes start.
AnswerDecision decide_placed(const AnswerContext& c, const HttpResponseHead& hd, std::uint64_t first) {
  auto t = content_range_total(hd.headers);
  bool conflict = !c.restarted &&
                  ((t && *t != 0 && c.recorded != 0 && *t != c.recorded) || mark_differs(c.mark, hd.headers));
  if (conflict) {
    // With an expected size the part gives way only to that very size;
    // without one only when lines of enough servers disagreed with it.
    bool gives_way = c.listed != 0 ? t == c.listed : c.lines_agree;
    if (gives_way) return act(AnswerAction::StartOver);
    return refuse(Refusal::OtherVersion, t.value_or(0));
  }
  // Bytes that do not start where the part ends would be spliced in at the
  // wrong place. That is this line's fault, not the part's: it stays unless
  // lines of enough servers disagreed.
  if (first != c.offset) {
    if (c.lines_agree) return act(AnswerAction::StartOver);
    return refuse(Refusal::WrongPlace, first);
  }
  // The part and the line agree on a version the listing does not name.
  if (c.listed != 0 && t && *t != 0 && *t != c.listed) return refuse(Refusal::NotListed, *t);
  AnswerDecision d = act(AnswerAction::Append);
  d.server_size = t;
  return d;
}

// An answer that does not place its bytes: the whole file, or nothing usable.
AnswerDecision decide_whole(const AnswerContext& c, const HttpResponseHead& hd) {
  const long s = hd.status;
  std::optional<std::uint64_t> size = hd.content_length;
  // A 206 without a place for its bytes is taken as the whole file only when
  // it is exactly as long as that: it may as well be the rest after the
  // part, which must never stand for the file.
  if (s == 206 && c.offset > 0 && (c.listed == 0 || size != c.listed)) return refuse_status(transfer::status_error(206));
  // A whole answer of another length than expected (an error page that is
  // not HTML, a stale mirror) is never the file, however many lines send it.
  if (c.listed != 0 && size && *size != c.listed) return refuse(Refusal::OtherVersion, *size);
  // The file from its first byte although the request asked for the rest:
  // the verified bytes are never given for it. Another line may serve the
  // range; the last one is read past the kept bytes. Only where the part is
  // of the answer's version: the size it recorded is the expected one, or
  // (without one) the answer's, with no other version mark.
  const bool asked_range = c.offset > 0 || c.sparse;
  const bool same_version = (c.listed != 0 ? c.recorded == c.listed : c.recorded != 0 && size == c.recorded) &&
                            !mark_differs(c.mark, hd.headers);
  AnswerDecision d;
  if (s == 200 && asked_range && same_version) {
    if (c.ranges_elsewhere) return refuse(Refusal::NoRanges);
    d = act(AnswerAction::ReadPast);
    // Without a listed digest nothing checks the finished file: the ranges
    // the part holds are compared with the answer on the way.
    d.compare = !c.digest_listed;
  } else {
    d = act(AnswerAction::Replace);
  }
  d.server_size = size;
  return d;
}

}  // namespace

AnswerDecision decide_answer(const AnswerContext& c, const HttpResponseHead& hd, const std::string& url) {
  const long s = hd.status;
  if (s == 401 || s == 403) return act(AnswerAction::ReadRefusal);
  if (s == 416 && c.offset > 0) return act(AnswerAction::RangeEnd);
  if (auto e = transfer::status_failure(hd, url, {})) return refuse_status(*e);
  // A 206 that does not say where its bytes start cannot be placed: it
  // counts as an answer that ignored the range.
  auto first = s == 206 ? content_range_start(hd.headers) : std::nullopt;
  if (first) return decide_placed(c, hd, *first);
  return decide_whole(c, hd);
}

}  // namespace sx
