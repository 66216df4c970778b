/*
 * Turns bytes of unknown encoding into UTF-8 and offers small helpers for cleaning up the result.
 * The two entry points try encodings from the most to the least certain: a byte order mark, then
 * valid UTF-8, then GBK, and last UTF-8 with replacement characters. GBK runs through a state
 * machine that looks up two-byte codes in a table built once per process, and four-byte codes by
 * formula or through iconv. That machine has a strict mode, used for guessing, where the first bad
 * sequence ends the attempt, and a lenient mode that replaces and goes on.
 */
#include "attach/text_decode.hpp"

#include <iconv.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "util/text.hpp"

namespace sx {
namespace {

// U+FFFD as UTF-8.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

void put_utf8(std::string& out, char32_t cp) { append_utf8(out, cp); }

// UTF-16 after its byte order mark: unpaired surrogates and an odd last byte
// become U+FFFD.
std::string decode_utf16(std::string_view b, bool big_endian) {
  std::string out;
  // A two-byte unit grows to at most three UTF-8 bytes, and a four-byte surrogate pair stays at
  // four, so half as much again is enough for well-formed input.
  out.reserve(b.size() + b.size() / 2);
  // Reads two bytes at i, so callers check i + 1 < b.size() first.
  auto unit = [&](size_t i) -> char32_t {
    auto hi = static_cast<unsigned char>(b[big_endian ? i : i + 1]);
    auto lo = static_cast<unsigned char>(b[big_endian ? i + 1 : i]);
    return (char32_t(hi) << 8) | lo;
  };
  size_t i = 0;
  while (i + 1 < b.size()) {
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < b.size()) {
        char32_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
          // U+1F600.
          put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      // Only the high surrogate has been consumed here. The unit after it is read again by the
      // loop, so an ordinary character following a stray surrogate survives.
      out += kReplacement;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      put_utf8(out, u);
    }
  }
  // The loop needs two bytes, so i stops short of the end only when the length is odd.
  if (i < b.size()) out += kReplacement;
  return out;
}

// One GB18030 byte sequence through the C library's converter; nothing when
// it has no mapping.
std::optional<char32_t> iconv_one(iconv_t cd, const unsigned char* seq, size_t n) {
  // Room for the longest GB18030 sequence; n must not exceed 4.
  char in[4];
  for (size_t k = 0; k < n; ++k) in[k] = static_cast<char>(seq[k]);
  // Two slots, so that a sequence converting to two code points is noticed by the length check
  // below instead of failing for lack of room.
  char32_t outv[2] = {0, 0};
  char* ip = in;
  size_t il = n;
  char* op = reinterpret_cast<char*>(outv);
  size_t ol = sizeof outv;
  // Puts the shared converter back into its initial state, so a sequence that failed earlier
  // cannot influence this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return std::nullopt;
  // Accept exactly one code point: four of the eight output bytes must be used.
  if (ol != sizeof outv - sizeof(char32_t)) return std::nullopt;
  return outv[0];
}

// Owns one converter. iconv_open reports failure as (iconv_t)-1, not null, so ok() compares with
// that value and the destructor closes only a handle that was really opened.
struct IconvHandle {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  IconvHandle() { cd = iconv_open("UTF-32LE", "GB18030"); }
  ~IconvHandle() {
    if (ok()) iconv_close(cd);
  }
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// 126 lead bytes (0x81 to 0xFE) times 190 trail bytes (0x40 to 0x7E and 0x80 to 0xFE; 0x7F is not
// a trail byte).
constexpr size_t kTwoBytePointers = 126 * 190;

// The two-byte index, pointer → code point (0 = none), built once from the
// C library's GB18030 tables.
const std::array<char16_t, kTwoBytePointers>& two_byte_index() {
  // The initialisation of a function-local static runs once even when several threads arrive
  // together; afterwards the table is only read, so it needs no lock.
  static const auto table = [] {
    auto t = std::make_unique<std::array<char16_t, kTwoBytePointers>>();
    t->fill(0);
    IconvHandle h;
    // Without a converter the table stays all zero, and gbk_decode then reports every two-byte
    // sequence as malformed.
    if (!h.ok()) return t;
    for (size_t p = 0; p < kTwoBytePointers; ++p) {
      unsigned lead = 0x81 + static_cast<unsigned>(p / 190);
      unsigned trail = static_cast<unsigned>(p % 190);
      // Steps over 0x7F: offsets 0 to 62 become 0x40 to 0x7E, and 63 to 189 become 0x80 to 0xFE.
      // Pointer 16293 is 85 * 190 + 143, which gives lead 0xD6 and trail 0xD0.
      trail += trail < 0x3F ? 0x40 : 0x41;
      unsigned char seq[2] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)};
      auto cp = iconv_one(h.cd, seq, 2);
      // Entries are 16 bits wide, so a code point beyond the BMP is left at 0 here instead of
      // being truncated.
      if (cp && *cp < 0x10000) (*t)[p] = static_cast<char16_t>(*cp);
    }
    // Six two-byte codes that the C library maps outside the BMP; the web's
    // index keeps them in the private use area.
    static constexpr std::pair<unsigned, char16_t> pua[] = {
        {0xFE51, 0xE816}, {0xFE52, 0xE817}, {0xFE53, 0xE818},
        {0xFE6C, 0xE831}, {0xFE76, 0xE83B}, {0xFE91, 0xE855}};
    // The inverse of the split above: 0xFE51 lands at 125 * 190 + 0x51 - 0x40 = 23767.
    for (auto [code, cp] : pua) {
      unsigned lead = code >> 8, trail = code & 0xFF;
      (*t)[(lead - 0x81) * 190 + trail - (trail < 0x7F ? 0x40 : 0x41)] = cp;
    }
    return t;
  }();
  return *table;
}

