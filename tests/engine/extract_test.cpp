/*
 * Tests unpacking of engine packages by extract_archive and the search for the server program by
 * find_engine_binary. Archives are written into a temporary folder, unpacked, and the result
 * compared as a sorted list of paths together with contents, modes and link counts. Much of it
 * concerns limits: names and links that lead out of the destination, special files, stray
 * permission bits, damaged data and output that grows too large. Error texts are compared as the
 * user sees them, and they tell a package that cannot be opened from one that fails while
 * unpacking. The search tests build small folder trees and check which match is returned.
 */
#include "engine/extract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/archive_writer.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using sx::extract_archive;
using sx::find_engine_binary;
using sx::test::TarEntry;
using sx::test::TempDir;
using sx::test::ZipEntry;
using sx::test::unix_attrs;

namespace {

// Uses lstat so that a link reports its own mode rather than its target's. The mask keeps the
// set-id and sticky bits, so a test notices when they have not been dropped. 0 stands for a
// missing file.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A missing file gives a text of its own, so it shows up as a failed comparison and cannot be
// taken for an empty file.
std::string content(const fs::path& p) {
  auto t = sx::read_file(p);
  return t ? *t : std::string("<missing>");
}

// Every path under the folder, relative, sorted; folders end with "/",
// links with " -> target".
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code a missing root gives the end iterator, so the result is an empty list and
  // not an exception.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    // Links are asked about first because is_directory follows them; a link to a folder would
    // otherwise be listed as a folder. The iterator does not descend into such links.
    if (it->is_symlink()) rel += " -> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) rel += "/";
    out.push_back(rel);
  }
  // The file system lists names in no fixed order, so sorting is what makes the lists comparable.
  std::sort(out.begin(), out.end());
  return out;
}

using Tree = std::vector<std::string>;

}  // namespace

TEST(ZipNames, SafeNameRule) {
  struct Case {
    std::string name;
    bool safe;
  };
  // A name passes if, read part by part, it never climbs above its start. For "a/b/../../c" the
  // depth goes 1, 2, 1, 0, 1, which is fine; for "a/../../b" it goes 1, 0, -1 and is refused.
  // Absolute names and names with a NUL byte are refused as well. "..a" is an ordinary name. The
  // NUL case gives its length because a plain literal would end at the NUL.
  const Case cases[] = {
      {"ok/file", true},          {"a/../b", true},    {"./a/./b", true},   {"a/b/../../c", true},
      {"../b", false},            {"a/../../b", false}, {"/etc/x", false},  {"..", false},
      {std::string("a\0b", 3), false}, {"a//b", true},  {"..a/b", true},    {"a/..", true},
  };
  for (auto& c : cases) EXPECT_EQ(sx::extract_detail::zip_name_is_safe(c.name), c.safe) << c.name;
}

TEST(ZipNames, ModeMapping) {
  using sx::extract_detail::zip_entry_mode;
  // For Unix entries only the nine permission bits survive: file type and set-id bits fall away,
  // so 0104755 gives 0755 and the link type in 0120777 leaves 0777.
  EXPECT_EQ(zip_entry_mode(ZIP_OPSYS_UNIX, unix_attrs(0100755)), 0755u);
  EXPECT_EQ(zip_entry_mode(ZIP_OPSYS_UNIX, unix_attrs(0104755)), 0755u);  // set-user-id dropped
  EXPECT_EQ(zip_entry_mode(ZIP_OPSYS_UNIX, unix_attrs(0120777)), 0777u);
  // Here the mode is worked out from the attribute bits: 0x10 brings the execute bits (0664 to
  // 0775), and 0x01 takes the write bits away (0664 to 0444, 0775 to 0555).
  EXPECT_EQ(zip_entry_mode(ZIP_OPSYS_DOS, 0x20), 0664u);
  EXPECT_EQ(zip_entry_mode(ZIP_OPSYS_DOS, 0x21), 0444u);
  EXPECT_EQ(zip_entry_mode(ZIP_OPSYS_WINDOWS_NTFS, 0x10), 0775u);
  EXPECT_EQ(zip_entry_mode(ZIP_OPSYS_DOS, 0x11), 0555u);
  // Attributes of zero, or an origin that is neither Unix nor DOS-like, give no mode at all, which
  // is distinct from a mode of 0.
  EXPECT_EQ(zip_entry_mode(ZIP_OPSYS_DOS, 0), std::nullopt);
  EXPECT_EQ(zip_entry_mode(ZIP_OPSYS_UNIX, 0), std::nullopt);
  EXPECT_EQ(zip_entry_mode(ZIP_OPSYS_MACINTOSH, 0x20), std::nullopt);
}

