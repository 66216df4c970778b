#include "attach/office.hpp"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "attach/text_decode.hpp"
#include "util/text.hpp"

namespace sx {
namespace {

const char kNotOffice[] = "文件损坏或不是 Office 文档";
const char kNoBody[] = "找不到正文（word/document.xml）";
// The file itself is small: say that its contents unpack too large.
const char kPartTooLarge[] = "文档解压后太大（其中一部分超过 60 MB）";
const char kAllTooLarge[] = "文档解压后太大（合计超过 240 MB）";

enum class EntryRead { Ok, Unreadable, PartTooLarge, AllTooLarge };

// The error text of a read that met a bound, if it did.
std::optional<std::string> too_large(EntryRead rc) {
  if (rc == EntryRead::PartTooLarge) return kPartTooLarge;
  if (rc == EntryRead::AllTooLarge) return kAllTooLarge;
  return std::nullopt;
}

// A zip archive over bytes in memory; entries are read with a budget.
class Archive {
 public:
  static std::unique_ptr<Archive> open(std::string_view bytes, const OfficeLimits& lim) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
    if (!src) {
      zip_error_fini(&ze);
      return nullptr;
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
    zip_error_fini(&ze);
    if (!za) {
      zip_source_free(src);
      return nullptr;
    }
    auto a = std::unique_ptr<Archive>(new Archive);
    a->za_ = za;
    a->lim_ = lim;
    return a;
  }
  ~Archive() {
    if (za_) zip_discard(za_);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    zip_int64_t n = zip_get_num_entries(za_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* nm = zip_get_name(za_, static_cast<zip_uint64_t>(i), 0);
      if (nm) out.emplace_back(nm);
    }
    return out;
  }

  // Reads an entry, by exact name, to its end as UTF-8 text.
  EntryRead read(const std::string& name, std::string& out) {
    out.clear();
    zip_file_t* f = zip_fopen(za_, name.c_str(), 0);
    if (!f) return EntryRead::Unreadable;
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(f, zip_fclose);
    char buf[65536];
    while (true) {
      zip_int64_t k = zip_fread(f, buf, sizeof buf);
      if (k < 0) return EntryRead::Unreadable;
      if (k == 0) break;
      out.append(buf, static_cast<size_t>(k));
      used_ += static_cast<std::uint64_t>(k);
      if (out.size() > lim_.entry) return EntryRead::PartTooLarge;
      if (used_ > lim_.total) return EntryRead::AllTooLarge;
    }
    if (!is_valid_utf8(out)) return EntryRead::Unreadable;
    return EntryRead::Ok;
  }

