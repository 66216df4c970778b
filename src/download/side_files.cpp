/*
 * Turns the records kept beside a partial download into JSON and back, and judges response headers
 * and finished files for the transfer code. Saving goes from struct to compact JSON to a temporary
 * file that is renamed into place; loading runs the same way back, and a record that fails a check
 * on the way gives nothing instead of a half-filled struct. The helpers that take a PartMeta
 * change it only in memory, so the caller has to save it for the change to last. No state is held
 * here between calls: what persists lies in files whose paths derive from the part's path.
 */
#include "download/side_files.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <charconv>
#include <cstdio>
#include <utility>
#include <nlohmann/json.hpp>

#include "gguf/diagnose.hpp"
#include "util/atomic_file.hpp"
#include "util/json_strict.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {
namespace fs = std::filesystem;
using jstrict::Value;

fs::path part_path(const fs::path& dest) { return fs::path(path_text(dest) + ".part"); }
fs::path seg_state_path(const fs::path& part) { return fs::path(path_text(part) + ".json"); }
fs::path part_meta_path(const fs::path& part) { return fs::path(path_text(part) + ".meta"); }
fs::path part_stage_path(const fs::path& part) { return fs::path(path_text(part) + ".next"); }

namespace {

const auto read_u64 = [](const Value& v) { return jstrict::read_int<std::uint64_t>(v); };
const auto read_u32 = [](const Value& v) { return jstrict::read_int<std::uint32_t>(v); };

// The encoding is checked before the parse, so both record readers refuse a text with broken UTF-8
// as a whole.
std::optional<Value> parse_utf8(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto v = jstrict::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

bool clean_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

}  // namespace

// ordered_json keeps the keys in the order assigned here, which is also the order of values the
// array form in parse_seg_state expects.
std::string seg_state_json(const SegState& s) {
  nlohmann::ordered_json j;
  j["size"] = s.size;
  j["base"] = s.base;
  j["chunk"] = s.chunk;
  j["done"] = s.done;
  return j.dump();
}

std::optional<SegState> parse_seg_state(std::string_view text) {
  auto v = parse_utf8(text);
  if (!v) return std::nullopt;
  SegState s;
  // For example, [100,10,40,[40,15,10]] reads as size 100, base 10, chunk 40 and three done
  // counts. Only the shape is checked, not whether the numbers fit one another, so users of the
  // plan must allow for odd values.
  if (v->is_array()) {
    auto& a = v->items();
    if (a.size() != 4) return std::nullopt;
    auto size = read_u64(a[0]), base = read_u64(a[1]), chunk = read_u64(a[2]);
    auto done = jstrict::read_array(a[3], read_u64);
    if (!size || !base || !chunk || !done) return std::nullopt;
    return SegState{*size, *base, *chunk, std::move(*done)};
  }
  jstrict::Fields f(*v, "struct SegState");
  f.required("size", s.size, read_u64);
  f.required("base", s.base, read_u64);
  f.required("chunk", s.chunk, read_u64);
  f.required("done", s.done, [](const Value& x) { return jstrict::read_array(x, read_u64); });
  if (!f.ok()) return std::nullopt;
  return s;
}

std::string part_meta_json(const PartMeta& m) {
  nlohmann::ordered_json j;
  j["size"] = m.size;
  j["mismatch"] = m.mismatch;
  // The tag and the fingerprint of its URL are written together or not at all, because part_mark
  // trusts the tag for that one URL only. Fields at their default are left out, and the reader
  // takes them as optional.
  if (!m.etag.empty()) {
    j["etag"] = m.etag;
    j["etag_src"] = m.etag_src;
  }
  if (m.segmented) j["segmented"] = true;
  if (!m.disagreed.empty()) j["disagreed"] = m.disagreed;
  if (!m.marks.empty()) j["marks"] = m.marks;
  return j.dump();
}

std::optional<PartMeta> parse_part_meta(std::string_view text) {
  auto v = parse_utf8(text);
  if (!v) return std::nullopt;
  PartMeta m;
  // The array form carries only the size and the count, so a record read this way names no URL and
  // no server.
  if (v->is_array()) {
    auto& a = v->items();
    if (a.size() != 2) return std::nullopt;
    auto size = read_u64(a[0]);
    auto mismatch = read_u32(a[1]);
    if (!size || !mismatch) return std::nullopt;
    m.size = *size;
    m.mismatch = *mismatch;
    return m;
  }
  jstrict::Fields f(*v, "struct PartMeta");
  f.required("size", m.size, read_u64);
  f.required("mismatch", m.mismatch, read_u32);
  f.optional("etag", m.etag, jstrict::read_string);
  f.optional("etag_src", m.etag_src, jstrict::read_string);
  f.optional("segmented", m.segmented, jstrict::read_bool);
  f.optional("disagreed", m.disagreed, jstrict::read_strings);
  f.optional("marks", m.marks, [](const Value& x) { return jstrict::read_map(x, jstrict::read_string); });
  if (!f.ok()) return std::nullopt;
  return m;
}

// A URL recorded without a tag and one never recorded both give an empty string here;
// part_has_line tells them apart.
std::string part_mark(const PartMeta& m, const std::string& src) {
  if (!m.etag.empty() && m.etag_src == src) return m.etag;
  auto it = m.marks.find(src);
  return it == m.marks.end() ? std::string() : it->second;
}

bool add_part_mark(PartMeta& m, const std::string& src, const std::string& etag) {
  // A URL already recorded is taken up again only to fill in a tag it lacked; a tag once recorded
  // is not replaced by a later one.
  if (part_has_line(m, src) && (etag.empty() || !part_mark(m, src).empty())) return false;
  // The first tag to arrive takes the etag slot, even when other URLs brought untagged bytes
  // earlier. If this URL was among those, its empty entry in marks is erased so that it is not
  // held in two places.
  if (!etag.empty() && m.etag.empty()) {
    m.etag = etag;
    m.etag_src = src;
    m.marks.erase(src);
  } else {
    m.marks[src] = etag;
  }
  return true;
}

bool part_has_line(const PartMeta& m, const std::string& src) {
  return (!m.etag.empty() && m.etag_src == src) || m.marks.count(src) > 0;
}

bool part_names_lines(const PartMeta& m) { return !m.etag.empty() || !m.marks.empty(); }

std::optional<PartMeta> load_part_meta(const fs::path& part) {
  auto t = read_file(part_meta_path(part));
  if (!t) return std::nullopt;
  return parse_part_meta(*t);
}

void save_part_meta(const fs::path& part, const PartMeta& m) {
  // Through a temporary file and a rename: a crash never leaves it torn.
  (void)write_file_atomic(part_meta_path(part), part_meta_json(m));
}

std::optional<SegState> load_seg_state(const fs::path& part) {
  auto t = read_file(seg_state_path(part));
  if (!t) return std::nullopt;
  return parse_seg_state(*t);
}

bool save_seg_state(const fs::path& part, const SegState& s) {
  return write_file_atomic(seg_state_path(part), seg_state_json(s)).has_value();
}

fs::path plan_reserve_path(const fs::path& part) { return fs::path(path_text(seg_state_path(part)) + ".reserve"); }

void remove_stale_side_temps(const fs::path& part) {
  std::error_code ec;
  // A bare file name has an empty parent path, which cannot be opened as a directory.
  fs::path dir = part.has_parent_path() ? part.parent_path() : fs::path(".");
  std::vector<std::string> prefixes;
  for (const fs::path& side : {seg_state_path(part), part_meta_path(part)})
    prefixes.push_back(path_text(side.filename()) + ".tmp-");
  // Matches are gathered first and removed after the scan, so the directory is not changed under
  // its own iterator.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = path_text(it->path().filename());
    for (auto& pre : prefixes) {
      if (!name.starts_with(pre)) continue;
      // "<pid>-<n>" as the atomic writer names them.
      std::string_view rest = std::string_view(name).substr(pre.size());
      auto dash = rest.find('-');
      // Without a dash, substr takes the whole rest, and the npos test below refuses the name.
      // Zero is refused because kill would address the whole process group, and the upper bound
      // keeps the cast to pid_t from turning negative.
      auto pid = parse_u64(rest.substr(0, dash));
      if (dash == std::string_view::npos || !pid || *pid == 0 || *pid > INT32_MAX ||
          !parse_u64(rest.substr(dash + 1)))
        continue;
      pid_t p = static_cast<pid_t>(*pid);
      // Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH proves it
      // gone: EPERM means it runs under another user, so its file stays.
      if (p == ::getpid() || (::kill(p, 0) != 0 && errno == ESRCH)) stale.push_back(it->path());
    }
  }
  for (auto& f : stale) fs::remove(f, ec);
  // A reserve outlives its transfer only when the process died.
  fs::remove(plan_reserve_path(part), ec);
  fs::remove(part_stage_path(part), ec);
}