TEST(ExtractZip, WhatLandsWhere) {
  TempDir tmp;
  fs::path zip = tmp / "engine.zip";
  ASSERT_TRUE(sx::test::write_zip(
      zip, {
               {"../evil", "e"},
               {"/etc/x", "x"},
               {"ok/file", "ok", ZIP_OPSYS_UNIX, unix_attrs(0100644)},
               {"a/../b", "b"},
               {"bin/", ""},
               {"bin/llama-server", "#!/bin/sh\n", ZIP_OPSYS_UNIX, unix_attrs(0104755)},
               {"lib/libggml.so", "so", ZIP_OPSYS_UNIX, unix_attrs(0120777)},
               {"win/readme.txt", "w", ZIP_OPSYS_DOS, 0x20},
               {"win/locked.txt", "l", ZIP_OPSYS_DOS, 0x21},
               {"plain.bin", std::string(300000, 'z')},
               {"stored.bin", "s", ZIP_OPSYS_UNIX, unix_attrs(0100600), true},
               {"a/b/../../c", "c"},
           }));
  // Neither of these two folders exists yet; extraction has to create the whole chain.
  fs::path dest = tmp / "out" / "deeper";
  ASSERT_TRUE(extract_archive(zip, dest));
  // The entries "../evil" and "/etc/x" are left out without failing the rest. "a/b/../../c" lands
  // as c, but the folders named on its way, a/ and a/b/, are created and remain.
  EXPECT_EQ(tree(dest), (Tree{"a/", "a/b/", "b", "bin/", "bin/llama-server", "c", "lib/", "lib/libggml.so",
                              "ok/", "ok/file", "plain.bin", "stored.bin", "win/", "win/locked.txt",
                              "win/readme.txt"}));
  EXPECT_FALSE(fs::exists(tmp / "evil"));
  EXPECT_EQ(content(dest / "b"), "b");
  EXPECT_EQ(content(dest / "ok/file"), "ok");
  EXPECT_EQ(mode_of(dest / "bin/llama-server"), 0755u);
  EXPECT_EQ(mode_of(dest / "ok/file"), 0644u);
  EXPECT_EQ(mode_of(dest / "stored.bin"), 0600u);
  // Creating a file under the common umask 022 would leave 0644, so the exact 0664 depends on the
  // mode being set explicitly afterwards.
  EXPECT_EQ(mode_of(dest / "win/readme.txt"), 0664u);
  EXPECT_EQ(mode_of(dest / "win/locked.txt"), 0444u);
  // A link entry arrives as an ordinary file holding the link text.
  EXPECT_FALSE(fs::is_symlink(dest / "lib/libggml.so"));
  EXPECT_EQ(content(dest / "lib/libggml.so"), "so");
  EXPECT_EQ(content(dest / "plain.bin"), std::string(300000, 'z'));
  // The archive stays.
  EXPECT_TRUE(fs::exists(zip));
}

