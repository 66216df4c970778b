// HTML to plain lines for a model: whole-text passes, each linear in the
// page size.
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "attach/text_decode.hpp"
#include "tools/tool_text.hpp"
#include "tools/web_text.hpp"
#include "util/text.hpp"

namespace sx {
namespace {

bool ends_tag_name(const std::string& s, size_t i) {
  if (i >= s.size()) return true;
  char c = s[i];
  return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Drops every element of that name with its content; an element left open
// drops the rest of the page. "<header" is no start of "head".
std::string remove_elements(std::string text, std::string_view name) {
  const std::string lower = to_lower_ascii(text);
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  auto next_start = [&](size_t from) {
    for (size_t s = lower.find(open, from); s != std::string::npos; s = lower.find(open, s + 1))
      if (ends_tag_name(lower, s + open.size())) return s;
    return std::string::npos;
  };
  size_t start = next_start(0);
  if (start == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (start != std::string::npos) {
    out.append(text, pos, start - pos);
    size_t end = lower.find(close, start);
    if (end == std::string::npos) return out;
    pos = end + close.size();
    start = next_start(pos);
  }
  out.append(text, pos);
  return out;
}

constexpr const char* kBreakMarkers[] = {"</p>",  "<br>",  "<br/>", "<br />", "</div>",     "</li>",     "</h1>",
                                         "</h2>", "</h3>", "</h4>", "</tr>",  "</section>", "</article>"};

// A line break after each marker written all in lower or all in upper case.
// Markers start with "<" and hold no other, so one pass finds the same places
// as one replacement after the other.
std::string break_after_markers(const std::string& s) {
  static const auto upper = [] {
    std::vector<std::string> u;
    for (const char* m : kBreakMarkers) {
      std::string x = m;
      for (char& c : x)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      u.push_back(x);
    }
    return u;
  }();
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  size_t pos = 0;
  for (size_t lt = s.find('<'); lt != std::string::npos; lt = s.find('<', lt + 1)) {
    std::string_view at(s.data() + lt, s.size() - lt);
    size_t hit = 0;
    for (size_t m = 0; m < std::size(kBreakMarkers) && !hit; ++m)
      if (at.starts_with(kBreakMarkers[m]) || at.starts_with(upper[m])) hit = std::strlen(kBreakMarkers[m]);
    if (!hit) continue;
    out.append(s, pos, lt + hit - pos);
    out += '\n';
    pos = lt + hit;
    lt = pos - 1;
  }
  out.append(s, pos);
  return out;
}

bool ascii_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

void append_collapsed(std::string_view line, std::string& out) {
  bool pending = false, any = false;
  size_t i = 0;
  while (i < line.size()) {
    auto b = static_cast<unsigned char>(line[i]);
    size_t len = 1;
    bool space = ascii_space(b);
    if (b >= 0x80) {
      char32_t cp = 0;
      len = utf8_next(line, i, &cp);
      space = is_unicode_white_space(cp);
    }
    if (space) {
      pending = any;
    } else {
      if (pending) out += ' ';
      pending = false;
      any = true;
      out.append(line.substr(i, len));
    }
    i += len;
  }
}

std::string html_to_text(std::string_view html) {
  std::string text(html);
  for (const char* name : {"script", "style", "noscript", "svg", "head"}) text = remove_elements(std::move(text), name);
  text = decode_xml_entities(strip_tags(break_after_markers(text)));

  std::string out;
  out.reserve(text.size());
  bool first = true, prev_empty = false;
  for (std::string_view line : split_text_lines(text)) {
    size_t before = out.size();
    append_collapsed(line, out);
    bool empty = out.size() == before;
    if (!empty || first || !prev_empty) out += '\n';
    first = false;
    prev_empty = empty;
  }
  return out;
}

}  // namespace sx
