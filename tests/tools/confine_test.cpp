// Writes as the system would let the user make them, and confinement under a
// file swapped for a link while the tools run.
#include "tools/confine.hpp"

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "support/test_app.hpp"
#include "tools/chat_files.hpp"
#include "tools/file_tools.hpp"
#include "tools/tree.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using sx::ToolLevel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

std::string outcome(const sx::ToolResult& r) { return r ? "ok:" + *r : "err:" + r.error(); }

// Runs `body` as an ordinary user. Root may write anything, which would hide
// a missing permission check, so as root it runs in a child that has dropped
// to uid and gid 65534 with no other groups; otherwise right here. The texts
// come back in order; nothing (and `why`) when the child cannot drop.
std::optional<std::vector<std::string>> as_ordinary_user(const std::function<std::vector<std::string>()>& body,
                                                         std::string& why) {
  if (::geteuid() != 0) return body();
  int p[2];
  if (::pipe(p) != 0) {
    why = "no pipe";
    return std::nullopt;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::geteuid() != kNobody)
      ::_exit(77);
    std::string out;
    for (const auto& s : body()) out += s + '\0';
    size_t off = 0;
    while (off < out.size()) {
      ssize_t w = ::write(p[1], out.data() + off, out.size() - off);
      if (w <= 0) ::_exit(2);
      off += static_cast<size_t>(w);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string all;
  char buf[4096];
  for (ssize_t k; (k = ::read(p[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(k));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 77) {
    why = "cannot drop to uid 65534 here (setuid refused)";
    return std::nullopt;
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    why = "the child failed: status " + std::to_string(st);
    return std::nullopt;
  }
  std::vector<std::string> texts;
  for (size_t i = 0; i < all.size();) {
    size_t z = all.find('\0', i);
    texts.push_back(all.substr(i, z - i));
    i = z + 1;
  }
  return texts;
}

struct FileState {
  std::string bytes;
  mode_t mode = 0;
  uid_t uid = 0;
  nlink_t links = 0;
  ino_t ino = 0;
  static FileState of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return {sx::test::file_bytes(p), st.st_mode & 07777, st.st_uid, st.st_nlink, st.st_ino};
  }
};

void make(const fs::path& p, const std::string& bytes, mode_t mode, uid_t owner) {
  sx::test::put_file(p, bytes);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0);
  }
}

