/*
 * Checks that write_file_atomic swaps a finished temporary file in for the target, so a failed
 * write leaves the old one untouched. The tests judge by what the file system shows afterwards:
 * contents, permission bits, inode numbers and how many entries the folder holds.
 * write_file_direct mostly prepares the starting files.
 */
#include "util/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_app.hpp"

namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
  sx::test::TempDir t;
  auto p = t / "state.json";
  ASSERT_TRUE(sx::write_file_atomic(p, "first"));
  ASSERT_TRUE(sx::write_file_atomic(p, "second, longer", {.mode = 0600}));
  EXPECT_EQ(*sx::read_file(p), "second, longer");
  size_t n = 0;
  // One entry means that only the target is left, with no temporary file beside it.
  for (auto& e : fs::directory_iterator(t.path())) (void)e, ++n;
  EXPECT_EQ(n, 1u);
}

TEST(AtomicFile, NewFileGetsTheAskedMode) {
  sx::test::TempDir t;
  auto p = t / "secret.json";
  ASSERT_TRUE(sx::write_file_atomic(p, "x", {.mode = 0600}));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, FailedRenameKeepsTheOldFileWhole) {
  sx::test::TempDir t;
  auto p = t / "target";
  fs::create_directories(p / "inside");  // a non-empty folder cannot be replaced by a file
  auto r = sx::write_file_atomic(p, "data");
  EXPECT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("os error"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(p / "inside"));
  size_t n = 0;
  for (auto& e : fs::directory_iterator(t.path())) (void)e, ++n;
  EXPECT_EQ(n, 1u);  // the temporary file is gone too
}

TEST(AtomicFile, MissingFolderIsAnError) {
  sx::test::TempDir t;
  EXPECT_FALSE(sx::write_file_atomic(t / "no/such/folder/f", "x").has_value());
  // A missing file is reported as an error, not as empty text.
  EXPECT_FALSE(sx::read_file(t / "nothing").has_value());
}

TEST(AtomicFile, AnOldFileTakesTheAskedModeToo) {
  sx::test::TempDir t;
  auto p = t / "settings.json";
  auto tmp = t / "settings.json.tmp";
  // Opening a file that already exists ignores the mode passed to open. Unless the mode is set
  // separately, this leftover would carry its 0644 through the rename and leave the new contents
  // readable by others.
  ASSERT_TRUE(sx::write_file_direct(tmp, "left over", 0644));
  ASSERT_TRUE(sx::write_file_direct(p, "old", 0644));
  ASSERT_TRUE(sx::write_file_atomic(p, "secret", {.mode = 0600, .temp = tmp}));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(sx::write_file_direct(p, "secret", 0600));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The target is replaced, never rewritten in place: another link to the old
// file and a reader that has it open keep the old text whole.
TEST(AtomicFile, ReplacesTheFileInsteadOfWritingIntoIt) {
  sx::test::TempDir t;
  auto p = t / "state.json";
  ASSERT_TRUE(sx::write_file_direct(p, "old text"));
  // A second name for the same inode: writing in place would change the text under both names.
  ASSERT_EQ(::link(p.c_str(), (t / "old-link").c_str()), 0);
  struct stat before {}, after {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  for (const auto& opt : {sx::WriteOptions{}, sx::WriteOptions{.mode = 0600, .temp = t / "state.json.tmp"}}) [&] {
    SCOPED_TRACE(opt.temp.empty() ? "the default temporary file" : "temporary file " + opt.temp.string());
    ASSERT_TRUE(sx::write_file_atomic(p, "new", opt));
    EXPECT_EQ(*sx::read_file(p), "new");
    EXPECT_EQ(*sx::read_file(t / "old-link"), "old text");
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    // The old link keeps the first inode in use, so its number can't be given to a new file, and
    // comparing with before holds in the second round too.
    EXPECT_NE(after.st_ino, before.st_ino);
  }();
}
