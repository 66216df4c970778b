/*
 * Lists, reads, writes, edits, creates and deletes files and folders for the Agent, returning
 * either a result text or an error text. The operations share one path: the given path is joined
 * to the work folder, place_for turns it into a Place or refuses it, and the file work then goes
 * through descriptors opened from that Place. Writing, editing and deleting open the parent folder
 * first and act on the last name inside it. Listing is a recursive walk whose line count and
 * visited folders are shared by all levels in one Walk.
 */
#include "tools/file_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "attach/attachment.hpp"
#include "attach/text_decode.hpp"
#include "tools/tool_text.hpp"
#include "tools/workspace.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

// Counts entries over the whole listing, nested ones included, not per folder.
constexpr size_t kListMax = 400;

// The failure text of an open or write: a step out of the work folder reads
// as the level's refusal, anything else as `prefix` and the system's text.
std::string failed(const std::string& prefix, int err, ToolLevel level) {
  if (err == EXDEV && level != ToolLevel::Full) return outside_refusal(level);
  return prefix + confine_error_text(err, level);
}

std::string last_name(const std::string& p) {
  size_t k = p.rfind('/');
  return k == std::string::npos ? p : p.substr(k + 1);
}

using Visited = std::set<std::pair<dev_t, ino_t>>;

// Device and inode identify a folder whatever path led to it. A failed fstat gives false, so a
// folder that can't be identified is not entered.
bool first_visit(Visited& seen, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return seen.insert({st.st_dev, st.st_ino}).second;
}

// `raw` goes to system calls and `name` is only for display, since the lossy conversion may no
// longer match the entry on disk.
struct ListEntry {
  std::string raw;    // the name as the system gives it
  std::string name;   // as text
  std::string lower;
  bool is_dir = false;
  bool is_link = false;
  bool real_dir = false;
  bool has_size = false;
  std::uint64_t size = 0;
};

// Holds a reference to the Place, which must outlive the walk.
struct Walk {
  const Place& place;
  size_t max_depth;
  std::string root_rel;  // the listed folder, relative to the place's base
  std::vector<std::string> lines;
  size_t count = 0;
  Visited seen;
};

// Unlike first_visit this records nothing, so a link can be tested for display before it is
// decided whether to walk it.
bool seen_before(const Visited& seen, int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && seen.contains({st.st_dev, st.st_ino});
}

// Whether a canonical path relative to the base lies in the folder `root`
// (also relative to the base; "." is the base itself).
bool rel_within(const std::string& rel, const std::string& root) {
  return root == "." || rel == root || path_within(rel, root);
}

std::string link_text(int dirfd, const std::string& name) {
  // readlinkat adds no terminating zero, so the text is cut to the returned length. A failure
  // gives an empty text.
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
  return n < 0 ? std::string() : utf8_lossy(std::string_view(buf.data(), static_cast<size_t>(n)));
}