TEST(ExtractZip, NeverWritesThroughLinks) {
  TempDir tmp;
  fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(sx::write_file_direct(outside / "victim", "keep"));
  fs::path dest = tmp / "dest";
  fs::create_directories(dest);
  fs::create_symlink(outside / "victim", dest / "file");
  fs::create_symlink(outside, dest / "dir");
  ASSERT_TRUE(sx::write_file_direct(dest / "other", "stays"));
  // Longer than the new contents, so leftovers would show if the file were overwritten without
  // being cut.
  ASSERT_TRUE(sx::write_file_direct(dest / "same", "old contents, longer"));
  // A hard link shares its contents with a file elsewhere.
  ASSERT_TRUE(sx::write_file_direct(outside / "shared", "keep"));
  fs::create_hard_link(outside / "shared", dest / "hard");

  fs::path zip = tmp / "e.zip";
  ASSERT_TRUE(sx::test::write_zip(zip, {{"file", "new"}, {"same", "new"}, {"hard", "new"}}));
  ASSERT_TRUE(extract_archive(zip, dest));
  EXPECT_EQ(content(outside / "victim"), "keep");
  EXPECT_EQ(content(outside / "shared"), "keep");
  // The old name has to be removed and a new file made. Writing into the existing file would
  // change outside/shared as well, since both names lead to the same data.
  EXPECT_EQ(content(dest / "hard"), "new");
  EXPECT_FALSE(fs::is_symlink(dest / "file"));
  EXPECT_EQ(content(dest / "file"), "new");
  EXPECT_EQ(content(dest / "same"), "new");
  EXPECT_EQ(content(dest / "other"), "stays");

  // A folder link in the way fails the extraction instead of leading out.
  ASSERT_TRUE(sx::test::write_zip(zip, {{"dir/planted", "p"}}));
  auto r = extract_archive(zip, dest);
  ASSERT_FALSE(r);
  // The parent "dir" is a link, not a real folder, and is refused as such; the user sees the
  // system's text for ENOTDIR.
  EXPECT_EQ(r.error(), sx::errno_text(ENOTDIR));
  EXPECT_FALSE(fs::exists(outside / "planted"));
}

TEST(ExtractArchive, KindAndOpeningFailures) {
  TempDir tmp;
  std::vector<TarEntry> tar{{"bin/llama-server", "#!", 0755}};
  // The ending is matched without regard to case, and .tgz counts the same as .tar.gz.
  for (const char* name : {"engine.TAR.GZ", "engine.tgz", "Engine.TgZ"}) [&] {
    SCOPED_TRACE("name = " + ::testing::PrintToString(name));
    ASSERT_TRUE(sx::test::write_tar_gz(tmp / name, tar));
    fs::path dest = tmp / (std::string(name) + ".d");
    EXPECT_TRUE(extract_archive(tmp / name, dest)) << name;
    EXPECT_EQ(mode_of(dest / "bin/llama-server"), 0755u) << name;
  }();
  // .tar and .gz go to the zip reader, which refuses them.
  for (const char* name : {"engine.tar", "engine.gz", "engine"}) [&] {
    SCOPED_TRACE("name = " + ::testing::PrintToString(name));
    // The data is the same good gzip tar as above, so the file name alone decides which reader is
    // used.
    ASSERT_TRUE(sx::test::write_tar_gz(tmp / name, tar));
    fs::path dest = tmp / (std::string(name) + ".d");
    auto r = extract_archive(tmp / name, dest);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "zip 文件损坏：Not a zip archive") << name;
    // The archive is opened before the destination is created, so a package that cannot be opened
    // leaves no empty folder behind.
    EXPECT_FALSE(fs::exists(dest)) << name;
  }();
  for (const char* name : {"missing.zip", "missing.tar.gz"}) [&] {
    SCOPED_TRACE("name = " + ::testing::PrintToString(name));
    fs::path dest = tmp / (std::string(name) + ".d");
    auto r = extract_archive(tmp / name, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "打不开 " + (tmp / name).string() + "：" + sx::errno_text(ENOENT));
    EXPECT_FALSE(fs::exists(dest));
  }();
  // Not gzip data under a .tar.gz name; a zip cut short.
  ASSERT_TRUE(sx::write_file_direct(tmp / "junk.tar.gz", std::string(1000, 'j')));
  auto r = extract_archive(tmp / "junk.tar.gz", tmp / "junk.d");
  ASSERT_FALSE(r);
  // Opening junk under this name succeeds as a file, so the failure carries the unpacking text,
  // not the text for a file that cannot be opened.
  EXPECT_TRUE(r.error().starts_with("解压失败：")) << r.error();
  ASSERT_TRUE(sx::test::write_zip(tmp / "whole.zip", {{"a", std::string(5000, 'a')}}));
  auto whole = sx::read_file(tmp / "whole.zip").value();
  // A zip keeps its directory of entries at the end. Half a file has lost it, so the failure comes
  // on opening and nothing is unpacked.
  ASSERT_TRUE(sx::write_file_direct(tmp / "cut.zip", whole.substr(0, whole.size() / 2)));
  r = extract_archive(tmp / "cut.zip", tmp / "cut.d");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("zip 文件损坏：")) << r.error();
  EXPECT_FALSE(fs::exists(tmp / "cut.d"));
}