// The four-byte ranges: the standard's formula for the supplementary planes,
// the C library's tables for the rest.
std::optional<char32_t> four_byte_code_point(uint32_t pointer, const unsigned char* seq,
                                             std::unique_ptr<IconvHandle>& h) {
  // The four-byte space has a hole between the BMP part and the supplementary part, and ends at
  // the pointer for U+10FFFF.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
  if (pointer == 7457) return char32_t(0xE7C7);
  // Pointer 189000 (bytes 90 30 81 30) is U+10000, and 1237575 is 0x10000 + 1048575 = U+10FFFF.
  if (pointer >= 189000) return char32_t(0x10000 + pointer - 189000);
  // The converter is opened only when a sequence needs it and is kept by the caller for the rest
  // of the text. A failed open is kept too, so it is not repeated for each sequence.
  if (!h) h = std::make_unique<IconvHandle>();
  if (!h->ok()) return std::nullopt;
  return iconv_one(h->cd, seq, 4);
}

// The decoder's state machine. With `stop_at_error` it returns at the first
// malformed sequence (the caller then discards the text).
std::string gbk_decode(std::string_view in, bool* malformed, bool stop_at_error) {
  const auto& index = two_byte_index();
  std::unique_ptr<IconvHandle> four;
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  *malformed = false;
  // The bytes of an unfinished sequence, 0 meaning none. They fill in order, so a non-zero third
  // implies the other two; that is why the loop tests the deepest state first.
  unsigned first = 0, second = 0, third = 0;
  // Records the error and tells the call site whether to return at once. Call sites adjust i and
  // clear the state before calling it, so decoding can simply continue.
  auto error = [&] {
    *malformed = true;
    out += kReplacement;
    return stop_at_error;
  };
  size_t i = 0;
  while (i < in.size()) {
    auto byte = static_cast<unsigned char>(in[i]);
    if (third != 0) {
      if (byte < 0x30 || byte > 0x39) {
        // second, third and this byte are read again as fresh input.
        i -= 2;
        first = second = third = 0;
        if (error()) return out;
        continue;
      }
      // Mixed-radix number with digits of 10, 126 and 10 values after the lead. For 84 31 A4 39 it
      // is 3 * 12600 + 1 * 1260 + 35 * 10 + 9 = 39419.
      uint32_t pointer = (first - 0x81) * (10 * 126 * 10) + (second - 0x30) * (10 * 126) +
                         (third - 0x81) * 10 + (byte - 0x30);
      unsigned char seq[4] = {static_cast<unsigned char>(first), static_cast<unsigned char>(second),
                              static_cast<unsigned char>(third), byte};
      first = second = third = 0;
      // All four bytes are well formed by now, so they are consumed together even when no code
      // point exists for them; that yields a single U+FFFD.
      ++i;
      auto cp = four_byte_code_point(pointer, seq, four);
      if (!cp) {
        if (error()) return out;
      } else {
        put_utf8(out, *cp);
      }
      continue;
    }
    if (second != 0) {
      if (byte >= 0x81 && byte <= 0xFE) {
        third = byte;
        ++i;
        continue;
      }
      // second and this byte are read again.
      i -= 1;
      first = second = 0;
      if (error()) return out;
      continue;
    }
    if (first != 0) {
      // A digit is never a two-byte trail, so it can only be the second byte of a four-byte
      // sequence.
      if (byte >= 0x30 && byte <= 0x39) {
        second = byte;
        ++i;
        continue;
      }
      unsigned lead = first;
      first = 0;
      char16_t cp = 0;
      // For any other byte cp stays 0, the same value the table uses for "no mapping", so both
      // cases share the error path below.
      if ((byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFE)) {
        unsigned offset = byte < 0x7F ? 0x40 : 0x41;
        cp = index[(lead - 0x81) * 190 + (byte - offset)];
      }
      if (cp != 0) {
        put_utf8(out, cp);
        ++i;
        continue;
      }
      // An ASCII byte after a bad lead is read again as itself.
      if (byte >= 0x80) ++i;
      if (error()) return out;
      continue;
    }
    ++i;
    if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else if (byte == 0x80) {
      // A lone 0x80 is the euro sign, as in code page 936.
      out += "\xE2\x82\xAC";
    } else if (byte == 0xFF) {
      if (error()) return out;
    } else {
      first = byte;
    }
  }
  // Input that ends inside a sequence yields one U+FFFD however many bytes were pending.
  if (first != 0 || second != 0 || third != 0) error();
  return out;
}

}  // namespace