void walk_tree(Walk& w, int dirfd, const std::string& dir_rel, size_t level) {
  // closedir also closes the descriptor given to fdopendir. The duplicate keeps `dirfd` usable for
  // the fstatat, readlinkat and open_entry calls and leaves it to its owner.
  int dupfd = ::dup(dirfd);
  if (dupfd < 0) return;
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    ::close(dupfd);
    return;
  }
  // The folder is read whole and its stream closed before any child is entered: sorting needs all
  // names, and the recursion then holds no open streams.
  std::vector<ListEntry> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    ListEntry le;
    le.raw = n;
    le.name = utf8_lossy(n);
    le.lower = to_lower_unicode(le.name);
    struct stat st;
    // Without following links, so the size of a link is that of the link itself. If this fails the
    // entry is still listed, with empty parentheses for the size.
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      le.has_size = true;
      le.size = static_cast<std::uint64_t>(st.st_size);
      le.is_link = S_ISLNK(st.st_mode);
      le.real_dir = S_ISDIR(st.st_mode);
    }
    // The second fstatat follows the link and overwrites `st`, so the fields above must be taken
    // first. A link to a folder counts as a folder here; a dangling link is shown like a file.
    le.is_dir = le.real_dir || (le.is_link && ::fstatat(dirfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode));
    entries.push_back(std::move(le));
  }
  ::closedir(d);
  // Folders come first, then names without regard to case. Names equal in lower case, such as "A"
  // and "a", keep the order in which they were read.
  std::stable_sort(entries.begin(), entries.end(), [](const ListEntry& a, const ListEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.lower < b.lower;
  });
  const std::string indent(level * 2, ' ');
  // False once the walk has passed through a link to a folder outside the listed one; everything
  // below that link is then outside too, unless it leads back in.
  const bool walking_inside = rel_within(dir_rel, w.root_rel);
  for (const auto& e : entries) {
    // Callers up the recursion meet the same test in their own loops, so the whole walk ends here.
    if (w.count >= kListMax) return;
    ++w.count;
    const std::string note = is_valid_utf8(e.raw) ? "" : "  " + std::string(kNameNotUtf8);
    if (!e.is_dir) {
      w.lines.push_back(indent + e.name + "  (" + (e.has_size ? format_size(e.size) : "") + ")" + note);
      continue;
    }
    // Such a folder takes a line and counts toward the limit but is never opened, even when it is
    // a link.
    if (is_skipped_folder(e.raw)) {
      w.lines.push_back(indent + e.name + "/  （已跳过）");
      continue;
    }
    std::string child_rel;
    Fd child;
    // A link is opened before the depth test because how its line looks depends on where it leads.
    // If the open fails, for example because the target is outside the work folder, the entry is
    // shown as a plain folder and not entered.
    if (e.is_link) {
      child = Fd(w.place.open_entry(dirfd, dir_rel, e.raw, true, O_RDONLY | O_DIRECTORY, &child_rel));
      // A folder's contents belong under its own path: a link to a folder
      // that this listing shows elsewhere (or a loop) is shown as a link.
      if (child.ok() && (rel_within(child_rel, w.root_rel) || seen_before(w.seen, child.get()))) {
        w.lines.push_back(indent + e.name + "/  → " + link_text(dirfd, e.raw) + note);
        continue;
      }
    }
    w.lines.push_back(indent + e.name + "/" + note);
    // With max_depth 3, levels 0, 1 and 2 are printed: at level 2, 2 + 1 >= 3 stops the descent.
    if (level + 1 >= w.max_depth) continue;
    if (!e.is_link) {
      child = Fd(w.place.open_entry(dirfd, dir_rel, e.raw, false, O_RDONLY | O_DIRECTORY, &child_rel));
      // Reached through a link to a folder outside the listing, a folder of
      // the listing itself is not walked twice.
      if (!walking_inside && rel_within(child_rel, w.root_rel)) continue;
    }
    // The folder is recorded just before it is walked. Of two links to the same outside folder,
    // the first is therefore expanded and the second is shown with its target.
    if (child.ok() && first_visit(w.seen, child.get())) walk_tree(w, child.get(), child_rel, level + 1);
  }
}

}  // namespace

// The comparison is exact and case-sensitive: "build" is skipped, "Build" is not.
bool is_skipped_folder(const std::string& name) {
  static const char* const kSkip[] = {".git",   "dist",   "venv",   "build",  ".venv",       ".idea",
                                      ".next",  "target", ".cache", ".vscode", "__pycache__", "node_modules"};
  for (const char* s : kSkip)
    if (name == s) return true;
  return false;
}

std::string file_extension(const std::string& name) {
  size_t k = name.rfind('.');
  // A dot at the start marks a hidden file, not an extension: ".bashrc" gives nothing, while
  // "a.tar.gz" gives "gz".
  if (k == std::string::npos || k == 0) return {};
  return to_lower_unicode(name.substr(k + 1));
}

// Splits at commas and spaces and strips leading "*." and "." from each piece. "*.CPP, .h" splits
// into "*.CPP", an empty piece and ".h", and gives "cpp" and "h". A bare "*" or "*.*" adds
// nothing.
std::vector<std::string> match_file_types(const std::string& file_types) {
  std::vector<std::string> out;
  size_t i = 0;
  // With `<=` an empty text still makes one pass. The last piece sets i to size + 1, which ends
  // the loop.
  while (i <= file_types.size()) {
    size_t j = file_types.find_first_of(", ", i);
    if (j == std::string::npos) j = file_types.size();
    std::string piece = trim_unicode(std::string_view(file_types).substr(i, j - i));
    i = j + 1;
    std::string_view v = piece;
    while (v.starts_with("*.")) v.remove_prefix(2);
    while (v.starts_with('.')) v.remove_prefix(1);
    std::string ext = to_lower_unicode(v);
    if (!ext.empty() && ext != "*") out.push_back(ext);
  }
  return out;
}