TEST(ExtractZip, DamagedDataFailsWithExtractText) {
  TempDir tmp;
  fs::path zip = tmp / "e.zip";
  std::string payload(20000, 'q');
  // The last argument stores the data uncompressed, so the payload can be found and altered in the
  // archive's bytes.
  ASSERT_TRUE(sx::test::write_zip(zip, {{"first", "1"}, {"data", payload, ZIP_OPSYS_UNIX, 0, true}}));
  auto bytes = sx::read_file(zip).value();
  auto at = bytes.find(payload);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 100] = 'X';  // the stored data no longer matches its CRC
  ASSERT_TRUE(sx::write_file_direct(zip, bytes));
  auto r = extract_archive(zip, tmp / "d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "解压失败：CRC error");
  // What came before stays.
  EXPECT_EQ(content(tmp / "d/first"), "1");
}

TEST(ExtractTar, WhatLandsWhere) {
  TempDir tmp;
  fs::path tgz = tmp / "engine.tar.gz";
  // Names that climb out are skipped. The absolute "/abs/x" is not: it loses its leading slash and
  // lands as abs/x inside the destination, where the zip reader drops such an entry.
  ASSERT_TRUE(sx::test::write_tar_gz(
      tgz, {
               {"../x", "escape"},
               {"a/../../y", "escape"},
               {"/abs/x", "abs"},
               {"./build/bin/llama-server", "#!/bin/sh\n", 04755},
               {"build/bin/libggml.so", "so", 0644},
               {"build/bin/libggml.so.1", "", 0777, TarEntry::Symlink, "libggml.so"},
               {"build/bin/hard", "", 0644, TarEntry::Hardlink, "build/bin/libggml.so"},
               {"build/ro/", "", 0555, TarEntry::Dir},
               {"build/ro/inside", "i", 0640},
               {"sticky/", "", 01777, TarEntry::Dir},
           }));
  fs::path dest = tmp / "dest";
  fs::create_directories(dest);
  ASSERT_TRUE(sx::write_file_direct(dest / "keep", "k"));
  fs::create_directories(dest / "abs");
  ASSERT_TRUE(sx::write_file_direct(dest / "abs/x", "old"));
  ASSERT_TRUE(extract_archive(tgz, dest));
  EXPECT_EQ(tree(dest), (Tree{"abs/", "abs/x", "build/", "build/bin/", "build/bin/hard",
                              "build/bin/libggml.so", "build/bin/libggml.so.1 -> libggml.so",
                              "build/bin/llama-server", "build/ro/", "build/ro/inside", "keep",
                              "sticky/"}));
  EXPECT_FALSE(fs::exists(tmp / "x"));
  EXPECT_FALSE(fs::exists(tmp / "y"));
  // The file was there before with other contents, so an entry replaces an existing file, while
  // the unrelated "keep" is left alone.
  EXPECT_EQ(content(dest / "abs/x"), "abs");
  EXPECT_EQ(content(dest / "keep"), "k");
  EXPECT_EQ(mode_of(dest / "build/bin/llama-server"), 0755u);  // set-user-id dropped
  // The folder is read-only in the archive, yet a later entry lies inside it. Its mode therefore
  // has to be applied after its contents are written, or an ordinary account could not create
  // build/ro/inside.
  EXPECT_EQ(mode_of(dest / "build/ro"), 0555u);
  EXPECT_EQ(mode_of(dest / "build/ro/inside"), 0640u);
  EXPECT_EQ(mode_of(dest / "sticky"), 0777u);
  // The hard link's target is named from the archive root, so it has to be looked up inside the
  // destination. A count of 2 shows a real link and not a copy.
  EXPECT_EQ(fs::hard_link_count(dest / "build/bin/hard"), 2u);
  struct stat st {};
  ASSERT_EQ(::stat((dest / "build/bin/libggml.so").c_str(), &st), 0);
  // A fixed time in the past can only come from the archive, so the stored modification time is
  // restored.
  EXPECT_EQ(st.st_mtime, 1700000000);
}