// With size 100, base 10 and chunk 40 the chunks are [10,50), [50,90) and [90,100). For done
// counts 40, 15 and 10, chunk 0 is full, chunk 1 reaches 65 of 90, and the result is 65: the 10
// bytes of chunk 2 lie past the gap and do not count.
std::uint64_t seg_contiguous_end(const SegState& s) {
  // The numbers come from a file; saturate rather than wrap.
  auto add = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
  };
  auto mul = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
  };
  if (s.done.empty()) return s.base;
  for (std::size_t k = 0; k < s.done.size(); ++k) {
    std::uint64_t start = add(s.base, mul(k, s.chunk));
    std::uint64_t end = std::min(add(s.base, mul(k + 1, s.chunk)), s.size);
    std::uint64_t reached = add(start, s.done[k]);
    // The last chunk returns whether full or not, so a plan with chunks ends inside this loop. The
    // value is not cut to the file's size; segment_prefix bounds it by the part's real length.
    if (reached < end || k + 1 == s.done.size()) return reached;
  }
  return s.base;
}

std::uint32_t others_disagreeing(const PartMeta& m, const std::string& server) {
  if (m.disagreed.empty()) return m.mismatch > 0 ? 1 : 0;
  // The empty name that note_disagreement puts in for an unnamed count differs from any real
  // fingerprint, so it counts as another server.
  return static_cast<std::uint32_t>(std::count_if(m.disagreed.begin(), m.disagreed.end(),
                                                  [&](const std::string& s) { return s != server; }));
}

