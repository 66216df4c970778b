/*
 * Opens, creates, overwrites and removes files by descriptor, so that below Full nothing outside
 * the work folder is reached by a path. place_for resolves a path to its canonical form, checks it
 * against the root for the level, and returns a Place holding an open root descriptor and a path
 * relative to it. Later opens go through Place::open_rel, which confines them again, since the
 * tree may change after the check. Errors travel as errno values, with EXDEV standing for a path
 * that leaves the root, and confine_error_text turns them into words.
 */
#include "tools/confine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <vector>

#include "tools/workspace.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

// When set, open_beneath skips the system call and uses the link-free walk straight away.
std::atomic<bool> g_no_openat2{false};

// Empty parts and "." are dropped, so "a//./b/" gives a and b. ".." is kept for the caller to
// refuse.
std::vector<std::string> components(const std::string& rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string c = rel.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// Opens without following any link at all: a link anywhere on the way fails.
int open_no_links(int base, const std::string& rel, int flags, mode_t mode) {
  auto parts = components(rel);
  if (parts.empty()) return ::openat(base, ".", flags | O_CLOEXEC, mode);
  int cur = base;
  // Each step opens one folder relative to the last and closes the one before. base belongs to the
  // caller and is never closed here; errno is saved around close, which may overwrite it.
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    if (parts[k] == "..") {
      if (cur != base) ::close(cur);
      errno = EXDEV;
      return -1;
    }
    int next = ::openat(cur, parts[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    if (cur != base) ::close(cur);
    if (next < 0) {
      errno = e;
      return -1;
    }
    cur = next;
  }
  int fd = -1;
  // The same error the kernel gives for leaving the base, so both ways of opening end in the same
  // refusal.
  if (parts.back() == "..") errno = EXDEV;
  else fd = ::openat(cur, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int e = errno;
  if (cur != base) ::close(cur);
  errno = e;
  return fd;
}

int open_beneath(int base, const std::string& rel, int flags, mode_t mode) {
  if (!g_no_openat2.load()) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a mode given without a creating flag, where openat would ignore it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // Links are still followed here as long as they stay beneath base, unlike in open_no_links.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, base, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
    // Only a kernel without the call falls through to the walk. Any other error is the answer, so
    // a refused path is not tried a second way.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  }
  return open_no_links(base, rel, flags, mode);
}

// Leaves a leading "." out, so paths built step by step read "a/b" and not "./a/b".
std::string join_rel(const std::string& a, const std::string& b) {
  if (a.empty() || a == ".") return b;
  return a + "/" + b;
}

}  // namespace

void set_openat2_disabled(bool off) { g_no_openat2 = off; }

// A missing or unknown level becomes Ws, so a misspelt word never grants Full.
ToolLevel parse_tool_level(const std::optional<std::string>& level) {
  if (level && *level == "read") return ToolLevel::Read;
  if (level && *level == "full") return ToolLevel::Full;
  return ToolLevel::Ws;
}

std::string outside_refusal(ToolLevel level) {
  if (level == ToolLevel::Read) return "当前是「仅限查看」权限，只能查看工作文件夹里的文件。";
  return "当前是「仅限工作区」权限，不能访问工作文件夹以外的文件。需要的话请用户切换到「完全权限」，或者把文件复制进工作文件夹。";
}

std::string confine_error_text(int err, ToolLevel level) {
  if (err == EXDEV && level != ToolLevel::Full) return outside_refusal(level);
  if (err == kNotRegular) return "不是普通文件";
  return errno_text(err);
}

// The source is left at -1, so only one of the two closes the descriptor. Without the self check,
// an object moved onto itself would close its own.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Place::open_rel(const std::string& r, int flags, mode_t mode) const {
  if (confined) return open_beneath(base, r, flags, mode);
  return ::openat(base, r.empty() ? "." : r.c_str(), flags | O_CLOEXEC, mode);
}

// With root "/w", "/w/a/b" gives "a/b" and "/w" gives ".". The root "/" already ends in the slash,
// so only one character is cut; otherwise "/etc" would lose its first letter.
std::optional<std::string> Place::rel_of_canonical(const std::string& cp) const {
  if (!path_within(cp, canon_root)) return std::nullopt;
  if (cp.size() == canon_root.size()) return ".";
  return cp.substr(canon_root == "/" ? 1 : canon_root.size() + 1);
}

std::string Place::abs_of(const std::string& r) const {
  if (r.empty() || r == ".") return canon_root;
  return canon_root == "/" ? "/" + r : canon_root + "/" + r;
}

// Opens an entry found in a folder. One not known as a link is opened with O_NOFOLLOW, so a link
// put there since fails or is not followed. A link is resolved first, its target must lie under
// the root, and child_rel then names the target rather than the link.
int Place::open_entry(int dirfd, const std::string& dir_rel, const std::string& name, bool is_link, int flags,
                      std::string* child_rel) const {
  if (!is_link) {
    if (child_rel) *child_rel = join_rel(dir_rel, name);
    return ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  }
  std::string target = abs_of(join_rel(dir_rel, name));
  char* r = ::realpath(target.c_str(), nullptr);
  if (!r) return -1;
  std::string real = r;
  ::free(r);
  auto rel_real = rel_of_canonical(real);
  if (!rel_real) {
    errno = EXDEV;
    return -1;
  }
  if (child_rel) *child_rel = *rel_real;
  return open_rel(*rel_real, flags);
}

// "a/b/c" gives "a/b" and "c", and "c" alone gives "." and "c". The root gives an empty name,
// which callers must check before creating anything.
std::pair<std::string, std::string> Place::split() const {
  if (rel == "." || rel.empty()) return {".", ""};
  size_t k = rel.rfind('/');
  if (k == std::string::npos) return {".", rel};
  return {rel.substr(0, k), rel.substr(k + 1)};
}

std::expected<Place, std::string> place_for(const std::string& ws, const std::string& resolved,
                                            ToolLevel level, bool follow_last) {
  std::optional<std::string> canon;
  size_t k = resolved.rfind('/');
  std::string last = k == std::string::npos ? resolved : resolved.substr(k + 1);
  // A path ending in a slash, "." or ".." has no last name to keep, so it is resolved whole even
  // when the link itself is wanted.
  if (follow_last || last.empty() || last == "." || last == "..") {
    canon = canonical_nearest(resolved);
  } else {
    // The link itself, in its canonical folder.
    std::string parent = k == std::string::npos ? "" : (k == 0 ? "/" : resolved.substr(0, k));
    if (auto cp = canonical_nearest(parent)) canon = (*cp == "/" ? "/" : *cp + "/") + last;
  }
  Place pl;
  if (level == ToolLevel::Full) {
    pl.canon_root = "/";
    if (!canon) return std::unexpected("路径无法解析：" + utf8_lossy(resolved));
    pl.holder = std::make_shared<Fd>(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!pl.holder->ok()) return std::unexpected(errno_text(errno));
  } else {
    const std::string w = workspace_root(ws);
    if (w.empty()) return std::unexpected(outside_refusal(level));
    char* r = ::realpath(w.c_str(), nullptr);
    if (!r) return std::unexpected("工作文件夹不存在：" + utf8_lossy(w));
    pl.canon_root = r;
    ::free(r);
    // This compares canonical paths, so a link or ".." leading out of the work folder is caught
    // here before anything is opened.
    if (!canon || !path_within(*canon, pl.canon_root)) return std::unexpected(outside_refusal(level));
    pl.holder = std::make_shared<Fd>(::open(pl.canon_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!pl.holder->ok()) return std::unexpected(outside_refusal(level));
    pl.confined = true;
  }
  // base is just the number of the descriptor that holder owns, valid as long as some copy of the
  // Place keeps holder alive.
  pl.base = pl.holder->get();
  pl.canon = *canon;
  // Below Full, the containment check above guarantees a value here.
  pl.rel = *pl.rel_of_canonical(*canon);
  return pl;
}

// Returns 0 or an errno value. For "a/b" it tries "a", then "a/b", making whichever is absent;
// folders already made stay when a later one fails.
int make_dirs_at(const Place& where, const std::string& rel) {
  std::string prefix = ".";
  for (const auto& c : components(rel)) {
    std::string next = join_rel(prefix, c);
    int fd = where.open_rel(next, O_PATH | O_DIRECTORY);
    if (fd < 0 && errno == ENOENT) {
      Fd parent(where.open_rel(prefix, O_PATH | O_DIRECTORY));
      if (!parent.ok()) return errno;
      // EEXIST is no failure, as someone else may have made the folder meanwhile. The open that
      // follows tells whether it really is a folder.
      if (::mkdirat(parent.get(), c.c_str(), 0777) != 0 && errno != EEXIST) return errno;
      fd = where.open_rel(next, O_PATH | O_DIRECTORY);
    }
    // Something other than a folder holds the name, which is reported as already existing.
    if (fd < 0) return errno == ENOTDIR ? EEXIST : errno;
    ::close(fd);
    prefix = next;
  }
  return 0;
}

// Returns 0 or an errno value. A write may take only part of the data, so the offset moves by what
// was taken and the rest is tried again.
int write_all(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(w);
  }
  return 0;
}

namespace {

// Writes over an existing regular file in place, as a plain write does: the
// file keeps its permission bits, owner and other names, and a file the user
// may not write refuses. The room for the new content is taken first, so a
// full disk fails before the old content is touched. -1 when the name no
// longer holds a regular file (swapped meanwhile): the caller looks again.
int overwrite_in_place(int dirfd, const std::string& name, const std::function<int(int fd)>& fill,
                       std::optional<mode_t> mode, std::optional<off_t> size) {
  // No link is followed at the name, and a pipe put there meanwhile cannot block.
  int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // A link, a vanished name or a pipe without a reader means that the name changed since it was
  // looked at; other errors are final.
  if (fd < 0) return errno == ELOOP || errno == ENOENT || errno == ENXIO ? -1 : errno;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  int rc = 0;
  // Changed only when the bits differ, because fchmod fails for a user who may write the file but
  // does not own it.
  if (mode && (st.st_mode & 07777) != *mode && ::fchmod(fd, *mode) != 0) rc = errno;
  // Only errors about room or size count. A file system that cannot reserve space is written to
  // all the same.
  if (!rc && size && *size > st.st_size && ::fallocate(fd, 0, 0, *size) != 0 &&
      (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
    rc = errno;
  if (!rc) rc = fill(fd);
  if (!rc) {
    // The offset after fill is the new length. Writing 4 bytes over 10 leaves it at 4, and the cut
    // removes the old tail; it also drops reserved room that was not used.
    off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd, end) != 0) rc = errno;
  }
  if (::close(fd) != 0 && !rc) rc = errno;
  return rc;
}

}  // namespace

// Creates the name if it is free, overwrites a regular file in place, and replaces a link or
// special file by renaming a new file over it. size is used only for overwriting, and fill must
// write from the descriptor's current position.
int write_file_at(int dirfd, const std::string& name, const std::function<int(int fd)>& fill,
                  std::optional<mode_t> mode, bool* existed, std::optional<off_t> size) {
  // A name that changes under us between the looks below is looked at again,
  // a few times; whatever it became, no link at it is ever followed.
  for (int round = 0; round < 8; ++round) {
    // O_EXCL makes this fail with EEXIST for anything at the name, even a dangling link, so a
    // success means the file is ours to remove on failure.
    int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (existed) *existed = false;
      // fchmod sets the exact bits, while the 0666 given at creation is reduced by the umask.
      int rc = mode && ::fchmod(fd, *mode) != 0 ? errno : 0;
      if (!rc) rc = fill(fd);
      if (::close(fd) != 0 && !rc) rc = errno;
      if (rc) ::unlinkat(dirfd, name.c_str(), 0);
      return rc;
    }
    if (errno != EEXIST) return errno;
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The name went away between the two calls, so the next round tries to create it again.
      if (errno == ENOENT) continue;
      return errno;
    }
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (existed) *existed = true;
    if (S_ISREG(st.st_mode)) {
      int rc = overwrite_in_place(dirfd, name, fill, mode, size);
      if (rc >= 0) return rc;
      continue;
    }
    // A link (that may point anywhere) or a special file: a new file takes
    // its name, so nothing outside is ever written through it.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    for (int tries = 0; tries < 16 && fd < 0; ++tries) {
      // Cutting the name to 200 bytes keeps the whole at 217 or less, below the usual limit of
      // 255.
      tmp = "." + name.substr(0, 200) + ".sx" + std::to_string(rng() % 1000000000ULL) + ".tmp";
      fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    int rc = mode && ::fchmod(fd, *mode) != 0 ? errno : 0;
    if (!rc) rc = fill(fd);
    if (::close(fd) != 0 && !rc) rc = errno;
    // The rename replaces the link itself and leaves its target alone. Until then the old entry
    // stays in place, so a failed fill loses nothing.
    if (!rc && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) rc = errno;
    if (rc) ::unlinkat(dirfd, tmp.c_str(), 0);
    return rc;
  }
  return EAGAIN;
}

