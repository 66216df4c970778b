#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "util/text.hpp"

namespace sx {
namespace {

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, std::string> write_to(const std::filesystem::path& p, std::string_view data,
                                          mode_t mode, bool sync) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // A file left from before keeps its old mode through O_TRUNC; files that
  // hold secrets must not stay readable by others that way. (A file of
  // another owner that we may still write cannot be changed: write anyway.)
  (void)::fchmod(fd, mode);
  auto r = write_all(fd, data);
  if (r && sync && ::fsync(fd) != 0) r = std::unexpected(errno_text(errno));
  if (::close(fd) != 0 && r) r = std::unexpected(errno_text(errno));
  return r;
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view data,
                                                   const WriteOptions& opt) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = opt.temp;
  if (tmp.empty()) {
    tmp = target;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }
  auto r = write_to(tmp, data, opt.mode, opt.sync);
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    if (opt.temp.empty()) ::unlink(tmp.c_str());
    return std::unexpected(errno_text(e));
  }
  if (opt.sync_dir) {
    // The rename itself is durable only once the folder is flushed.
    auto dir = target.parent_path();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

std::expected<void, std::string> write_file_direct(const std::filesystem::path& target,
                                                   std::string_view data, mode_t mode) {
  return write_to(target, data, mode, false);
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // Read straight into a string of the file's size; files that grow or
  // report no size (pipes, /proc) take further rounds.
  struct stat st {};
  std::size_t want = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  std::string out(want + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 65536));
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(errno_text(e));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

}  // namespace sx
