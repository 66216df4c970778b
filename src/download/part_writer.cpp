/*
 * Writes one answer's bytes into a part file, or into a stage file that later takes the part's
 * place by a rename. After open() writes follow the descriptor's own position; after open_at() or
 * seek() they go to the offset in at_, which moves on with each successful write. stage_from()
 * copies the agreed head of the part into the stage and leaves the descriptor behind it, so that
 * write() simply continues. commit_stage() then closes and renames, while drop_stage() or the
 * destructor removes the stage.
 */
#include "download/part_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "download/side_files.hpp"
#include "download/transfer.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {
namespace fs = std::filesystem;

std::size_t same_prefix(const fs::path& part, std::uint64_t at, const char* d, std::size_t n) {
  int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[64 << 10];
  std::size_t same = 0;
  while (same < n) {
    std::size_t want = std::min(sizeof buf, n - same);
    ssize_t got = ::pread(fd, buf, want, static_cast<off_t>(at + same));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    auto k = static_cast<std::size_t>(got);
    auto mm = std::mismatch(buf, buf + k, d + same);
    // The count is taken up to the first difference. For n = 100000, a full first block gives
    // 65536, and a mismatch at index 10 of the second makes the result 65546.
    same += static_cast<std::size_t>(mm.first - buf);
    if (mm.first != buf + k) break;
  }
  ::close(fd);
  return same;
}

void cut_part(const fs::path& part, std::uint64_t n) {
  int fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // The size is compared first because ftruncate would also grow a file, filling it with zeros: a
  // 50-byte part stays at 50 when n is 80.
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > n) (void)::ftruncate(fd, static_cast<off_t>(n));
  ::close(fd);
}

namespace {

// The kernel's copy goes in steps of this size, so a stop asked meanwhile
// is seen within about a second on a slow disk.
constexpr std::uint64_t kCopyStep = 64 << 20;

// The first n bytes of `from` into `to` (at its start); the kernel copies
// them where it can. A stop that answers true ends it between steps.
std::expected<void, std::string> copy_head(int from, int to, std::uint64_t n, const std::function<bool()>& stop) {
  // copy_file_range moves both offsets itself, so if it fails midway the buffered copy takes over
  // at the same place, with nothing copied twice or skipped.
  off_t in = 0, out = 0;
  bool kernel = true;
  char buf[64 << 10];
  while (static_cast<std::uint64_t>(in) < n) {
    if (stop && stop()) return std::unexpected(std::string("已暂停"));
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - static_cast<std::uint64_t>(in), kCopyStep));
    if (kernel) {
      ssize_t k = ::copy_file_range(from, &in, to, &out, want, 0);
      if (k > 0) continue;
      if (k < 0 && errno == EINTR) continue;
      if (k == 0) return std::unexpected(std::string("文件比预期短"));
      kernel = false;  // not across these files: copy through a buffer
    }
    ssize_t got = ::pread(from, buf, std::min(want, sizeof buf), in);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno_text(errno));
    if (got == 0) return std::unexpected(std::string("文件比预期短"));
    if (auto r = transfer::write_all(to, buf, static_cast<std::size_t>(got), static_cast<std::uint64_t>(out)); !r)
      return r;
    in += got;
    out += got;
  }
  // Copying with explicit offsets leaves the descriptor's position at 0. Without this seek the
  // next plain write would land on top of the copied head.
  if (::lseek(to, out, SEEK_SET) < 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

PartWriter::~PartWriter() {
  close();
  drop_stage();
}

std::expected<void, std::string> PartWriter::open(const fs::path& p, bool append) {
  fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
  if (fd_ < 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> PartWriter::open_at(const fs::path& p, std::uint64_t at) {
  fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return std::unexpected(errno_text(errno));
  at_ = at;
  return {};
}

std::uint64_t PartWriter::length() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool PartWriter::truncate(std::uint64_t n) { return fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(n)) == 0; }

std::expected<void, std::string> PartWriter::write(const char* d, std::size_t n) {
  if (!at_) return transfer::write_all(fd_, d, n);
  auto r = transfer::write_all(fd_, d, n, *at_);
  // The offset moves only after a full success; on an error it still names the start of the piece
  // that failed.
  if (r) *at_ += n;
  return r;
}

bool PartWriter::sync() { return fd_ >= 0 && ::fdatasync(fd_) == 0; }

std::expected<void, std::string> PartWriter::stage_from(const fs::path& part, std::uint64_t at,
                                                        const std::function<bool()>& stop) {
  // Closing also clears at_, so writes to the stage follow the descriptor's position and not an
  // offset meant for the part.
  close();
  drop_stage();
  stage_ = part_stage_path(part);
  int from = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return std::unexpected(errno_text(errno));
  fd_ = ::open(stage_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    // The error number is saved because the close below may change errno.
    int e = errno;
    ::close(from);
    return std::unexpected(errno_text(e));
  }
  auto r = copy_head(from, fd_, at, stop);
  ::close(from);
  return r;
}

std::expected<void, std::string> PartWriter::commit_stage(const fs::path& part) {
  if (stage_.empty()) return {};
  // The stage is closed before the rename, so an error reported by the close leaves the part
  // untouched. On either failure stage_ stays set, and drop_stage() can still remove the file.
  if (auto r = finish(); !r) return r;
  if (auto r = transfer::rename_file(stage_, part); !r) return r;
  stage_.clear();
  return {};
}

void PartWriter::drop_stage() {
  if (stage_.empty()) return;
  close();
  transfer::remove_quietly(stage_);
  stage_.clear();
}

std::expected<void, std::string> PartWriter::finish() {
  if (fd_ < 0) return {};
  int r = ::close(fd_);
  // The descriptor is forgotten even when the close failed, so that the destructor doesn't close
  // the number a second time.
  fd_ = -1;
  at_.reset();
  if (r != 0) return std::unexpected(errno_text(errno));
  return {};
}

void PartWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  at_.reset();
}

}  // namespace sx
