// search_files: a case-insensitive literal search through the files below a
// folder, in the order the system lists them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <cerrno>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "attach/text_decode.hpp"
#include "tools/file_tools.hpp"
#include "tools/tool_text.hpp"
#include "tools/workspace.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

constexpr std::uint64_t kSearchFileMax = 2000000;
constexpr size_t kMaxResults = 200;

struct Pending {
  std::string rel;      // relative to the place's base
  std::string display;  // the folder's path as the search shows it
};

struct Search {
  std::string needle;
  std::vector<std::string> exts;
  std::string root_display;
  std::vector<std::string> results;
  size_t searched = 0;
  std::string bytes, lower;  // reused from file to file
  bool full() const { return results.size() >= kMaxResults; }
};

bool ext_wanted(const Search& s, const std::string& name) {
  if (s.exts.empty()) return true;
  std::string e = file_extension(name);
  if (e.empty()) return false;
  return std::find(s.exts.begin(), s.exts.end(), e) != s.exts.end();
}

constexpr auto kAsciiLower = [] {
  std::array<char, 256> t{};
  for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = static_cast<char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return t;
}();

bool is_ascii(std::string_view b) {
  size_t i = 0;
  for (; i + 8 <= b.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, b.data() + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < b.size(); ++i)
    if (static_cast<unsigned char>(b[i]) & 0x80) return false;
  return true;
}

// Adds the matching lines of one file. Lower-casing keeps every "\n" where it
// was, so a match in the lower-cased text lies on the same line number of the
// original text.
// The file's display path is made only when it has a result.
using DisplayFn = std::function<std::string()>;

void search_text(Search& s, const DisplayFn& display_of, std::string_view ov, std::string_view lv) {
  std::string display;
  const bool line_breaks_in_needle = s.needle.find_first_of("\r\n") != std::string::npos;
  size_t line_no = 1, lpos = 0, opos = 0;  // start of line `line_no` in each text
  auto find = [&](size_t from) -> size_t {
    if (from >= lv.size()) return std::string_view::npos;
    const void* p = ::memmem(lv.data() + from, lv.size() - from, s.needle.data(), s.needle.size());
    return p ? static_cast<size_t>(static_cast<const char*>(p) - lv.data()) : std::string_view::npos;
  };
  size_t hit = line_breaks_in_needle ? std::string_view::npos : find(0);
  while (hit != std::string_view::npos && !s.full()) {
    while (true) {
      size_t nl = lv.find('\n', lpos);
      if (nl == std::string_view::npos || nl >= hit) break;
      lpos = nl + 1;
      opos = ov.find('\n', opos) + 1;
      ++line_no;
    }
    size_t lend = lv.find('\n', lpos);
    if (lend == std::string_view::npos) lend = lv.size();
    size_t lend_raw = lend;
    if (lend < lv.size() && lend > lpos && lv[lend - 1] == '\r') --lend;
    // A match that reaches into the "\r" ending the line is no match of the line.
    if (hit + s.needle.size() <= lend) {
      size_t oend = ov.find('\n', opos);
      if (oend == std::string_view::npos) oend = ov.size();
      std::string_view line = ov.substr(opos, oend - opos);
      if (oend < ov.size() && line.ends_with('\r')) line.remove_suffix(1);
      std::string trimmed = trim_unicode(line);
      if (display.empty()) display = display_of();
      s.results.push_back(display + ":" + std::to_string(line_no) + ": " + std::string(utf8_prefix(trimmed, 200)));
      if (lend_raw >= lv.size()) break;
      hit = find(lend_raw + 1);
    } else {
      hit = find(hit + 1);
    }
  }
}

void ascii_lower(std::string_view in, std::string& out) {
  out.resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = kAsciiLower[static_cast<unsigned char>(in[i])];
}

void search_file(Search& s, int fd, const std::string& name_text, const DisplayFn& display_of) {
  std::string& bytes = s.bytes;
  if (read_regular(fd, kSearchFileMax, bytes) != 0) return;
  if (std::string_view(bytes).substr(0, 4000).find('\0') != std::string_view::npos) return;
  ++s.searched;
  if (is_ascii(name_text)) ascii_lower(name_text, s.lower);
  else s.lower = to_lower_unicode(name_text);
  if (s.lower.find(s.needle) != std::string::npos) {
    s.results.push_back(display_of() + "（文件名匹配）");
    if (s.full()) return;
  }
  // Plain ASCII (most source files) is its own decoding and has a cheap lower case.
  if (is_ascii(bytes)) {
    ascii_lower(bytes, s.lower);
    search_text(s, display_of, bytes, s.lower);
    return;
  }
  const std::string text = decode_text_bytes(bytes);
  search_text(s, display_of, text, to_lower_unicode(text));
}

