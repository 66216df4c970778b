// The update package download: address rules, the file name, the private
// folder, resume and cancellation.
#include <sys/stat.h>

#include <thread>

#include "download/update_download.hpp"
#include "download_fixture.hpp"
#include "util/digest.hpp"

namespace sx::test {
namespace {

TEST(UpdateDownload, FileNameFromTheAddress) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://h/a/setup.AppImage?v=2", "setup.AppImage"},
      {"https://h/a/", "Sarvenix-update.exe"},
      {"https://h/a/?v=2/x", "Sarvenix-update.exe"},
      {"https://h", "h"},
      {"https://h/a/..", "Sarvenix-update.exe"},
      {"https://h/a/.", "Sarvenix-update.exe"},
  };
  for (auto& c : cases) EXPECT_EQ(update_file_name(c.url), c.name) << c.url;
}

TEST(UpdateDownload, AddressRules) {
  for (const char* ok : {"https://example.com/x", "http://127.0.0.1:8080/x", "http://localhost/x",
                         "http://[::1]:9/x", "http://127.9.9.9/x?y"})
    EXPECT_TRUE(update_url_allowed(ok)) << ok;
  for (const char* bad : {"ftp://example.com/x", "HTTPS://example.com/x", "http://example.com/x",
                          "http://127.0.0.1.evil.com/x", "http://127.0.0.1@evil.com/x",
                          "http://[::1].evil/x", "file:///etc/passwd", ""})
    EXPECT_FALSE(update_url_allowed(bad)) << bad;

  TestApp t;
  auto r = download_update(t.app, "ftp://example.com/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "更新地址不对");
  EXPECT_TRUE(t.state.download_flags.empty());
}

class UpdateTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv env{"TMPDIR", tmp.path().string()};
  ScopedEnv cache{"XDG_CACHE_HOME", (tmp / "cache").string()};
  const std::filesystem::path dir = tmp / "cache" / "Sarvenix" / "update";
  TestApp t;
  DownloadTiming tm = [] {
    DownloadTiming x;
    x.stall_limit = 2s;
    x.head_timeout_floor = 1500ms;
    x.connect_timeout = 2s;
    return x;
  }();
};

TEST_F(UpdateTest, DownloadsIntoThePrivateFolderAndResumes) {
  std::string data = blob(300000, 7);
  std::atomic<int> served{0};
  LoopbackServer srv([&](const LoopRequest& req, LoopConn& c) {
    BlobAnswer a;
    // The first answer breaks off half way; the next attempt resumes.
    if (served++ == 0) a.drop_after = 100000;
    serve_blob(req, c, data, a);
  });
  std::string url = srv.url("/rel/setup.AppImage?v=2");
  auto first = download_update(t.app, url, tm);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("下载新版本失败："));
  struct stat st{};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto r = download_update(t.app, url, tm);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (dir / "setup.AppImage").string());
  EXPECT_SAME_BYTES(file_text(dir / "setup.AppImage"), data);
  auto reqs = srv.requests();
  EXPECT_EQ(reqs.front().target, "/rel/setup.AppImage?v=2");
  EXPECT_EQ(reqs.back().header("Range").value_or(""), "bytes=100000-");
}

TEST_F(UpdateTest, RefusesAFolderThatIsALinkAndTightensAWideOne) {
  auto other = tmp.path() / "elsewhere";
  std::filesystem::create_directories(other);
  std::filesystem::create_directories(dir.parent_path());
  std::filesystem::create_directory_symlink(other, dir);
  LoopbackServer srv([&](const LoopRequest& req, LoopConn& c) { serve_blob(req, c, "abc"); });
  auto r = download_update(t.app, srv.url("/p.bin"), tm);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("不属于当前用户"), std::string::npos) << r.error();
  EXPECT_TRUE(std::filesystem::is_empty(other));
  EXPECT_TRUE(srv.requests().empty());

  std::filesystem::remove(dir);
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  // A link planted under the target's name is not written through.
  std::filesystem::create_symlink(other / "victim", dir / "p.bin");
  r = download_update(t.app, srv.url("/p.bin"), tm);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(file_text(dir / "p.bin"), "abc");
  EXPECT_FALSE(std::filesystem::exists(other / "victim"));
  struct stat st{};
  ::lstat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The folder is this account's own, in its cache folder (~/.cache unless
