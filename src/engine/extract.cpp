#include "engine/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "util/paths.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

constexpr std::size_t kChunk = 1 << 20;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
  explicit operator bool() const { return fd >= 0; }
};

std::string open_failed(const fs::path& archive, int err) {
  return "打不开 " + path_text(archive) + "：" + errno_text(err);
}

// Opens the archive before anything is created, so a missing package leaves
// no empty destination behind.
std::expected<Fd, std::string> open_archive(const fs::path& archive) {
  Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(open_failed(archive, errno));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(open_failed(archive, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(open_failed(archive, EISDIR));
  return fd;
}

std::expected<void, std::string> make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return std::unexpected(errno_text(ec.value()));
  return {};
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// ---- size bound and undo ----------------------------------------------

constexpr std::uint64_t kMB = 1ull << 20;

// Counts the bytes written against the limit; knows the words for each cause.
class Budget {
 public:
  Budget(const fs::path& archive, const fs::path& dest, const ExtractLimits& lim) {
    std::error_code ec;
    package_ = fs::file_size(archive, ec);
    if (ec) package_ = 0;
    std::uint64_t bound = std::max(lim.floor, package_ > UINT64_MAX / std::max<std::uint64_t>(lim.ratio, 1)
                                                  ? UINT64_MAX
                                                  : package_ * lim.ratio);
    std::optional<std::uint64_t> free = lim.free_space;
    struct statvfs vs {};
    if (!free && ::statvfs(dest.c_str(), &vs) == 0)
      free = static_cast<std::uint64_t>(vs.f_bavail) * static_cast<std::uint64_t>(vs.f_frsize);
    limit_ = bound;
    if (free && *free < bound) {
      limit_ = *free;
      disk_ = true;
    }
  }
  // False once `n` more bytes would pass the limit.
  bool take(std::uint64_t n) {
    if (n > limit_ - std::min(used_, limit_)) return false;
    used_ += n;
    return true;
  }
  std::string text() const {
    if (disk_)
      return extract_error("磁盘空间不够，解压出的内容超过了剩余的 " + std::to_string(limit_ / kMB) +
                           " MB。已删除解压出的文件");
    return extract_error("解压出的内容超过 " + std::to_string(limit_ / kMB) + " MB（安装包只有 " +
                         std::to_string((package_ + kMB - 1) / kMB) +
                         " MB），安装包可能已损坏或不是引擎安装包。已删除解压出的文件");
  }

 private:
  std::uint64_t package_ = 0, limit_ = 0, used_ = 0;
  bool disk_ = false;
};

// What an extraction made, so an extraction stopped for its size can take it
// back: the whole destination when it made it, else each path it made.
class Undo {
 public:
  explicit Undo(const fs::path& dest) : dest_(dest) {
    std::error_code ec;
    made_dest_ = !fs::exists(fs::symlink_status(dest, ec));
  }
  // Notes `target` and those of its missing parents below the destination.
  void before_write(const fs::path& target) {
    std::vector<fs::path> fresh;
    std::error_code ec;
    for (fs::path p = target; !p.empty() && p != dest_ && p.has_relative_path(); p = p.parent_path()) {
      if (fs::exists(fs::symlink_status(p, ec))) {
        if (p == target) fresh.push_back(p);  // overwritten: it is ours now
        break;
      }
      fresh.push_back(p);
      if (p == p.parent_path()) break;
    }
    made_.insert(made_.end(), fresh.rbegin(), fresh.rend());
  }
  void made(const fs::path& p) { made_.push_back(p); }
  void roll_back() {
    std::error_code ec;
    if (made_dest_) {
      fs::remove_all(dest_, ec);
      return;
    }
    // Deepest first; a folder that still holds something not ours stays.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove(*it, ec);
  }

 private:
  fs::path dest_;
  bool made_dest_ = false;
  std::vector<fs::path> made_;
};

// Entries that only name files on the disk are unpacked; device nodes,
// pipes and sockets from a package are never made.
bool is_special_type(unsigned type) {
  type &= S_IFMT;
  return type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK;
}

// ---- tar.gz ----------------------------------------------------------

// The entry path as it goes under the destination: leading "/" and "."
// parts dropped; nothing when a ".." part appears (unless kept, for the
// writer to refuse) or nothing is left.
std::optional<std::string> tar_relative(const char* raw, bool keep_dotdot = false) {
  if (!raw) return std::nullopt;
  std::string_view s(raw);
  std::string out;
  while (!s.empty()) {
    auto slash = s.find('/');
    std::string_view part = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == ".." && !keep_dotdot) return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

struct ArchiveReadDel {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDel {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  if (s && *s) return s;
  int e = archive_errno(a);
  return e ? errno_text(e) : std::string("unknown error");
}

std::expected<void, std::string> extract_tar(const fs::path& archive_path, const fs::path& dest,
                                             const ExtractLimits& limits) {
  auto fd = open_archive(archive_path);
  if (!fd) return std::unexpected(fd.error());
  Undo undo(dest);
  if (auto r = make_dirs(dest); !r) return r;
  Budget budget(archive_path, dest, limits);
  std::error_code ec;
  // Entry paths are made absolute under the destination's real path, so the
  // link checks of the writer never trip over links above the destination.
  fs::path root = fs::canonical(dest, ec);
  if (ec) return std::unexpected(errno_text(ec.value()));

  std::unique_ptr<archive, ArchiveReadDel> in(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteDel> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(extract_error("out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_write_disk_set_standard_lookup(out.get());
  int raw_fd = fd->release();
  if (archive_read_open_fd(in.get(), raw_fd, kChunk) != ARCHIVE_OK) {
    ::close(raw_fd);
    return std::unexpected(extract_error(archive_text(in.get())));
  }
  // From here the reader owns the descriptor and closes it when freed.
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closer{raw_fd};

  const std::string base = root.string() + "/";
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(extract_error(archive_text(in.get())));
    auto rel = tar_relative(archive_entry_pathname(e));
    bool skip = !rel;
    if (const char* hl = archive_entry_hardlink(e)) {
      // A link to a file that climbs out is an error, not a skipped entry:
      // the writer refuses its "..".
      auto target = tar_relative(hl, true);
      if (!target) skip = true;
      else archive_entry_copy_hardlink(e, (base + *target).c_str());
    }
    if (is_special_type(archive_entry_filetype(e))) skip = true;
    if (skip) continue;  // the reader skips the unread data itself
    archive_entry_copy_pathname(e, (base + *rel).c_str());
    undo.before_write(base + *rel);
    // Set-user-id, set-group-id and sticky bits from a downloaded package
    // have no business on the user's disk.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    r = archive_write_header(out.get(), e);
    if (r < ARCHIVE_WARN) return std::unexpected(extract_error(archive_text(out.get())));
    if (archive_entry_size(e) > 0 || archive_entry_sparse_count(e) > 0) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      for (;;) {
        r = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(extract_error(archive_text(in.get())));
        if (!budget.take(size)) {
          out.reset();  // closes the file being written before it goes
          undo.roll_back();
          return std::unexpected(budget.text());
        }
        if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
          return std::unexpected(extract_error(archive_text(out.get())));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return std::unexpected(extract_error(archive_text(out.get())));
  }
  // Closing applies the folders' deferred modes and times, deepest first.
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return std::unexpected(extract_error(archive_text(out.get())));
  return {};
}

// ---- zip ---------------------------------------------------------------

struct ZipDel {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileDel {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::vector<std::string_view> split_parts(std::string_view name) {
  std::vector<std::string_view> parts;
  while (true) {
    auto slash = name.find('/');
    parts.push_back(name.substr(0, slash));
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return parts;
}

// Walks the folders of an entry below the destination, creating the missing
// ones, and never through a link: a link where a folder is expected fails
// with the system's text. ".." goes back to the folder it came from, which
// the safe-name check keeps inside the destination.
class DirWalk {
 public:
  DirWalk(int root, const fs::path& root_path, Undo& undo)
      : root_(root), root_path_(root_path), undo_(undo) {}
  int fd() const { return stack_.empty() ? root_ : stack_.back().fd; }
  fs::path path() const { return paths_.empty() ? root_path_ : paths_.back(); }

  std::expected<void, std::string> enter(std::string_view part) {
    if (part.empty() || part == ".") return {};
    if (part == "..") {
      if (!stack_.empty()) {
        stack_.pop_back();
        paths_.pop_back();
      }
      return {};
    }
    std::string name(part);
    if (::mkdirat(fd(), name.c_str(), 0777) == 0) undo_.made(path() / name);
    else if (errno != EEXIST) return std::unexpected(errno_text(errno));
    Fd d(::openat(fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d) return std::unexpected(errno_text(errno));
    paths_.push_back(path() / name);
    stack_.push_back(std::move(d));
    return {};
  }

 private:
  int root_;
  fs::path root_path_;
  Undo& undo_;
  std::vector<Fd> stack_;
  std::vector<fs::path> paths_;
};

std::string zip_text(zip_error_t* e) { return zip_error_strerror(e); }

}  // namespace

std::string extract_error(std::string_view description) {
  return "解压失败：" + std::string(description);
}

namespace extract_detail {

bool zip_name_is_safe(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.starts_with('/')) return false;
  long depth = 0;
  for (auto part : split_parts(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

std::optional<unsigned> zip_entry_mode(unsigned system, unsigned attrs) {
  if (attrs == 0) return std::nullopt;
  switch (system) {
    case ZIP_OPSYS_UNIX: return (attrs >> 16) & 0777;
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT: {
      unsigned m = (attrs & 0x10) ? 0775 : 0664;
      if (attrs & 0x01) m &= ~0222u;
      return m;
    }
    default: return std::nullopt;
  }
}

}  // namespace extract_detail

std::expected<void, std::string> extract_zip(const fs::path& archive_path, const fs::path& dest,
                                             const ExtractLimits& limits) {
  auto fd = open_archive(archive_path);
  if (!fd) return std::unexpected(fd.error());
  int err = 0;
  std::unique_ptr<zip_t, ZipDel> za(zip_fdopen(fd->fd, ZIP_RDONLY, &err));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_text(&ze);
    zip_error_fini(&ze);
    return std::unexpected("zip 文件损坏：" + text);
  }
  fd->release();  // the zip handle owns it now
  Undo undo(dest);
  if (auto r = make_dirs(dest); !r) return r;
  Budget budget(archive_path, dest, limits);
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(errno_text(errno));

  std::vector<char> buf(kChunk);
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    std::unique_ptr<zip_file_t, ZipFileDel> zf(zip_fopen_index(za.get(), i, 0));
    if (!zf) return std::unexpected(std::string(zip_strerror(za.get())));
    const char* cname = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    if (!cname) continue;
    std::string_view name(cname);
    if (!extract_detail::zip_name_is_safe(name)) continue;

    zip_uint8_t system = 0;
    zip_uint32_t attrs = 0;
    bool has_attrs = zip_file_get_external_attributes(za.get(), i, 0, &system, &attrs) == 0;
    const unsigned unix_type = has_attrs && system == ZIP_OPSYS_UNIX ? (attrs >> 16) & S_IFMT : 0;
    if (is_special_type(unix_type)) continue;

    auto parts = split_parts(name);
    DirWalk walk(root.fd, dest, undo);
    if (name.ends_with('/') || name.ends_with('\\')) {
      for (auto p : parts)
        if (auto r = walk.enter(p); !r) return r;
      continue;
    }
    std::string leaf(parts.back());
    parts.pop_back();
    for (auto p : parts)
      if (auto r = walk.enter(p); !r) return r;
    // "." or ".." as the last part names a folder: nothing to write into.
    if (leaf == "." || leaf == "..") continue;

    // A file already there is replaced by a new one, never truncated: it may
    // be the engine that is running right now (writing into it fails with
    // "text file busy"), a link (never written through) or a hard link
    // shared with a file elsewhere.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    undo.made(walk.path() / leaf);
    Fd out(::openat(walk.fd(), leaf.c_str(), kFlags, 0666));
    if (!out && errno == EEXIST) {
      if (::unlinkat(walk.fd(), leaf.c_str(), 0) == 0)
        out = Fd(::openat(walk.fd(), leaf.c_str(), kFlags, 0666));
    }
    if (!out) return std::unexpected(extract_error(errno_text(errno)));
    for (;;) {
      zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
      if (n < 0) return std::unexpected(extract_error(zip_file_strerror(zf.get())));
      if (n == 0) break;
      if (!budget.take(static_cast<std::uint64_t>(n))) {
        out.reset();
        undo.roll_back();
        return std::unexpected(budget.text());
      }
      if (!write_all(out.fd, buf.data(), static_cast<std::size_t>(n)))
        return std::unexpected(extract_error(errno_text(errno)));
    }
    // A link's permission bits (all of them set) describe the link, not the
    // file that holds its text: that file keeps the mode it was made with.
    if (has_attrs && unix_type != S_IFLNK)
      if (auto mode = extract_detail::zip_entry_mode(system, attrs)) (void)::fchmod(out.fd, *mode);
    if (::close(out.release()) != 0) return std::unexpected(extract_error(errno_text(errno)));
  }
  return {};
}

std::expected<void, std::string> extract_archive(const fs::path& archive, const fs::path& dest,
                                                 const ExtractLimits& limits) {
  std::string name = to_lower_ascii(path_text(archive));
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) return extract_tar(archive, dest, limits);
  return extract_zip(archive, dest, limits);
}

std::optional<fs::path> find_engine_binary(const fs::path& root, std::string_view name) {
  // Breadth first, so the shallowest match wins: a parent folder may hold
  // other builds or test stand-ins deeper down.
  std::deque<fs::path> queue{root};
  // Folders already searched, by device and inode: links that lead back into
  // the tree are not followed twice.
  std::set<std::pair<dev_t, ino_t>> seen;
  struct stat rst {};
  if (::stat(root.c_str(), &rst) == 0) seen.insert({rst.st_dev, rst.st_ino});
  const std::string want = to_lower_ascii(name);
  while (!queue.empty()) {
    fs::path dir = std::move(queue.front());
    queue.pop_front();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;  // one unreadable folder does not end the search
    for (;;) {
      errno = 0;
      dirent* ent = ::readdir(d);
      if (!ent) break;  // the end, or a read error: either way this folder is done
      std::string_view n(ent->d_name);
      if (n == "." || n == "..") continue;
      fs::path p = dir / ent->d_name;
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (seen.insert({st.st_dev, st.st_ino}).second) queue.push_back(std::move(p));
        continue;
      }
      if (n.size() == want.size() && to_lower_ascii(n) == want) {
        ::closedir(d);
        return p;
      }
    }
    ::closedir(d);
  }
  return std::nullopt;
}

}  // namespace sx
