/*
 * Hashes a part file from its first byte and keeps the unfinished SHA-256 state in a process-wide
 * map, so that a later PartDigest for the same path can go on from there. Bytes enter through
 * add() as they arrive or through read_to() from the disk, and both move sha_ and covered_
 * together. keep() stores the state beside a stat stamp, which the constructor compares before it
 * takes the state back. The map is only touched under kept_mu.
 */
#include "download/part_digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {
namespace fs = std::filesystem;

namespace {

// What a part looked like when its state was kept: any write since changes
// its size or its modification time.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size,
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct Kept {
  Stamp stamp;
  Sha256 sha;
  std::uint64_t covered = 0;
};

std::mutex kept_mu;
std::map<std::string, Kept>& kept() {
  static std::map<std::string, Kept> m;
  return m;
}

// Large reads keep the system calls few; the digest is the slow part.
constexpr std::size_t kReadBlock = 4 << 20;

}  // namespace

PartDigest::PartDigest(fs::path part) : part_(std::move(part)) {
  auto now = stamp_of(part_);
  if (!now) return;
  std::lock_guard lk(kept_mu);
  auto it = kept().find(path_text(part_));
  if (it == kept().end() || !(it->second.stamp == *now)) return;
  sha_ = it->second.sha;
  covered_ = it->second.covered;
}

void PartDigest::add(std::uint64_t at, const char* d, std::size_t n) {
  // The digest takes bytes only in file order. With covered_ at 100, a block at 50 or 150 is
  // ignored whole, and read_to() can fetch the gap from the disk later.
  if (at != covered_ || n == 0) return;
  sha_.add(d, n);
  covered_ += n;
}

std::expected<void, std::string> PartDigest::read_to(std::uint64_t end, const std::function<bool()>& stop,
                                                     const std::function<void(std::uint64_t)>& progress) {
  if (covered_ >= end) return {};
  int fd = ::open(part_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  (void)::posix_fadvise(fd, static_cast<off_t>(covered_), 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buf(kReadBlock);
  std::expected<void, std::string> r;
  while (covered_ < end) {
    if (stop && stop()) break;
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - covered_));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(covered_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = std::unexpected(errno_text(errno));
      break;
    }
    // End of file before `end`: without this exit covered_ would stop moving and the loop would
    // never finish.
    if (n == 0) {
      r = std::unexpected(std::string("文件比预期的短"));
      break;
    }
    sha_.add(buf.data(), static_cast<std::size_t>(n));
    covered_ += static_cast<std::uint64_t>(n);
    if (progress) progress(covered_);
  }
  ::close(fd);
  return r;
}

void PartDigest::reset() {
  sha_ = Sha256();
  covered_ = 0;
}

void PartDigest::keep() const {
  auto now = stamp_of(part_);
  std::lock_guard lk(kept_mu);
  // State that covers more bytes than the file holds can't describe it, so an older entry is
  // erased too instead of being left for the next constructor.
  if (!now || covered_ == 0 || static_cast<std::uint64_t>(now->size) < covered_) {
    kept().erase(path_text(part_));
    return;
  }
  kept().insert_or_assign(path_text(part_), Kept{*now, sha_, covered_});
}

void PartDigest::forget(const fs::path& part) {
  std::lock_guard lk(kept_mu);
  kept().erase(path_text(part));
}

}  // namespace sx