void walk(Search& s, const Place& place, Fd root) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<Pending> stack{{place.rel, s.root_display}};
  bool first = true;
  while (!stack.empty() && !s.full()) {
    Pending cur = std::move(stack.back());
    stack.pop_back();
    Fd dir = first ? std::move(root) : Fd(place.open_rel(cur.rel, O_RDONLY | O_DIRECTORY));
    first = false;
    if (!dir.ok()) continue;
    struct stat dst;
    if (::fstat(dir.get(), &dst) != 0 || !seen.insert({dst.st_dev, dst.st_ino}).second) continue;
    int dupfd = ::dup(dir.get());
    DIR* d = dupfd >= 0 ? ::fdopendir(dupfd) : nullptr;
    if (!d) {
      if (dupfd >= 0) ::close(dupfd);
      continue;
    }
    const std::string prefix = cur.display.empty() ? "" : cur.display == "/" ? "/" : cur.display + "/";
    while (dirent* e = ::readdir(d)) {
      if (s.full()) break;
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      const std::string raw(n);
      unsigned char type = e->d_type;
      struct stat lst;
      bool have_lst = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dir.get(), e->d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_lst = true;
        type = S_ISDIR(lst.st_mode) ? DT_DIR : S_ISLNK(lst.st_mode) ? DT_LNK : S_ISREG(lst.st_mode) ? DT_REG : DT_FIFO;
      }
      // Kept as the system's bytes until the result text is made, so a name
      // that is not UTF-8 can still be told apart there.
      auto display = [&] { return prefix + raw; };
      if (type == DT_DIR) {
        if (!is_skipped_folder(raw)) stack.push_back({cur.rel == "." ? raw : cur.rel + "/" + raw, display()});
        continue;
      }
      if (type == DT_LNK) {
        struct stat tst;
        if (::fstatat(dir.get(), e->d_name, &tst, 0) == 0 && S_ISDIR(tst.st_mode)) {
          if (is_skipped_folder(raw)) continue;
          // Entered only where the level allows; the loop guard is `seen`.
          char* real = ::realpath(place.abs_of(cur.rel == "." ? raw : cur.rel + "/" + raw).c_str(), nullptr);
          if (!real) continue;
          auto rel = place.rel_of_canonical(real);
          ::free(real);
          if (rel) stack.push_back({*rel, display()});
          continue;
        }
      } else if (type != DT_REG) {
        continue;  // devices, pipes and sockets are never read
      }
      const std::string name_text = utf8_lossy(n);
      if (!ext_wanted(s, name_text)) continue;
      if (type == DT_LNK) {
        // The entry's own size decides, as for any file; the read below is
        // bounded all the same.
        if (!have_lst && ::fstatat(dir.get(), e->d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (static_cast<std::uint64_t>(lst.st_size) > kSearchFileMax) continue;
      }
      Fd f(place.open_entry(dir.get(), cur.rel, raw, type == DT_LNK, O_RDONLY | O_NONBLOCK | O_NOCTTY, nullptr));
      if (!f.ok()) continue;
      search_file(s, f.get(), name_text, [&] { return display_relative_path(s.root_display, display()); });
    }
    ::closedir(d);
  }
}

}  // namespace

ToolResult exec_search_files(const std::string& ws, const std::string& pattern, const std::string& path,
                             const std::string& file_types, ToolLevel level) {
  const std::string resolved = join_workspace_path(ws, path);
  const std::string shown = utf8_lossy(resolved);
  Search s;
  s.needle = to_lower_unicode(pattern);
  if (trim_unicode(s.needle).empty()) return std::unexpected("搜索内容不能为空");
  s.exts = match_file_types(file_types);
  auto place = place_for(ws, resolved, level, true);
  if (!place) return std::unexpected(place.error());
  Fd root(place->open(O_RDONLY | O_DIRECTORY));
  if (!root.ok() && errno == EXDEV && level != ToolLevel::Full) return std::unexpected(outside_refusal(level));
  s.root_display = resolved;
  if (root.ok()) walk(s, *place, std::move(root));
  if (s.results.empty())
    return "在 " + shown + " 的 " + std::to_string(s.searched) + " 个文件里没找到「" + pattern + "」";
  std::string out = "在 " + shown + " 里找到 " + std::to_string(s.results.size()) + " 处「" + pattern + "」" +
                    (s.full() ? "（只显示前 200 处）" : "") + "：\n";
  bool unopenable = false;
  for (size_t k = 0; k < s.results.size(); ++k) {
    if (k) out += '\n';
    if (!is_valid_utf8(s.results[k])) unopenable = true;
    out += utf8_lossy(s.results[k]);
  }
  if (unopenable) out += "\n（带 \uFFFD 的路径里有名字不是有效的 UTF-8，文件工具无法按这个名字打开）";
  return truncate_with_notice(out, 20000);
}

}  // namespace sx
