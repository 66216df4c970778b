// Text of a page message before it is read as JSON.
#include <string>
#include <string_view>

#include "shell/message_text.hpp"
#include "util/text.hpp"

namespace sx::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of a "\uXXXX" escape starting at `at`, or -1.
long escaped_unit(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long v = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int h = hex_value(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool is_high(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string mend_lone_surrogates(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  size_t i = 0;
  while (i < json.size()) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i++];
      continue;
    }
    long u = escaped_unit(json, i);
    if (u < 0) {
      // Any other escape is copied as a pair, so an escaped backslash
      // before a "u" is never read as the start of an escape.
      out.append(json.substr(i, 2));
      i += 2;
      continue;
    }
    if (is_high(u) && is_low(escaped_unit(json, i + 6))) {
      out.append(json.substr(i, 12));
      i += 12;
      continue;
    }
    out.append(is_high(u) || is_low(u) ? std::string_view("\\ufffd") : json.substr(i, 6));
    i += 6;
  }
  // A surrogate that reached the text as bytes (not valid UTF-8) is
  // replaced the same way.
  return is_valid_utf8(out) ? out : utf8_lossy(out);
}

}  // namespace sx::shell