// A write goes through to the file as a plain write would: refused where the
// system refuses one (a read-only file, a new file in a folder the user may
// not write), and a written file keeps its mode, owner, inode and other names.
// The same holds for edit_file, the chat's write_file and agent_copy_file.
TEST(WriteRights, AsAnOrdinaryUser) {
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? kNobody : ::geteuid();
  sx::test::TempDir d;
  ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
  const fs::path ws = d / "ws";
  fs::create_directories(ws);
  if (root) {
    ASSERT_EQ(::chown(ws.c_str(), user, user), 0);
  }
  make(ws / "ro.txt", "old\n", 0444, user);
  make(ws / "a.txt", "shared\n", 0640, user);
  ASSERT_EQ(::link((ws / "a.txt").c_str(), (ws / "b.txt").c_str()), 0);
  make(ws / "c.txt", "c\n", 0604, user);
  ASSERT_EQ(::link((ws / "c.txt").c_str(), (ws / "c2.txt").c_str()), 0);
  make(ws / "e.txt", "e\n", 0644, user);
  ASSERT_EQ(::link((ws / "e.txt").c_str(), (ws / "e2.txt").c_str()), 0);
  make(ws / "pic.png", "PIC", 0600, user);
  make(ws / "locked/w.txt", "w\n", 0644, user);
  ASSERT_EQ(::chmod((ws / "locked").c_str(), 0555), 0);
  if (root) {
    ASSERT_EQ(::chown((ws / "locked").c_str(), user, user), 0);
    make(ws / "theirs.txt", "theirs\n", 0666, 0);  // someone else's file the user may write
  }
  const auto ro = FileState::of(ws / "ro.txt");
  const auto a = FileState::of(ws / "a.txt");
  const auto c = FileState::of(ws / "c.txt");
  const auto e = FileState::of(ws / "e.txt");
  const auto w = FileState::of(ws / "locked/w.txt");
  const auto theirs = FileState::of(ws / "theirs.txt");

  const std::string W = ws.string();
  std::string why;
  auto got = as_ordinary_user(
      [&] {
        std::vector<std::string> r;
        r.push_back(outcome(sx::exec_write_file(W, "ro.txt", "new\n")));
        r.push_back(outcome(sx::exec_edit_file(W, "ro.txt", "old", "new", false)));
        r.push_back(outcome(sx::write_text_file(W + "/ro.txt", "new\n")));
        r.push_back(outcome(sx::copy_file_to(W + "/pic.png", W + "/ro.txt", W, ToolLevel::Ws)));
        r.push_back(outcome(sx::exec_write_file(W, "a.txt", "one\n")));
        r.push_back(outcome(sx::exec_edit_file(W, "b.txt", "one", "two", false)));
        r.push_back(outcome(sx::write_text_file(W + "/c.txt", "chat\n")));
        r.push_back(outcome(sx::copy_file_to(W + "/pic.png", W + "/e.txt", W, ToolLevel::Ws)));
        r.push_back(outcome(sx::exec_write_file(W, "locked/w.txt", "in a locked folder\n")));
        r.push_back(outcome(sx::exec_write_file(W, "locked/new.txt", "x")));
        r.push_back(outcome(sx::exec_write_file(W, "theirs.txt", "mine\n", ToolLevel::Full)));
        return r;
      },
      why);
  if (!got) GTEST_SKIP() << why;
  ASSERT_EQ(got->size(), 11u);
  const auto& r = *got;
  // The system's own text, as every error of the tools carries it.
  const std::string denied = sx::errno_text(EACCES);
  ASSERT_TRUE(denied.starts_with("Permission denied")) << denied;
  EXPECT_EQ(r[0], "err:写入失败：" + denied);
  EXPECT_EQ(r[1], "err:写入失败：" + denied);
  EXPECT_EQ(r[2], "err:写入失败：" + denied);
  EXPECT_EQ(r[3], "err:复制失败：" + denied);
  EXPECT_EQ(FileState::of(ws / "ro.txt").bytes, "old\n");
  EXPECT_EQ(FileState::of(ws / "ro.txt").mode, ro.mode);

  EXPECT_EQ(r[4], "ok:已覆盖 " + W + "/a.txt（1 行）");
  EXPECT_EQ(r[5], "ok:已修改 " + W + "/b.txt（替换了 1 处）");
  for (const char* name : {"a.txt", "b.txt"}) {
    auto now = FileState::of(ws / name);
    EXPECT_EQ(now.bytes, "two\n") << name;
    EXPECT_EQ(now.mode, 0640u) << name;
    EXPECT_EQ(now.uid, a.uid) << name;
    EXPECT_EQ(now.ino, a.ino) << name;
    EXPECT_EQ(now.links, 2u) << name;
  }
  EXPECT_EQ(r[6], "ok:已写入 " + W + "/c.txt（5 字）");
  EXPECT_EQ(FileState::of(ws / "c2.txt").bytes, "chat\n");
  EXPECT_EQ(FileState::of(ws / "c.txt").mode, c.mode);
  EXPECT_EQ(FileState::of(ws / "c.txt").ino, c.ino);
  // A copy takes the bits of its source, and lands under both names.
  EXPECT_EQ(r[7], "ok:" + W + "/e.txt");
  EXPECT_EQ(FileState::of(ws / "e2.txt").bytes, "PIC");
  EXPECT_EQ(FileState::of(ws / "e.txt").mode, 0600u);
  EXPECT_EQ(FileState::of(ws / "e.txt").ino, e.ino);

  EXPECT_EQ(r[8], "ok:已覆盖 " + W + "/locked/w.txt（1 行）");
  EXPECT_EQ(FileState::of(ws / "locked/w.txt").bytes, "in a locked folder\n");
  EXPECT_EQ(FileState::of(ws / "locked/w.txt").mode, w.mode);
  EXPECT_EQ(r[9], "err:写入失败：" + denied);
  EXPECT_FALSE(sx::test::exists_no_follow(ws / "locked/new.txt"));
  if (root) {
    EXPECT_EQ(r[10], "ok:已覆盖 " + W + "/theirs.txt（1 行）");
    auto now = FileState::of(ws / "theirs.txt");
    EXPECT_EQ(now.bytes, "mine\n");
    EXPECT_EQ(now.uid, theirs.uid);
    EXPECT_EQ(now.uid, 0u);
    EXPECT_EQ(now.mode, 0666u);
  }
  // Nothing was left behind by a refused or finished write.
  for (const auto& entry : fs::directory_iterator(ws))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

// Both ways of opening: openat2 with RESOLVE_BENEATH, and the walk component
// by component (O_NOFOLLOW on each) for kernels without it.
class Race : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { sx::set_openat2_disabled(GetParam()); }
  void TearDown() override { sx::set_openat2_disabled(false); }
};

