#include "imagegen/place_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

fs::path temp_beside(const fs::path& dst) {
  static std::atomic<unsigned> n{0};
  return dst.parent_path() /
         ("." + dst.filename().native() + ".sxtmp-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
}

// A full copy under a temporary name in the destination's folder.
std::expected<fs::path, std::string> copy_to_temp(const fs::path& src, const fs::path& dst,
                                                  const std::string& prefix) {
  fs::path tmp = temp_beside(dst);
  std::error_code ec;
  fs::copy_file(src, tmp, fs::copy_options::none, ec);
  if (ec) {
    std::error_code e2;
    fs::remove(tmp, e2);
    return std::unexpected(prefix + ec.message());
  }
  return tmp;
}

// A hard link to the file `src` leads to: a link of a symbolic link would
// be the link itself, dangling where its relative target means another file.
int link_following(const fs::path& src, const fs::path& dst) {
  return ::linkat(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), AT_SYMLINK_FOLLOW);
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(p, ec);
}

// Gives `tmp` the name `dst` unless something holds that name already.
std::expected<void, std::string> commit_new(const fs::path& tmp, const fs::path& dst) {
  int r = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
  int err = errno;
  if (r != 0 && (err == EINVAL || err == ENOSYS)) {
    // File systems without the flag: a link never replaces either.
    r = ::link(tmp.c_str(), dst.c_str());
    err = errno;
    if (r == 0) ::unlink(tmp.c_str());
  }
  if (r != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected("复制失败：" + errno_text(err));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> place_new_file(const fs::path& src, const fs::path& dst, PlaceMode mode) {
  // A symbolic link is placed as the file it leads to (moved, the link
  // itself goes): the program's folders hold files, never links to them.
  const bool via_link = is_link(src);
  if (mode == PlaceMode::Link || via_link) {
    if (link_following(src, dst) == 0) {
      if (mode == PlaceMode::Move) {
        std::error_code ec;
        fs::remove(src, ec);
      }
      return {};
    }
    if (errno == EEXIST) return std::unexpected("复制失败：" + errno_text(EEXIST));
  } else {
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) return std::unexpected("复制失败：" + errno_text(EEXIST));
  }
  auto tmp = copy_to_temp(src, dst, "复制失败：");
  if (!tmp) return std::unexpected(tmp.error());
  if (auto r = commit_new(*tmp, dst); !r) return r;
  if (mode == PlaceMode::Move) {
    std::error_code ec;
    fs::remove(src, ec);  // the copy is in place; a source that stays is harmless
  }
  return {};
}

std::expected<void, std::string> place_replacing(const fs::path& src, const fs::path& dst,
                                                 const std::string& prefix, bool link_first) {
  fs::path tmp = temp_beside(dst);
  if (!link_first || link_following(src, tmp) != 0) {
    auto c = copy_to_temp(src, dst, prefix);
    if (!c) return std::unexpected(c.error());
    tmp = *c;
  }
  std::error_code ec;
  fs::rename(tmp, dst, ec);
  if (ec) {
    std::error_code e2;
    fs::remove(tmp, e2);
    return std::unexpected(prefix + ec.message());
  }
  return {};
}

}  // namespace sx