TEST(ExtractTar, LinksLeadingOutAreRefused) {
  TempDir tmp;
  fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(sx::write_file_direct(outside / "victim", "keep"));
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
  };
  // In the first and third cases the folder link comes earlier in the same archive, so checking
  // names alone would not do: "lnk/victim" looks harmless until lnk exists on disk.
  const Case cases[] = {
      {"file through a folder link",
       {{"lnk", "", 0777, TarEntry::Symlink, outside.string()}, {"lnk/victim", "owned"}}},
      {"hard link climbing out", {{"hard", "", 0644, TarEntry::Hardlink, "../outside/victim"}}},
      {"hard link through a folder link",
       {{"lnk", "", 0777, TarEntry::Symlink, outside.string()},
        {"hard", "", 0644, TarEntry::Hardlink, "lnk/victim"}}},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    fs::path tgz = tmp / "e.tgz";
    ASSERT_TRUE(sx::test::write_tar_gz(tgz, c.entries));
    fs::path dest = tmp / "dest";
    // Clears the link left by the case before, so that each case meets only its own entries.
    // remove_all deletes a link itself and does not follow it.
    fs::remove_all(dest);
    auto r = extract_archive(tgz, dest);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with("解压失败：")) << r.error();
    EXPECT_EQ(content(outside / "victim"), "keep") << c.what;
    // A hard link made to the victim would raise this to 2 even though the contents had not
    // changed.
    EXPECT_EQ(fs::hard_link_count(outside / "victim"), 1u) << c.what;
  }();
}

TEST(FindEngineBinary, Searches) {
  TempDir tmp;
  auto touch = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(sx::write_file_direct(p, "x"));
  };
  fs::path r1 = tmp / "r1";
  touch(r1 / "build/bin/llama-server");
  touch(r1 / "build/bin/llama-cli");
  EXPECT_EQ(find_engine_binary(r1, "llama-server"), r1 / "build/bin/llama-server");

  fs::path r2 = tmp / "r2";
  // The name is compared without regard to case, and the path is returned as it is spelled on
  // disk.
  touch(r2 / "x/LLAMA-SERVER");
  EXPECT_EQ(find_engine_binary(r2, "llama-server"), r2 / "x/LLAMA-SERVER");

  fs::path r3 = tmp / "r3";
  touch(r3 / "llama-server.exe");
  // A folder with the wanted name is no match, nor is the name with .exe added, but the folder is
  // still searched for a file inside.
  fs::create_directories(r3 / "llama-server");
  EXPECT_EQ(find_engine_binary(r3, "llama-server"), std::nullopt);
  touch(r3 / "llama-server/llama-server");
  EXPECT_EQ(find_engine_binary(r3, "llama-server"), r3 / "llama-server/llama-server");

  // A match in a folder wins over one deeper inside it.
  fs::path r4 = tmp / "r4";
  touch(r4 / "a/b/llama-server");
  touch(r4 / "a/llama-server");
  EXPECT_EQ(find_engine_binary(r4, "llama-server"), r4 / "a/llama-server");

  // Links that lead back into the tree end; a link to the file is returned
  // under the link's name; a dangling link of that name counts as a file.
  fs::path r5 = tmp / "r5";
  fs::create_directories(r5 / "a/b");
  // One link leads to the root and one to a parent folder. A search that followed them without end
  // would hang here or fail on an overlong path.
  fs::create_symlink(r5, r5 / "a/b/up");
  fs::create_symlink(r5 / "a", r5 / "a/b/side");
  EXPECT_EQ(find_engine_binary(r5, "llama-server"), std::nullopt);
  touch(tmp / "real-server");
  fs::create_symlink(tmp / "real-server", r5 / "a/b/llama-server");
  EXPECT_EQ(find_engine_binary(r5, "llama-server"), r5 / "a/b/llama-server");
  fs::path r6 = tmp / "r6";
  fs::create_directories(r6);
  fs::create_symlink(tmp / "gone", r6 / "llama-server");
  EXPECT_EQ(find_engine_binary(r6, "llama-server"), r6 / "llama-server");

  // A root that does not exist, or that is a file, gives no match and no error.
  EXPECT_EQ(find_engine_binary(tmp / "none", "llama-server"), std::nullopt);
  EXPECT_EQ(find_engine_binary(tmp / "real-server", "llama-server"), std::nullopt);
}