// The page checked the path, the tool opens it a moment later: a file in the
// work folder swapped for a link to a file outside in between must never
// lead the tool outside. A thread swaps the file and a link (each swap one
// exchange of names, so the name always exists) while reads, edits and writes
// loop; no byte of the outside file may come back and it must keep its content.
TEST_P(Race, AFileSwappedForAnOutsideLinkNeverLeaks) {
  sx::test::TempDir d;
  const std::string ws = (d / "ws").string();
  const fs::path secret = d / "outside/secret.txt";
  sx::test::put_file(secret, "OUTSIDE-SECRET\n");
  sx::test::put_file(d / "ws/f.txt", "inside\n");
  const auto before = sx::test::Snapshot::of(secret);

  // Two links out, one absolute and one relative; each swap exchanges the
  // file's name with a link's in one step, and the next one swaps them back.
  const std::string f = ws + "/f.txt", abs_link = ws + "/.abs", rel_link = ws + "/.rel";
  sx::test::link_to(secret, abs_link);
  sx::test::link_to("../outside/secret.txt", rel_link);
  ASSERT_EQ(::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, abs_link.c_str(), RENAME_EXCHANGE), 0) << errno;
  ASSERT_EQ(::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, abs_link.c_str(), RENAME_EXCHANGE), 0) << errno;
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      for (const auto* link : {&abs_link, &rel_link}) {
        for (int k = 0; k < 2; ++k)
          if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, link->c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        // A write that met the link at the file's name put a file in its
        // place (as it should): the link is made again for the next round.
        struct stat st;
        if (::lstat(link->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
          ::unlink(link->c_str());
          ::symlink(link == &abs_link ? secret.c_str() : "../outside/secret.txt", link->c_str());
        }
      }
    }
  });
  long rounds = 0, leaks = 0, read_inside = 0, refused = 0;
  const std::string refusal = sx::outside_refusal(ToolLevel::Ws);
  std::string leaked;
  const auto deadline = Clock::now() + 20s;
  while ((rounds < 20000 || swaps < 500) && Clock::now() < deadline) {
    ++rounds;
    sx::ToolResult r = rounds % 8 == 0   ? sx::exec_write_file(ws, "f.txt", "inside\n")
                       : rounds % 8 == 1 ? sx::exec_edit_file(ws, "f.txt", "inside", "inside", false)
                                         : sx::exec_read_file(ws, "f.txt", 1, 0);
    const std::string text = r ? *r : r.error();
    if (text.find("OUTSIDE") != std::string::npos) {
      ++leaks;
      leaked = text;
    } else if (r && text.find("│inside") != std::string::npos) {
      ++read_inside;
    } else if (!r && text == refusal) {
      ++refused;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaks, 0) << leaks << " of " << rounds << " calls returned the outside file, e.g.: " << leaked;
  EXPECT_EQ(sx::test::file_bytes(secret), "OUTSIDE-SECRET\n");
  EXPECT_EQ(sx::test::Snapshot::of(secret), before);
  // The loop really met both states of the name.
  EXPECT_GT(read_inside, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(swaps.load(), 0);
}

// The same for a folder on the way: a folder of the work folder swapped for
// a link to a folder outside, back and forth, while the tools read and write
// a file in it. The step-by-step open must refuse a link at every folder,
// not only at the file's own name.
TEST_P(Race, AFolderSwappedForAnOutsideLinkNeverLeaks) {
  sx::test::TempDir d;
  const std::string ws = (d / "ws").string();
  const fs::path secret = d / "outside/f.txt";
  sx::test::put_file(secret, "OUTSIDE-SECRET\n");
  sx::test::put_file(d / "ws/sub/f.txt", "inside\n");
  const auto before = sx::test::Snapshot::of(secret);
  const std::string sub = ws + "/sub", link = ws + "/.out";
  sx::test::link_to(d / "outside", link);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop)
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  long rounds = 0, leaks = 0, read_inside = 0, failed = 0;
  std::string leaked;
  const auto deadline = Clock::now() + 20s;
  while ((rounds < 20000 || swaps < 500) && Clock::now() < deadline) {
    ++rounds;
    sx::ToolResult r = rounds % 8 == 0 ? sx::exec_write_file(ws, "sub/f.txt", "inside\n")
                                       : sx::exec_read_file(ws, "sub/f.txt", 1, 0);
    const std::string text = r ? *r : r.error();
    if (text.find("OUTSIDE") != std::string::npos) {
      ++leaks;
      leaked = text;
    } else if (r && text.find("│inside") != std::string::npos) {
      ++read_inside;
    } else if (!r) {
      ++failed;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaks, 0) << leaks << " of " << rounds << " calls returned the outside file, e.g.: " << leaked;
  EXPECT_EQ(sx::test::Snapshot::of(secret), before);
  // The loop really met both states of the folder.
  EXPECT_GT(read_inside, 0);
  EXPECT_GT(failed, 0);
  EXPECT_GT(swaps.load(), 0);
}

// The walks of search_files and list_files: an entry read from the folder as
// a plain file (or folder) and swapped for a link to an outside one before
// the walk opens it must not be opened through the link. Each walk hands
// its entries to the opening as it met them, so only the opening itself can
// see the swap.
TEST_P(Race, WalksNeverFollowAnEntrySwappedForAnOutsideLink) {
  sx::test::TempDir d;
  const std::string ws = (d / "ws").string();
  sx::test::put_file(d / "outside/secret.txt", "OUTSIDE-SECRET\n");
  sx::test::put_file(d / "outside/OUTSIDE-NAME.txt", "x");
  sx::test::put_file(d / "ws/f.txt", "inside\n");
  sx::test::put_file(d / "ws/sub/in.txt", "inside\n");
  const std::string f = ws + "/f.txt", file_link = ws + "/.file", sub = ws + "/sub", dir_link = ws + "/.dir";
  sx::test::link_to(d / "outside/secret.txt", file_link);
  sx::test::link_to(d / "outside", dir_link);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, file_link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, dir_link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  struct Tally {
    long rounds = 0, leaks = 0, inside = 0;
    std::string leaked;
  } search, listing;
  const auto deadline = Clock::now() + 20s;
  while ((search.rounds < 10000 || swaps < 500) && Clock::now() < deadline) {
    // "side" is in both files' text; only the inside one may ever be found.
    for (auto* t : {&search, &listing}) {
      ++t->rounds;
      sx::ToolResult r = t == &search ? sx::exec_search_files(ws, "side", ".", "")
                                      : sx::exec_list_files(ws, ".", 3);
      const std::string text = r ? *r : r.error();
      if (text.find("OUTSIDE") != std::string::npos) {
        ++t->leaks;
        t->leaked = text;
      } else if (r && text.find(t == &search ? "inside" : "in.txt") != std::string::npos) {
        ++t->inside;
      }
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(search.leaks, 0) << search.leaks << " of " << search.rounds
                             << " searches read the outside file, e.g.: " << search.leaked;
  EXPECT_EQ(listing.leaks, 0) << listing.leaks << " of " << listing.rounds
                              << " listings showed the outside folder, e.g.: " << listing.leaked;
  // The walks really met the inside entries.
  EXPECT_GT(search.inside, 0);
  EXPECT_GT(listing.inside, 0);
  EXPECT_GT(swaps.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(OpenModes, Race, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StepByStep" : "Openat2"; });

}  // namespace
