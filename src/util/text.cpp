/*
 * Checks, repairs, trims, lowercases and cuts UTF-8 text held in byte strings, and also parses
 * unsigned numbers and formats error and size texts. Decoding rests on one strict decoder, which
 * reports a malformed sequence as length 0. Callers then differ: the validity check stops, the
 * lossy copy skips the whole broken part, and the code point walkers step one byte through
 * utf8_next. Results are new strings, so the input views need to live only for the call.
 */
#include "util/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace sx {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t seq_len(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  char32_t v;
  char32_t min;
  // `min` is the smallest value that needs this length, so an overlong form is refused at the end:
  // C0 AF decodes to 0x2F, below 0x80, and gives 0. On failure `cp` is left unwritten.
  if ((c & 0xE0) == 0xC0) { n = 2; v = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; v = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; v = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The length of the maximal subpart of an ill-formed sequence at s[i]: the
// lead byte and the continuation bytes that could still have completed it.
// A character cut short is one bad sequence, not one per byte.
size_t bad_subpart_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t need;
  // The narrowed ranges shut out overlong forms, surrogates and values above 0x10FFFF at the
  // second byte. E0 80 therefore gives 1, while E2 82 followed by 'A' gives 2.
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t n = 1;
  for (size_t k = 0; k < need && i + n < s.size(); ++k) {
    unsigned char d = b(i + n);
    bool ok = k == 0 ? (d >= lo && d <= hi) : (d & 0xC0) == 0x80;
    if (!ok) break;
    ++n;
  }
  return n;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = seq_len(s, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad_subpart_len(s, i);
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = seq_len(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `i` must be below s.size(), as the lead byte is read unchecked. An invalid byte counts as one
// U+FFFD of length 1, so loops always advance; a cut-short E2 82 gives two here but a single mark
// in utf8_lossy.
size_t utf8_next(std::string_view s, size_t i, char32_t* cp) {
  size_t n = seq_len(s, i, cp);
  if (n == 0) {
    *cp = 0xFFFD;
    n = 1;
  }
  return n;
}

bool is_unicode_white_space(char32_t c) { return is_white_space(c); }

namespace {
// Trailing space goes either way; `left` decides only about leading space. For " a " first is 1
// and last_end is 2, giving "a", or " a" when `left` is false. Invalid bytes read as U+FFFD, so
// they count as text and are kept.
std::string trim_unicode_sides(std::string_view s, bool left) {
  // Walk code points; remember the first and last non-space positions.
  size_t i = 0, first = std::string_view::npos, last_end = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = utf8_next(s, i, &cp);
    if (!is_white_space(cp)) {
      if (first == std::string_view::npos) first = i;
      last_end = i + n;
    }
    i += n;
  }
  if (first == std::string_view::npos) return {};
  if (!left) first = 0;
  return std::string(s.substr(first, last_end - first));
}
}  // namespace

std::string trim_unicode(std::string_view s) { return trim_unicode_sides(s, true); }
std::string trim_end_unicode(std::string_view s) { return trim_unicode_sides(s, false); }

bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

// Works on bytes, so wider spaces such as U+00A0 stay.
std::string trim_ascii(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  auto b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

bool starts_with(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool ends_with(std::string_view s, std::string_view p) { return s.ends_with(p); }

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The caller must pass a valid code point: surrogates and values above 0x10FFFF are not checked
// for. 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_lower_unicode(std::string_view s) {
  // The C library's case table for Unicode, independent of the user's locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp;
    i += utf8_next(s, i, &cp);
    // Without the locale, letters beyond ASCII keep their case. The result may differ from the
    // input in byte length, and each invalid byte comes out as U+FFFD.
    if (utf8) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    append_utf8(out, cp);
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: after 1844674407370955161 a final 5 still fits,
    // and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string errno_text(int err) {
  char buf[256];
  // This strerror_r returns the text and may leave `buf` unused, so only `m` is read.
  const char* m = strerror_r(err, buf, sizeof buf);
  return std::string(m) + " (os error " + std::to_string(err) + ")";
}

// Counts code points, not bytes, so a valid character is never split.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    char32_t cp;
    i += utf8_next(s, i, &cp);
  }
  return std::string(s.substr(0, i));
}

}  // namespace sx

namespace sx {

std::string size_text(double bytes) {
  constexpr double kMiB = 1048576.0, kGiB = 1073741824.0;
  char b[64];
  // Written as a negation so that NaN becomes 0 along with negative sizes.
  if (!(bytes >= 0)) bytes = 0;
  if (bytes < kGiB) {
    double mb = std::round(bytes / kMiB);
    // A small but non-empty size shows as 1 MB, not 0 MB.
    if (bytes > 0 && mb < 1) mb = 1;
    std::snprintf(b, sizeof b, "%.0f MB", mb);
  } else {
    std::snprintf(b, sizeof b, "%.1f GB", bytes / kGiB);
  }
  return b;
}

}  // namespace sx
