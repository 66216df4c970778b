/*
 * Builds the text a model gets for a path or an attachment: a folder becomes a listing, and any
 * other path is loaded as an attachment and described by its kind. Failures travel back as the
 * error side of the result. Attachment text is cut by characters and a listing by lines, and
 * either cut leaves a notice, so the model knows there is more. No state is kept between calls.
 */
#include "tools/tool_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "attach/text_decode.hpp"
#include "util/text.hpp"

namespace sx {

std::string truncate_with_notice(std::string_view text, std::size_t max_chars) {
  std::string_view head = utf8_prefix(text, max_chars);
  // Equal sizes mean the prefix is the whole text and nothing was cut. The notice comes on top of
  // `max_chars`.
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\n……（内容太长，已截断，只显示前 " + std::to_string(max_chars) + " 字）";
}

std::string format_size(std::uint64_t n) {
  // printf rounds an exact half to even, as the listing wants.
  char buf[64];
  auto d = static_cast<double>(n);
  // The unit is chosen before rounding, so 1048575 bytes print as "1024 KB"; 2560 bytes are 2.5
  // and print as "2 KB".
  if (n < 1024) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  else if (n < 1048576) std::snprintf(buf, sizeof buf, "%.0f KB", d / 1024.0);
  else if (n < 1073741824) std::snprintf(buf, sizeof buf, "%.1f MB", d / 1048576.0);
  else std::snprintf(buf, sizeof buf, "%.1f GB", d / 1073741824.0);
  return buf;
}

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // Only a "\r" right before a "\n" goes: "a\r\nb\r" gives "a" and "b\r". The views point into
    // `text`, which must outlive them.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::expected<std::string, std::string> describe_attachment(const std::string& shown, const Attachment& a) {
  if (!a.error.empty()) return std::unexpected(a.error);
  if (a.kind == "image")
    return shown + " 是一张图片（" + std::to_string(a.bytes) + " 字节）。图片内容需要用户在对话里上传后才能看。";
  std::string out = "文件 " + shown + " 的内容" + (a.truncated ? "（太长，已截断）" : "") + "：\n\n" + a.data;
  return truncate_with_notice(out, 20000);
}

std::expected<std::string, std::string> describe_file_for_read(const std::string& path) {
  std::string trimmed = trim_unicode(path);
  struct stat st;
  if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return list_dir_text(path);
  return describe_attachment(path, load_attachment(trimmed));
}

std::expected<std::string, std::string> list_dir_text(const std::string& path) {
  const std::string p = trim_unicode(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("打不开文件夹：" + errno_text(errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected("打不开文件夹：" + errno_text(e));
  }
  std::vector<std::string> folders, files;
  while (dirent* e = ::readdir(d)) {
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = utf8_lossy(raw);
    const std::string note = is_valid_utf8(raw) ? "" : "  " + std::string(kNameNotUtf8);
    struct stat st;
    // `d` owns the descriptor now, and closedir will close it. Links are not followed, so a link
    // to a folder is listed among the files; an entry that fails here keeps its name but shows no
    // size.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) files.push_back(name + note);
    else if (S_ISDIR(st.st_mode)) folders.push_back("[文件夹] " + name + note);
    else files.push_back(name + "  (" + format_size(static_cast<std::uint64_t>(st.st_size)) + ")" + note);
  }
  ::closedir(d);
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());
  const size_t total = folders.size() + files.size();
  std::string out = p + " 里有 " + std::to_string(total) + " 项：\n";
  size_t shown = 0;
  for (auto* list : {&folders, &files})
    for (const auto& line : *list) {
      // Leaves the inner loop only; the count stays at 500, so the files' turn then ends at once.
      if (shown == 500) break;
      if (shown) out += '\n';
      out += line;
      ++shown;
    }
  if (total > 500) out += "\n……还有 " + std::to_string(total - 500) + " 项没列出";
  return out;
}

}  // namespace sx