// Fills out with the whole file or returns an error. The type is checked on the open descriptor,
// so it holds for the very file that is read.
int read_regular(int fd, std::uint64_t limit, std::string& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegular;
  if (static_cast<std::uint64_t>(st.st_size) > limit) return EFBIG;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // One byte more than allowed tells a file that grew since fstat.
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    // With a limit of 100 and a size of 40, the buffer starts at 41. If the file grew to fill it,
    // the buffer becomes 101, and filling that too proves the file is over the limit.
    if (got == out.size()) {
      if (out.size() > limit) break;
      out.resize(static_cast<size_t>(std::min<std::uint64_t>(limit + 1, out.size() * 2 + 65536)));
    }
    ssize_t k = ::read(fd, out.data() + got, out.size() - got);
    if (k < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      out.clear();
      return e;
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  if (got > limit) {
    out.clear();
    return EFBIG;
  }
  out.resize(got);
  return 0;
}

// Removes a file, a link or a whole folder. Links are unlinked and never entered, and the first
// failure stops the work with what was already removed gone.
int remove_tree_at(int dirfd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0 ? 0 : errno;
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  // From here the stream owns fd, and closedir closes it, so that must wait until the entries
  // below are removed through fd.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return e;
  }
  // The names are gathered before anything is removed, as deleting entries while reading a folder
  // may disturb the listing.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int rc = 0;
  for (const auto& n : names)
    if ((rc = remove_tree_at(fd, n)) != 0) break;
  ::closedir(d);
  if (rc) return rc;
  return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace sx