 private:
  Archive() = default;
  zip_t* za_ = nullptr;
  OfficeLimits lim_;
  std::uint64_t used_ = 0;
};

std::uint32_t entry_number(std::string_view name, std::string_view prefix) {
  while (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  while (name.ends_with(".xml")) name.remove_suffix(4);
  auto v = parse_u64(name);
  if (!v || *v > 0xFFFFFFFFull) return 0;
  return static_cast<std::uint32_t>(*v);
}

// Entries of one family sorted by their number; equal numbers keep the
// archive order.
std::vector<std::string> numbered_entries(const Archive& a, std::string_view prefix) {
  std::vector<std::string> names;
  for (auto& n : a.names())
    if (n.starts_with(prefix) && n.ends_with(".xml")) names.push_back(n);
  std::stable_sort(names.begin(), names.end(), [&](const std::string& x, const std::string& y) {
    return entry_number(x, prefix) < entry_number(y, prefix);
  });
  return names;
}

// The pieces after each `sep`, one at a time (the text before the first is
// skipped): a part can hold millions of them, and none is kept.
class Pieces {
 public:
  Pieces(std::string_view s, std::string_view sep) : s_(s), sep_(sep), at_(s.find(sep)) {}
  bool next(std::string_view& piece) {
    if (at_ == std::string_view::npos) return false;
    size_t start = at_ + sep_.size();
    at_ = s_.find(sep_, start);
    piece = s_.substr(start, at_ == std::string_view::npos ? std::string_view::npos : at_ - start);
    return true;
  }

 private:
  std::string_view s_, sep_;
  size_t at_;
};

std::string_view before(std::string_view s, std::string_view mark) {
  size_t k = s.find(mark);
  return k == std::string_view::npos ? s : s.substr(0, k);
}

// Text that stops growing at a number of characters; what would pass the
// limit is dropped, cut at a character boundary.
class BoundedText {
 public:
  explicit BoundedText(std::size_t max_chars) : left_(max_chars) {}
  void add(std::string_view s) {
    if (full_ || s.empty()) return;
    std::string_view head = utf8_prefix(s, left_);
    out_.append(head);
    left_ -= utf8_chars(head);
    if (head.size() < s.size()) full_ = true;
  }
  void add(char c) { add(std::string_view(&c, 1)); }
  void add(char c, std::size_t n) {
    if (full_ || n == 0) return;
    const std::size_t k = std::min(n, left_);
    out_.append(k, c);
    left_ -= k;
    if (k < n) full_ = true;
  }
  bool full() const { return full_; }
  std::size_t left() const { return left_; }
  bool ends_with(std::string_view s) const { return std::string_view(out_).ends_with(s); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::size_t left_;
  bool full_ = false;
};

void wordml_lines(std::string_view xml, std::string_view p, BoundedText& out) {
  const std::string pe = "</" + std::string(p) + ":p>";
  const std::string tab = "<" + std::string(p) + ":tab/>";
  const std::string br = "<" + std::string(p) + ":br/>";
  std::string s = replace_all(xml, pe, "\n");
  s = replace_all(s, tab, "\t");
  s = replace_all(s, br, "\n");
  s = decode_xml_entities(strip_tags(s));
  std::string_view rest = s;
  while (!rest.empty() && !out.full()) {
    size_t k = rest.find('\n');
    std::string_view line = k == std::string_view::npos ? rest : rest.substr(0, k);
    rest = k == std::string_view::npos ? std::string_view{} : rest.substr(k + 1);
    if (line.ends_with('\r') && k != std::string_view::npos) line.remove_suffix(1);
    const std::string kept = trim_end_unicode(line);
    if (!kept.empty()) {
      out.add(kept);
      out.add('\n');
    } else if (!out.ends_with("\n\n")) {
      out.add('\n');
    }
  }
}

// What the sheets of one workbook read from: its shared strings and what is
// left of the cell budget. `stopped` is set where a bound was met; nothing
// more is read after it.
struct SheetSource {
  const std::vector<std::string>& shared;
  bool shared_cut = false;  // more shared strings followed than were read
  std::size_t cells_left = kNoTextLimit;
  bool stopped = false;
};

void sheet_rows(std::string_view xml, SheetSource& src, BoundedText& out) {
  Pieces rows(xml, "<row");
  std::string_view row;
  while (!out.full() && !src.stopped && rows.next(row)) {
    row = before(row, "</row>");
    // Cells are written as they come: empty ones are only counted, since
    // they become TABs once a filled cell follows and nothing when none does.
    bool started = false;
    std::size_t empties = 0;
    Pieces cells(row, "<c ");
    std::string_view cell;
    while (!out.full() && cells.next(cell)) {
      if (src.cells_left == 0) {
        src.stopped = true;
        break;
      }
      --src.cells_left;
      size_t gt = cell.find('>');
      if (gt == std::string_view::npos) continue;
      std::string_view attrs = cell.substr(0, gt);
      if (attrs.ends_with('/')) {
        ++empties;
        continue;
      }
      std::string_view inner = before(cell.substr(gt + 1), "</c>");
      std::string_view value;
      if (size_t v = inner.find("<v>"); v != std::string_view::npos) {
        size_t e = inner.find("</v>", v + 3);
        if (e != std::string_view::npos) value = inner.substr(v + 3, e - v - 3);
      }
      // Shared strings are referred to, not copied: a row can name one long
      // string thousands of times.
      std::string own;
      std::string_view text;
      if (attrs.find("t=\"s\"") != std::string_view::npos) {
        auto idx = parse_u64(trim_unicode(value));
        if (idx && *idx < src.shared.size()) {
          text = src.shared[*idx];
        } else if (idx && src.shared_cut) {
          // A string past those read: its text is unknown, so the text ends here.
          src.stopped = true;
          break;
        }
      } else if (attrs.find("t=\"inlineStr\"") != std::string_view::npos) {
        text = own = decode_xml_entities(strip_tags(inner));
      } else {
        text = own = decode_xml_entities(value);
      }
      if (text.empty()) {
        ++empties;
        continue;
      }
      out.add('\t', started ? empties + 1 : empties);
      out.add(text);
      started = true;
      empties = 0;
    }
    // A row cut short by a bound ends where it stopped.
    if (started && !src.stopped) out.add('\n');
  }
}

}  // namespace

std::uint32_t slide_number(std::string_view name) { return entry_number(name, "ppt/slides/slide"); }
std::uint32_t sheet_number(std::string_view name) { return entry_number(name, "xl/worksheets/sheet"); }

std::string extract_wordml_text(std::string_view xml, std::string_view p, std::size_t max_chars) {
  BoundedText out(max_chars);
  wordml_lines(xml, p, out);
  return out.take();
}

std::vector<std::string> read_shared_strings(std::string_view xml, std::size_t max_count, bool* cut) {
  std::vector<std::string> out;
  if (cut) *cut = false;
  Pieces items(xml, "<si>");
  std::string_view si;
  while (items.next(si)) {
    if (out.size() >= max_count) {
      if (cut) *cut = true;
      break;
    }
    si = before(si, "</si>");
    std::string text;
    Pieces runs(si, "<t");
    std::string_view piece;
    while (runs.next(piece)) {
      size_t gt = piece.find('>');
      if (gt == std::string_view::npos) continue;
      text.append(before(piece.substr(gt + 1), "</t>"));
    }
    out.push_back(decode_xml_entities(text));
  }
  return out;
}

std::string sheet_rows_text(std::string_view xml, const std::vector<std::string>& shared,
                            std::size_t max_chars) {
  BoundedText out(max_chars);
  SheetSource src{shared};
  sheet_rows(xml, src, out);
  return out.take();
}

std::expected<std::string, std::string> extract_office_text(std::string_view bytes, OfficeKind kind,
                                                            const OfficeLimits& lim) {
  auto a = Archive::open(bytes, lim);
  if (!a) return std::unexpected(kNotOffice);
  std::string xml;
  switch (kind) {
    case OfficeKind::Docx: {
      auto rc = a->read("word/document.xml", xml);
      if (auto big = too_large(rc)) return std::unexpected(*big);
      if (rc != EntryRead::Ok) return std::unexpected(kNoBody);
      return extract_wordml_text(xml, "w", lim.chars);
    }
    case OfficeKind::Pptx: {
      BoundedText out(lim.chars);
      std::uint64_t n = 0;
      for (const auto& name : numbered_entries(*a, "ppt/slides/slide")) {
        if (out.full()) break;
        ++n;
        auto rc = a->read(name, xml);
        if (auto big = too_large(rc)) return std::unexpected(*big);
        if (rc != EntryRead::Ok) continue;
        out.add("【第 " + std::to_string(n) + " 页】\n");
        wordml_lines(xml, "a", out);
        out.add("\n\n");
      }
      return out.take();
    }
    case OfficeKind::Xlsx: {
      std::vector<std::string> shared;
      SheetSource src{shared};
      src.cells_left = lim.cells;
      auto rc = a->read("xl/sharedStrings.xml", xml);
      if (auto big = too_large(rc)) return std::unexpected(*big);
      if (rc == EntryRead::Ok) shared = read_shared_strings(xml, lim.shared_strings, &src.shared_cut);
      BoundedText out(lim.chars);
      std::uint64_t n = 0;
      for (const auto& name : numbered_entries(*a, "xl/worksheets/sheet")) {
        if (out.full() || src.stopped) break;
        ++n;
        rc = a->read(name, xml);
        if (auto big = too_large(rc)) return std::unexpected(*big);
        if (rc != EntryRead::Ok) continue;
        out.add("【工作表 " + std::to_string(n) + "】\n");
        sheet_rows(xml, src, out);
        if (!src.stopped) out.add("\n");
      }
      return out.take();
    }
  }
  return std::unexpected(kNotOffice);
}

}  // namespace sx