void note_disagreement(PartMeta& m, const std::string& server) {
  // A count from before the names were kept stays as one unnamed server.
  if (m.disagreed.empty() && m.mismatch > 0) m.disagreed.emplace_back();
  if (std::find(m.disagreed.begin(), m.disagreed.end(), server) == m.disagreed.end())
    m.disagreed.push_back(server);
  // The count is taken anew from the list and can fall: an unnamed count of 3, followed by server
  // "a", becomes 2, the empty entry and "a".
  m.mismatch = static_cast<std::uint32_t>(m.disagreed.size());
}

// Only the origin is hashed, so two files on one server give the same value; a URL without a
// recognisable origin is hashed whole.
std::string server_fingerprint(std::string_view url) {
  auto origin = url_origin(std::string(url));
  return url_fingerprint(origin ? std::string_view(*origin) : url);
}

std::string url_fingerprint(std::string_view url) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : url) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Sixteen hex digits, padded with zeros, and the terminating null.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string version_tag(const HttpHeaders& h) {
  const std::string* e = find_header(h, "ETag");
  if (!e || e->empty() || e->size() > 512) return {};
  for (unsigned char c : *e)
    if (c < 33 || c > 126) return {};
  // A bare "W/" names no version: same_version_tag would strip it to nothing and find it equal to
  // an empty tag.
  if (*e == "W/") return {};
  return *e;
}

bool same_version_tag(std::string_view a, std::string_view b) {
  auto opaque = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  return opaque(a) == opaque(b);
}

std::optional<std::string> check_finished_file(const fs::path& part, const fs::path& dest) {
  std::string d = to_lower_ascii(path_text(dest));
  if (!d.ends_with(".gguf") && !d.ends_with(".safetensors")) return std::nullopt;
  std::optional<std::string> reason;
  try {
    // Said while the download runs: the part is deleted here, and the next
    // try fetches the file from its start.
    reason = diagnose_model_file(part, dest.has_filename() ? path_text(dest.filename()) : "",
                                 FileOrigin::kFetching);
  } catch (...) {
    // A check that throws has proved nothing against the file, so the part is kept and passes.
    return std::nullopt;
  }
  if (!reason) return std::nullopt;
  std::error_code ec;
  fs::remove(part, ec);
  return reason;
}

// The server's own JSON "error" text comes first, then the advice for HuggingFace addresses, then
// a short plain body. An empty body, one of 300 bytes or more, or one that starts like a page
// gives the general text.
std::string denied_message(std::string_view url, std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  std::string t = trim_unicode(body);
  if (url.find("huggingface") != std::string_view::npos || url.find("/hf/") != std::string_view::npos)
    return "没有下载权限：这个模型可能需要在 HuggingFace 上同意协议，并在设置里填写 HF 令牌";
  if (t.empty() || t.size() >= 300 || t.front() == '<') return "服务器拒绝下载（HTTP 403）";
  return "服务器拒绝下载：" + t;
}

bool is_html_response(const HttpHeaders& h) {
  const std::string* ct = find_header(h, "Content-Type");
  if (!ct || !clean_ascii(*ct)) return false;
  return to_lower_ascii(*ct).starts_with("text/html");
}

std::optional<std::uint64_t> content_range_total(const HttpHeaders& h) {
  const std::string* cr = find_header(h, "Content-Range");
  if (!cr || !clean_ascii(*cr)) return std::nullopt;
  std::string_view v = *cr;
  if (auto slash = v.rfind('/'); slash != std::string_view::npos) v = v.substr(slash + 1);
  return parse_u64(trim_ascii(v));
}

namespace {

// The two positions of a Content-Range "bytes X-Y/T".
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> content_range_span(const HttpHeaders& h) {
  const std::string* cr = find_header(h, "Content-Range");
  if (!cr) return std::nullopt;
  std::string_view v = *cr;
  auto sp = v.find_first_of(" \t");
  if (sp == std::string_view::npos) return std::nullopt;
  v.remove_prefix(sp);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p == v.data() || p == v.data() + v.size() || *p != '-')
    return std::nullopt;
  const char* end = v.data() + v.size();
  std::uint64_t last = 0;
  auto [q, ec2] = std::from_chars(p + 1, end, last);
  // A bad end does not spoil the start: "bytes 100-50/500" gives 100 and no last position, while
  // "bytes 100-199/500" gives both.
  if (ec2 != std::errc() || q == p + 1 || q == end || *q != '/' || last < n) return std::make_pair(n, std::nullopt);
  return std::make_pair(n, std::optional<std::uint64_t>(last));
}

}  // namespace

std::optional<std::uint64_t> content_range_start(const HttpHeaders& h) {
  auto s = content_range_span(h);
  if (!s) return std::nullopt;
  return s->first;
}

std::optional<std::uint64_t> content_range_last(const HttpHeaders& h) {
  auto s = content_range_span(h);
  if (!s) return std::nullopt;
  return s->second;
}

}  // namespace sx