std::string display_relative_path(const std::string& root, const std::string& file) {
  if (!path_within(file, root) || file.size() == root.size()) return file;
  // Drops the root and the slash after it: for root "/w", "/w/a/b" loses 3 characters and becomes
  // "a/b". The root "/" is its own slash, so only 1 character goes.
  std::string rel = root.empty() ? file : file.substr(root == "/" ? 1 : root.size() + 1);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

ToolResult exec_list_files(const std::string& ws, const std::string& path, std::uint64_t depth, ToolLevel level) {
  const std::string resolved = join_workspace_path(ws, path);
  const std::string shown = utf8_lossy(resolved);
  auto place = place_for(ws, resolved, level, true);
  if (!place) return std::unexpected(place.error());
  Fd root(place->open(O_RDONLY | O_DIRECTORY));
  if (!root.ok()) {
    // errno is still that of the open, as nothing in between makes a system call. Every other
    // failure reads as "not a folder".
    if (errno == EXDEV && level != ToolLevel::Full) return std::unexpected(outside_refusal(level));
    return std::unexpected(shown + " 不是文件夹");
  }
  // The depth is brought into 1 to 6 while still 64 bits wide: 0 becomes 1 and 9 becomes 6.
  Walk w{*place, depth == 0 ? 1 : static_cast<size_t>(std::min<std::uint64_t>(depth, 6)), place->rel, {}, 0, {}};
  // The listed folder counts as visited from the start, so no path leading back to it is walked
  // again.
  first_visit(w.seen, root.get());
  walk_tree(w, root.get(), place->rel, 0);
  if (w.lines.empty()) return shown + " 是空文件夹";
  if (w.count >= kListMax) w.lines.push_back("……项目太多，只列出前 400 项，可以指定子文件夹再看");
  std::string out = shown + "：\n";
  for (size_t k = 0; k < w.lines.size(); ++k) {
    if (k) out += '\n';
    out += w.lines[k];
  }
  return out;
}

ToolResult exec_read_file(const std::string& ws, const std::string& path, std::uint64_t start_line,
                          std::uint64_t max_lines, ToolLevel level) {
  const std::string resolved = join_workspace_path(ws, path);
  const std::string shown = utf8_lossy(resolved);
  auto place = place_for(ws, resolved, level, true);
  if (!place) return std::unexpected(place.error());
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. Such files then fail in read_regular.
  Fd fd(place->open(O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return std::unexpected("文件不存在：" + shown);
    return std::unexpected(failed("读取失败：", e, level));
  }
  struct stat st;
  // A folder is answered with a listing two levels deep; the line arguments are ignored.
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return exec_list_files(ws, path, 2, level);
  std::string bytes;
  if (int e = read_regular(fd.get(), kToolReadLimit, bytes); e != 0)
    return std::unexpected(e == EFBIG ? "读取失败：文件太大（超过 60 MB）" : failed("读取失败：", e, level));
  fd = Fd();

  static const char* const kDocs[] = {"pdf", "doc", "xls", "docx", "pptx", "xlsx"};
  const std::string ext = file_extension(last_name(resolved));
  bool doc = std::any_of(std::begin(kDocs), std::end(kDocs), [&](const char* d) { return ext == d; });
  // A zero byte in the first 8000 bytes marks content that is not handled as plain text. It goes
  // the way of the document types, whatever its extension.
  if (doc || std::string_view(bytes).substr(0, 8000).find('\0') != std::string_view::npos)
    return describe_attachment(shown, attachment_from_bytes(resolved, std::move(bytes)));

  const std::string text = decode_text_bytes(bytes);
  // Frees the raw bytes, which may be tens of megabytes, before the lines are split.
  bytes = std::string();
  const auto lines = split_text_lines(text);
  const std::uint64_t total = lines.size();
  // Line numbers start at 1. With start_line 11 and max_lines 5, s is 11 and e is 10 + 5 = 15, or
  // the last line if that comes sooner, so lines[10] to lines[14] are shown. A max_lines of 0
  // means 2000, and more than 5000 is cut to 5000.
  const std::uint64_t s = start_line == 0 ? 1 : start_line;
  const std::uint64_t n = max_lines == 0 ? 2000 : std::min<std::uint64_t>(max_lines, 5000);
  const std::uint64_t e = std::min<std::uint64_t>(s - 1 + n, total);
  std::string out = shown;
  if (s > 1 || e < total)
    out += "（共 " + std::to_string(total) + " 行，显示第 " + std::to_string(s) + "-" + std::to_string(e) + " 行）：\n";
  else
    out += "（共 " + std::to_string(total) + " 行）：\n";
  char num[32];
  // The early stop allows four bytes, the longest UTF-8 character, for each unit of the 40000
  // limit, so a huge file isn't built up in full just to be cut.
  for (std::uint64_t k = s; k <= e; ++k) {
    std::snprintf(num, sizeof num, "%5llu", static_cast<unsigned long long>(k));
    out += num;
    out += "│";
    out += lines[k - 1];
    out += '\n';
    // Past the cut nothing more can show.
    if (out.size() > 40000 * 4 + 64) break;
  }
  return truncate_with_notice(out, 40000);
}

ToolResult exec_write_file(const std::string& ws, const std::string& path, const std::string& content,
                           ToolLevel level) {
  const std::string resolved = join_workspace_path(ws, path);
  const std::string shown = utf8_lossy(resolved);
  struct stat st;
  // Taken before the write, since afterwards the file exists either way; it picks between
  // "overwritten" and "created" in the result.
  const bool existed = ::stat(resolved.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) return std::unexpected(shown + " 是文件夹");
  auto place = place_for(ws, resolved, level, true);
  if (!place) return std::unexpected(place.error());
  auto [parent, name] = place->split();
  if (name.empty()) return std::unexpected(shown + " 是文件夹");
  if (int e = make_dirs_at(*place, parent); e != 0) return std::unexpected(failed("创建文件夹失败：", e, level));
  // O_PATH gives a handle that only serves as the base for the next call and needs no read
  // permission on the folder. The write then stays in this folder even if its path is renamed
  // meanwhile.
  Fd dir(place->open_rel(parent, O_PATH | O_DIRECTORY));
  if (!dir.ok()) return std::unexpected(failed("写入失败：", errno, level));
  int e = write_file_at(dir.get(), name, [&](int fd) { return write_all(fd, content); }, std::nullopt, nullptr,
                        static_cast<off_t>(content.size()));
  // The name may have become a folder since the stat above.
  if (e == EISDIR) return std::unexpected(shown + " 是文件夹");
  if (e != 0) return std::unexpected(failed("写入失败：", e, level));
  return "已" + std::string(existed ? "覆盖" : "创建") + " " + shown + "（" +
         std::to_string(split_text_lines(content).size()) + " 行）";
}

ToolResult exec_edit_file(const std::string& ws, const std::string& path, const std::string& old_text,
                          const std::string& new_text, bool replace_all, ToolLevel level) {
  const std::string resolved = join_workspace_path(ws, path);
  const std::string shown = utf8_lossy(resolved);
  auto place = place_for(ws, resolved, level, true);
  if (!place) return std::unexpected(place.error());
  const std::string read_failed = "读取 " + shown + " 失败：";
  std::string text;
  {
    Fd fd(place->open(O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd.ok()) return std::unexpected(failed(read_failed, errno, level));
    if (int e = read_regular(fd.get(), kToolReadLimit, text); e != 0) return std::unexpected(failed(read_failed, e, level));
  }
  // Stricter than reading, because the whole text is written back: a lossy conversion would change
  // bytes far from the edit.
  if (!is_valid_utf8(text)) return std::unexpected(read_failed + "stream did not contain valid UTF-8");
  // Must come before the counting loop: an empty text is found at every position and the search
  // would never advance.
  if (old_text.empty()) return std::unexpected("old_text 不能为空；要新建文件请用 write_file");
  std::string from = old_text, to = new_text;
  // Lets an old_text with plain line ends match a file with CRLF: "a\nb" is searched as "a\r\nb",
  // and the new text is converted alike so that the inserted lines fit. An old_text that already
  // has CRLF leaves both texts as given.
  if (text.find("\r\n") != std::string::npos && from.find("\r\n") == std::string::npos) {
    from = sx::replace_all(from, "\n", "\r\n");
    to = sx::replace_all(to, "\n", "\r\n");
  }
  size_t count = 0;
  // Counts matches that don't overlap: "aa" occurs once in "aaa".
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + from.size())) ++count;
  if (count == 0)
    return std::unexpected("在 " + shown + " 里没找到要替换的原文。请先用 read_file 看准原文（注意空格和缩进），再重试");
  if (count > 1 && !replace_all)
    return std::unexpected("要替换的原文在 " + shown + " 里出现了 " + std::to_string(count) +
                           " 次。请多带几行上下文让它唯一，或者设置 replace_all=true");
  // The `sx::` is needed because the parameter `replace_all` hides the function of that name.
  std::string out = replace_all ? sx::replace_all(text, from, to) : [&] {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  }();
  auto [parent, name] = place->split();
  Fd dir(place->open_rel(parent, O_PATH | O_DIRECTORY));
  if (!dir.ok()) return std::unexpected(failed("写入失败：", errno, level));
  if (int e = write_file_at(dir.get(), name, [&](int fd) { return write_all(fd, out); }, std::nullopt, nullptr,
                            static_cast<off_t>(out.size()));
      e != 0)
    return std::unexpected(failed("写入失败：", e, level));
  return "已修改 " + shown + "（替换了 " + std::to_string(replace_all ? count : 1) + " 处）";
}

ToolResult exec_make_dir(const std::string& ws, const std::string& path, ToolLevel level) {
  const std::string resolved = join_workspace_path(ws, path);
  auto place = place_for(ws, resolved, level, true);
  if (!place) return std::unexpected(place.error());
  if (int e = make_dirs_at(*place, place->rel); e != 0) return std::unexpected(failed("创建文件夹失败：", e, level));
  return "已创建文件夹 " + utf8_lossy(resolved);
}

ToolResult exec_delete_path(const std::string& ws, const std::string& path, ToolLevel level) {
  const std::string resolved = join_workspace_path(ws, path);
  const std::string shown = utf8_lossy(resolved);
  struct stat st;
  // A link stands for itself here: one whose target is gone can be removed too.
  if (::lstat(resolved.c_str(), &st) != 0) return std::unexpected("不存在：" + shown);
  const char kSelf[] = "不能删除工作文件夹本身或它的上级文件夹";
  // The arguments are in this order on purpose: it asks whether the work folder lies inside the
  // path to delete. With work folder "/w/p", "/w" is refused and "/w/p/a" goes on.
  if (path_within(workspace_root(ws), resolved)) return std::unexpected(kSelf);
  // The last link is not followed, so deleting a link removes the link and leaves its target
  // alone.
  auto place = place_for(ws, resolved, level, false);
  if (!place) return std::unexpected(place.error());
  // The same test on real paths: a link or a differently spelled path may
  // still name the work folder or a folder above it.
  if (auto cw = canonical_nearest(workspace_root(ws)); cw && path_within(*cw, place->canon))
    return std::unexpected(kSelf);
  // An unknown home folder, given as empty text, switches this test off.
  if (auto home = canonical_nearest(home_dir()); !home_dir().empty() && home && path_within(*home, place->canon))
    return std::unexpected("不能删除主文件夹或它的上级文件夹");
  auto [parent, name] = place->split();
  // The name is empty when the place is its own base, which has no parent entry to remove it from.
  if (name.empty()) return std::unexpected(kSelf);
  Fd dir(place->open_rel(parent, O_PATH | O_DIRECTORY));
  if (!dir.ok()) return std::unexpected(failed("删除失败：", errno, level));
  if (int e = remove_tree_at(dir.get(), name); e != 0) return std::unexpected(failed("删除失败：", e, level));
  return "已删除 " + shown;
}

}  // namespace sx
