/*
 * Writes a text, copies a file and reads a file's bytes for the tools, each starting by turning
 * the named path into a Place with place_for. Both writers then go through write_place, which
 * makes the folders above and hands the content to write_file_at as a callback. Failures come back
 * as finished texts for the user, not as error numbers.
 */
#include "tools/chat_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "attach/text_decode.hpp"
#include "tools/workspace.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

// EXDEV below Full means the path left the work folder, so the refusal stands alone, without the
// prefix of the failed operation.
std::string failed(const std::string& prefix, int err, ToolLevel level) {
  if (err == EXDEV && level != ToolLevel::Full) return outside_refusal(level);
  return prefix + confine_error_text(err, level);
}

// Creates the folders above the place and writes the file through `fill`.
std::expected<void, std::string> write_place(const Place& place, const std::string& fail_prefix, ToolLevel level,
                                             const std::function<int(int)>& fill, std::optional<mode_t> mode,
                                             off_t size) {
  // An empty name means the place is its root folder itself, which cannot be written as a file.
  // The folders must exist before the parent is opened, and the write then goes by that descriptor
  // rather than by the path.
  auto [parent, name] = place.split();
  if (name.empty()) return std::unexpected(fail_prefix + errno_text(EISDIR));
  if (int e = make_dirs_at(place, parent); e != 0) return std::unexpected(failed("创建文件夹失败：", e, level));
  Fd dir(place.open_rel(parent, O_PATH | O_DIRECTORY));
  if (!dir.ok()) return std::unexpected(failed(fail_prefix, errno, level));
  if (int e = write_file_at(dir.get(), name, fill, mode, nullptr, size); e != 0) return std::unexpected(failed(fail_prefix, e, level));
  return {};
}

}  // namespace

std::expected<std::string, std::string> write_text_file(const std::string& path, const std::string& content) {
  const std::string p = trim_unicode(path);
  if (p.empty()) return std::unexpected("写入失败：" + errno_text(ENOENT));
  // Always at Full, so no work folder is needed and the one passed is empty. A link at the end is
  // followed to the file it leads to.
  auto place = place_for("", normalize_path(p), ToolLevel::Full, true);
  if (!place) return std::unexpected("写入失败：" + place.error());
  auto w = write_place(*place, "写入失败：", ToolLevel::Full, [&](int fd) { return write_all(fd, content); },
                       std::nullopt, static_cast<off_t>(content.size()));
  if (!w) return std::unexpected(w.error());
  return "已写入 " + p + "（" + std::to_string(utf8_chars(content)) + " 字）";
}

// The level governs dst alone; src is opened by its path as given. The destination is settled
// first, so a refused one leaves the source unopened.
std::expected<std::string, std::string> copy_file_to(const std::string& src, const std::string& dst,
                                                     const std::string& ws, ToolLevel level) {
  if (level == ToolLevel::Read) return std::unexpected("当前是「仅限查看」权限，不能修改文件或执行命令。请把修改方案告诉用户。");
  if (dst.empty()) return std::unexpected("复制失败：" + errno_text(ENOENT));
  auto place = place_for(ws, normalize_path(dst), level, true);
  if (!place) return std::unexpected(place.error());
  // Without O_NONBLOCK, opening a pipe that has no writer would hang here, before the type check
  // below can refuse it.
  Fd in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.ok()) return std::unexpected("复制失败：" + errno_text(errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return std::unexpected("复制失败：" + errno_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected("复制失败：" + errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected("复制失败：不是普通文件");
  int fl = ::fcntl(in.get(), F_GETFL);
  if (fl >= 0) ::fcntl(in.get(), F_SETFL, fl & ~O_NONBLOCK);
  auto copy = [&](int out) {
    char buf[1 << 16];
    for (;;) {
      // A source of 150000 bytes arrives as 65536, 65536 and 18928, then a read of 0 ends the
      // copy.
      ssize_t k = ::read(in.get(), buf, sizeof buf);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return errno;
      if (k == 0) return 0;
      if (int e = write_all(out, std::string_view(buf, static_cast<size_t>(k))); e != 0) return e;
    }
  };
  auto w = write_place(*place, "复制失败：", level, copy, st.st_mode & 07777, st.st_size);
  if (!w) return std::unexpected(w.error());
  return dst;
}

std::expected<std::string, std::string> read_agent_file(const std::string& ws, const std::string& path,
                                                        ToolLevel level, std::uint64_t limit) {
  auto place = place_for(ws, join_workspace_path(ws, path), level, true);
  if (!place) return std::unexpected(place.error());
  // Opened non-blocking for the same reason as in copy_file_to; read_regular refuses what is not a
  // regular file and clears the flag.
  Fd fd(place->open(O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) return std::unexpected(confine_error_text(errno, level));
  std::string bytes;
  if (int e = read_regular(fd.get(), limit, bytes); e != 0) return std::unexpected(confine_error_text(e, level));
  return bytes;
}

}  // namespace sx