// Lenient mode: decodes to the end whatever it meets. `malformed` is written unconditionally and
// must not be null.
std::string decode_gbk(std::string_view bytes, bool* malformed) {
  return gbk_decode(bytes, malformed, false);
}

// UTF-8 has to be tested before GBK, because many runs of UTF-8 bytes also form valid GBK pairs,
// while GBK text seldom passes as UTF-8. The bytes D6 D0 fail the UTF-8 test, since D0 is no
// continuation byte, and then decode as one GBK character.
std::string decode_text_bytes(std::string_view b) {
  if (b.size() >= 3 && b.starts_with("\xEF\xBB\xBF")) return utf8_lossy(b.substr(3));
  if (b.starts_with("\xFF\xFE")) return decode_utf16(b.substr(2), false);
  if (b.starts_with("\xFE\xFF")) return decode_utf16(b.substr(2), true);
  if (is_valid_utf8(b)) return std::string(b);
  bool malformed = false;
  std::string gbk = gbk_decode(b, &malformed, true);
  if (!malformed) return gbk;
  return utf8_lossy(b);
}

namespace {

// How many bytes at the end of `b` are the start of a UTF-8 character whose
// rest is missing (0 to 3).
size_t cut_utf8_tail(std::string_view b) {
  const size_t n = b.size();
  // Walks back to the last byte that starts a character; four steps cover the longest one. A tail
  // of E4 B8 finds E4 at back = 2, which needs 3 bytes, so 2 are cut. With E4 B8 AD, need equals
  // back and nothing is cut.
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(b[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::string decode_text_prefix(std::string_view b) {
  if (b.starts_with("\xFF\xFE") || b.starts_with("\xFE\xFF")) {
    const bool big = b[0] == '\xFE';
    std::string_view body = b.substr(2);
    // An odd last byte is half a unit; decode_utf16 would turn it into U+FFFD.
    body = body.substr(0, body.size() & ~size_t{1});
    if (body.size() >= 2) {
      // The high byte of the last unit is its first byte in big-endian order and its second in
      // little-endian order.
      auto hi = static_cast<unsigned char>(body[body.size() - (big ? 2 : 1)]);
      if (hi >= 0xD8 && hi <= 0xDB) body.remove_suffix(2);  // half of a surrogate pair
    }
    return decode_utf16(body, big);
  }
  // This trimming fits UTF-8 only. The GBK attempts below start again from `b`, since a complete
  // GBK pair such as D6 D0 would lose its D0 here.
  const std::string_view whole = b.substr(0, b.size() - cut_utf8_tail(b));
  if (whole.size() >= 3 && whole.starts_with("\xEF\xBB\xBF")) return utf8_lossy(whole.substr(3));
  if (is_valid_utf8(whole)) return std::string(whole);
  // In GBK the cut may have left a lead byte, or up to three bytes of a
  // four-byte sequence (lead, digit, lead).
  auto at = [&](size_t back) { return static_cast<unsigned char>(b[b.size() - back]); };
  auto lead = [](unsigned char c) { return c >= 0x81 && c <= 0xFE; };
  auto digit = [](unsigned char c) { return c >= 0x30 && c <= 0x39; };
  // Drops as little as possible: k = 0 tries the full input, and a longer cut is tried only when
  // the shorter one did not decode and the tail has the shape of an unfinished sequence. The bound
  // on k also keeps at() inside the input.
  for (size_t k = 0; k <= 3 && k <= b.size(); ++k) {
    const bool unfinished = k == 0 || (k == 1 && lead(at(1))) || (k == 2 && lead(at(2)) && digit(at(1))) ||
                            (k == 3 && lead(at(3)) && digit(at(2)) && lead(at(1)));
    if (!unfinished) continue;
    bool malformed = false;
    std::string gbk = gbk_decode(b.substr(0, b.size() - k), &malformed, true);
    if (!malformed) return gbk;
  }
  // Uses the trimmed view, so the cut at the end does not add a replacement character of its own.
  return utf8_lossy(whole);
}

// A ">" outside a tag is kept, and an unclosed "<" drops the rest of the text. Nothing is put in
// place of a tag, so "a</p><p>b" becomes "ab".
std::string strip_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_tag = false;
  for (char c : s) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>' && in_tag) {
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  return out;
}

// Scans left to right and does not look again at inserted text: "aaa" with "aa" replaced by "b"
// gives "ba". An empty `from` would match at the same position forever.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t k = s.find(from, pos);
    if (k == std::string_view::npos) break;
    out.append(s.substr(pos, k - pos));
    out.append(to);
    pos = k + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string decode_xml_entities(std::string_view s) {
  // The passes run in this order. "&amp;lt;" holds no "&lt;" in the first pass and becomes "&lt;"
  // in the last one, where it stays.
  static constexpr std::pair<std::string_view, std::string_view> steps[] = {
      {"&lt;", "<"},  {"&gt;", ">"},    {"&quot;", "\""}, {"&apos;", "'"},
      {"&#39;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"},
  };
  std::string cur(s);
  for (const auto& [from, to] : steps)
    if (cur.find(from) != std::string::npos) cur = replace_all(cur, from, to);
  return cur;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which is one per character in valid
// UTF-8.
std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Cuts just before the character after the n-th, so continuation bytes stay with their character:
// for "a中b" and n = 2 the cut is at byte 4. A text with n or fewer characters comes back whole.
// The result points into the storage of `s` and must not outlive it.
std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

}  // namespace sx