// XDG_CACHE_HOME says otherwise): the name the package once took in the
// shared temporary folder, held by another account, is in nobody's way.
TEST_F(UpdateTest, AnotherAccountsFolderInTheTemporaryFolderIsNoHindrance) {
  const auto taken = tmp / "Sarvenix-update";
  std::filesystem::create_directory(taken);
  // Without root an account cannot give a folder away; a link there was
  // refused the same way.
  if (::geteuid() != 0 || ::chown(taken.c_str(), 65534, 65534) != 0) {
    std::filesystem::remove(taken);
    std::filesystem::create_directory_symlink(tmp.path(), taken);
  }
  ScopedEnv home("HOME", (tmp / "home").string());
  ScopedEnv no_cache("XDG_CACHE_HOME", std::nullopt);
  LoopbackServer srv([&](const LoopRequest& req, LoopConn& c) { serve_blob(req, c, "abc"); });
  auto r = download_update(t.app, srv.url("/p.bin"), tm);
  ASSERT_TRUE(r) << r.error();
  const auto own = tmp / "home" / ".cache" / "Sarvenix" / "update";
  EXPECT_EQ(*r, (own / "p.bin").string());
  EXPECT_EQ(file_text(own / "p.bin"), "abc");
  struct stat st{};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Another account's folder, or a link, under the update folder's name in
// the cache folder is refused before anything is written: the package would
// otherwise wait where someone else can change it. Without root a folder
// cannot be given away: a folder of root's is mounted there instead, in
// mounts of the test's own where root's files belong to nobody.
TEST_F(UpdateTest, AnotherAccountsFolderOrALinkAtTheFolderNameIsRefused) {
  struct Case {
    std::string name;
    std::function<std::string()> plant;  // "" when planted
  };
  const std::vector<Case> cases = {
      {"a link",
       [&]() -> std::string {
         std::filesystem::create_directories(tmp / "elsewhere");
         std::filesystem::create_directory_symlink(tmp / "elsewhere", dir);
         return "";
       }},
      {"another account's folder",
       [&]() -> std::string {
         std::filesystem::create_directory(dir);
         if (::geteuid() == 0) return ::chown(dir.c_str(), 65534, 65534) == 0 ? "" : "no chown";
         if (!own_mounts()) return "no mount";
         for (const char* theirs : {"/usr", "/etc"})
           if (::mount(theirs, dir.c_str(), nullptr, MS_BIND, nullptr) == 0) return "";
         return "no mount";
       }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(tmp / "cache");
    std::filesystem::create_directories(dir.parent_path());
    // In a child: the mounts go with it.
    auto out = run_in_child([&]() -> std::string {
      if (auto why = k.plant(); !why.empty()) return why;
      auto r = update_folder();
      return r ? "accepted" : r.error();
    });
    EXPECT_TRUE(out);
    if (!out) continue;
    if (*out == "no mount" || *out == "no chown") GTEST_SKIP() << "this machine gives no way to plant another account's folder";
    EXPECT_EQ(*out, "更新文件夹 " + dir.string() + " 不属于当前用户，请删除它后再试");
  }
}

TEST_F(UpdateTest, CancelKeepsThePartialData) {
  std::string data = blob(400000, 9);
  LoopbackServer srv([&](const LoopRequest& req, LoopConn& c) {
    BlobAnswer a;
    a.rate = 100000;  // four seconds in all: long enough to pause
    a.piece = 16 << 10;
    serve_blob(req, c, data, a);
  });
  std::thread canceller([&] {
    t.events.wait_for([](const RecordedEvent& e) {
      return e.name == "download-progress" && e.payload.value("done", 0) > 0;
    });
    cancel_download(t.state, "update");
  });
  auto r = download_update(t.app, srv.url("/big.bin"), tm);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "下载新版本失败：已取消");
  EXPECT_TRUE(std::filesystem::exists(part_path(dir / "big.bin")));
}

TEST_F(UpdateTest, PackageIsHandedOutOnlyWithAMatchingDigest) {
  LoopbackServer srv([&](const LoopRequest& req, LoopConn& c) { serve_blob(req, c, "abc"); });
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  auto pkg = dir / "p.bin";
  // No digest: nothing is fetched at all.
  auto none = sx::download_update_checked(t.app, srv.url("/p.bin"), "", tm);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("校验值"), std::string::npos) << none.error();
  EXPECT_TRUE(srv.requests().empty());
  // A wrong digest: fetched, then deleted.
  auto bad = sx::download_update_checked(t.app, srv.url("/p.bin"), std::string(64, '0'), tm);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("已删除"), std::string::npos) << bad.error();
  EXPECT_FALSE(std::filesystem::exists(pkg));
  // The right one, in capitals too.
  std::string upper;
  for (char ch : abc) upper += char(std::toupper(static_cast<unsigned char>(ch)));
  auto ok = sx::download_update_checked(t.app, srv.url("/p.bin"), upper, tm);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(file_text(pkg), "abc");
}