// Makes sub-folders a and b of `r`; gives the one the file system lists
// last (a depth-first walk enters it first) and the other.
std::pair<fs::path, fs::path> two_folders(const fs::path& r) {
  fs::create_directories(r / "a");
  fs::create_directories(r / "b");
  std::string last;
  // The loop keeps the last name seen, because the listing order depends on the file system and
  // cannot be written down in the test.
  for (auto& e : fs::directory_iterator(r)) last = e.path().filename().string();
  return {r / last, r / (last == "a" ? "b" : "a")};
}

TEST(FindEngineBinary, ShallowestMatchWins) {
  TempDir tmp;
  fs::path r = tmp / "home";
  // A deep stand-in where a depth-first walk looks first, the real build
  // one level down in the other folder.
  auto [first, other] = two_folders(r);
  // The deep file lies four folders below the root, the other one. A search that returned its
  // first find while going depth-first would give the deep one.
  fs::path deep = first / "src/tests/standins/llama-server";
  fs::path shallow = other / "llama-server";
  fs::create_directories(deep.parent_path());
  ASSERT_TRUE(sx::write_file_direct(deep, "x"));
  ASSERT_TRUE(sx::write_file_direct(shallow, "x"));
  EXPECT_EQ(find_engine_binary(r, "llama-server"), shallow);
}

