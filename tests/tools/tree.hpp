/*
 * Helpers that write, link and inspect files, following symlinks or not as each needs. A test
 * takes a Snapshot before and after an operation and compares the two.
 */
#pragma once
// Small file trees for the tool tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sx::test {

inline void put_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes can be read back on
  // return. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  // A missing file yields an empty string, just like an empty one; Snapshot tells them apart
  // through present.
  s << in.rdbuf();
  return s.str();
}

inline void link_to(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_directories(link.parent_path());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

inline bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st;
  // A dangling symlink counts as existing.
  return ::lstat(p.c_str(), &st) == 0;
}

// The bytes and modification time of a file, to show it was not touched.
struct Snapshot {
  std::string bytes;
  timespec mtime{};
  bool present = false;
  static Snapshot of(const std::filesystem::path& p) {
    Snapshot s;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return s;
    s.present = true;
    s.mtime = st.st_mtim;
    s.bytes = file_bytes(p);
    return s;
  }
  bool operator==(const Snapshot& o) const {
    // Comparing nanoseconds too can reveal a rewrite with identical bytes within the same second.
    return present == o.present && bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

}  // namespace sx::test