// The package behind the address changes while a part of the old one is
// kept: with the new package's checksum the download starts again from
// zero, and a second call for the same package resumes.
TEST_F(UpdateTest, AnotherPackageBehindTheAddressStartsFromZero) {
  const std::string v2 = blob(300000, 21), v3 = blob(280000, 22);
  auto digest = [&](const std::string& d) {
    auto p = tmp.path() / "digest.bin";
    EXPECT_TRUE(write_file_direct(p, d));
    auto h = file_sha256(p);
    std::filesystem::remove(p);
    return h.value_or("");
  };
  std::atomic<const std::string*> serving{&v2};
  std::atomic<std::uint64_t> drop{100000};
  LoopbackServer srv([&](const LoopRequest& req, LoopConn& c) {
    serve_blob(req, c, *serving.load(), {.drop_after = drop.load()});
  });
  const std::string url = srv.url("/rel/pkg.AppImage");
  const auto pkg = dir / "pkg.AppImage";
  ASSERT_FALSE(download_update_checked(t.app, url, digest(v2), tm));
  ASSERT_TRUE(std::filesystem::exists(part_path(pkg)));

  // The next release now: its first try breaks off too, and what it left is
  // resumed by the second.
  serving = &v3;
  srv.clear_requests();
  ASSERT_FALSE(download_update_checked(t.app, url, digest(v3), tm));
  ASSERT_FALSE(srv.requests().empty());
  EXPECT_EQ(srv.requests().front().header("Range"), std::nullopt);
  drop = UINT64_MAX;
  srv.clear_requests();
  auto r = download_update_checked(t.app, url, digest(v3), tm);
  ASSERT_TRUE(r) << r.error();
  EXPECT_SAME_BYTES(file_text(pkg), v3);
  // A few small ranges of what is held are compared first, the last 4 KiB
  // at the head: the server gives no tag that could vouch for them.
  ASSERT_EQ(srv.requests().size(), held_sample_headers(100000).size() + 1);
  EXPECT_EQ(srv.requests().front().header("Range"), "bytes=95904-99999");
  EXPECT_EQ(srv.requests().back().header("Range"), "bytes=100000-");

  // The same package asked for again is the one on disk.
  srv.clear_requests();
  ASSERT_TRUE(download_update_checked(t.app, url, digest(v3), tm));
  EXPECT_TRUE(srv.requests().empty());
}

}  // namespace
}  // namespace sx::test