TEST(FindEngineBinary, UnlistableFolderIsPassedOver) {
  TempDir tmp;
  fs::path r = tmp / "r";
  // The folder a depth-first walk enters first is made unlistable, the
  // server lies in the other.
  auto [shut, open] = two_folders(r);
  ASSERT_TRUE(sx::write_file_direct(open / "llama-server", "x"));
  // The other account needs execute permission on each folder along the way to pass through it,
  // and read permission on those it has to list. The folder called shut gets neither.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(r, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(open, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(shut, fs::perms::owner_all);
  // Permission bits bind only an unprivileged account: search as "nobody".
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The work is done in a child because giving up root cannot be undone in the test process. The
    // group goes first, since after setuid the process may no longer change it. Status 2 means the
    // switch failed, 1 that the server was not found. Leaving through _exit skips the destructors,
    // so the child does not delete the folder the parent still uses.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    bool found = find_engine_binary(r, "llama-server") == open / "llama-server";
    ::_exit(found ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  // A child ended by a signal has no exit status, so this is settled before the status is read.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

namespace {

// A package that only files, folders and links may come out of: device
// nodes, pipes and sockets are skipped in both kinds, and a zip link entry
// (all permission bits set) gives a file of ordinary mode.
TEST(ExtractArchive, OnlyFilesFoldersAndLinks) {
  TempDir t;
  ASSERT_TRUE(sx::test::write_tar_gz(
      t / "pkg.tar.gz", {{"bin/null", "", 0666, TarEntry::CharDevice},
                         {"bin/sda", "", 0666, TarEntry::BlockDevice},
                         {"bin/pipe", "", 0666, TarEntry::Fifo},
                         {"bin/llama-server", "x", 0755}}));
  auto r = extract_archive(t / "pkg.tar.gz", t / "tar");
  ASSERT_TRUE(r) << r.error();
  // Skipped entries do not fail the extraction; the folder and the program beside them still
  // arrive.
  EXPECT_EQ(tree(t / "tar"), (Tree{"bin/", "bin/llama-server"}));

  ASSERT_TRUE(sx::test::write_zip(
      t / "pkg.zip", {{"null", "", ZIP_OPSYS_UNIX, unix_attrs(S_IFCHR | 0666)},
                      {"pipe", "", ZIP_OPSYS_UNIX, unix_attrs(S_IFIFO | 0666)},
                      {"sock", "", ZIP_OPSYS_UNIX, unix_attrs(S_IFSOCK | 0666)},
                      {"link", "libggml.so.1", ZIP_OPSYS_UNIX, unix_attrs(S_IFLNK | 0777)},
                      {"run", "x", ZIP_OPSYS_UNIX, unix_attrs(S_IFREG | 0755)}}));
  r = extract_archive(t / "pkg.zip", t / "zip");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree(t / "zip"), (Tree{"link", "run"}));
  EXPECT_EQ(content(t / "zip/link"), "libggml.so.1");
  // The mask 0113 covers execute for owner, group and others, and write for others. The entry's
  // own 0777 would leave 0113, while an ordinary 0664 or 0644 leaves 0.
  EXPECT_EQ(mode_of(t / "zip/link") & 0113, 0u) << std::oct << mode_of(t / "zip/link");
  EXPECT_EQ(mode_of(t / "zip/run"), 0755u);
}

// A small package that unpacks to far more than engines do is stopped, with
// words for the user, and what it wrote is gone; files that were there
// before stay.
TEST(ExtractArchive, UnpackedSizeIsBounded) {
  TempDir t;
  // 80 MiB of zeros is above the 64 MB bound named in the error, yet it packs to less than 1 MiB.
  // The small file comes first, so something has already been written when the bound is hit.
  const std::string zeros(80u << 20, '\0');
  ASSERT_TRUE(sx::test::write_zip(t / "bomb.zip", {{"a/ok", "fine"}, {"a/b/big", zeros}}));
  ASSERT_TRUE(sx::test::write_tar_gz(t / "bomb.tar.gz", {{"a/ok", "fine"}, {"a/b/big", zeros}}));
  ASSERT_LT(fs::file_size(t / "bomb.zip"), 1u << 20);
  for (const char* pkg : {"bomb.zip", "bomb.tar.gz"}) [&] {
    SCOPED_TRACE(pkg);
    auto r = extract_archive(t / pkg, t / "fresh");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("解压失败：解压出的内容超过 64 MB（安装包只有 1 MB）")) << r.error();
    // The destination did not exist before, so it goes as a whole, together with the complete
    // a/ok.
    EXPECT_FALSE(fs::exists(t / "fresh"));

    fs::create_directories(t / "old");
    ASSERT_TRUE(sx::write_file_direct(t / "old/keep", "mine"));
    r = extract_archive(t / pkg, t / "old");
    ASSERT_FALSE(r);
    // In a folder that was already there, the new files and the new folders a/ and a/b/ are taken
    // away again, but not the folder itself.
    EXPECT_EQ(tree(t / "old"), (Tree{"keep"}));
  }();

  sx::ExtractLimits full_disk;
  // Passing the free space in lets the test act out a full disk. The user gets a different text
  // from the size bound, and the clean-up is the same.
  full_disk.free_space = 3;
  auto r = extract_archive(t / "bomb.zip", t / "disk", full_disk);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("解压失败：磁盘空间不够")) << r.error();
  EXPECT_FALSE(fs::exists(t / "disk"));
}

}  // namespace
