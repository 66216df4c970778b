// A download whose process is killed outright resumes with the exact bytes.
#include <signal.h>

#include "download/download_fixture.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace sx::test;

TEST_F(DownloadTest, ResumesAfterTheProcessWasKilled) {
  const std::string data = blob(6 << 20, 40);
  // Atomic because the server's handler reads it while the test changes it between the two runs.
  std::atomic<bool> slow{true};
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    sx::test::BlobAnswer a;
    if (slow) {
      // Slowed so that the child is still downloading when the loop below sees 1 MiB of the 6 and
      // kills it.
      a.rate = 2 << 20;
      a.piece = 16 << 10;
    }
    serve_blob(q, c, data, a);
  });
  const std::string child = (test_bin_dir() / "download" / "download_child").string();
  ASSERT_TRUE(fs::exists(child)) << child;
  sx::ProcessSpec how{child, {srv.url("/m.bin"), dest().string(), std::to_string(data.size())}};

  auto proc = sx::Child::spawn(how, [](const std::string&) {}, [](const std::string&) {});
  ASSERT_TRUE(proc) << proc.error();
  auto until = std::chrono::steady_clock::now() + 10s;
  // Ends at 1 MiB on disk or at the deadline; the size check after the kill tells the two apart.
  while (std::chrono::steady_clock::now() < until &&
         (!fs::exists(part()) || fs::file_size(part()) < (1u << 20)))
    std::this_thread::sleep_for(10ms);
  (*proc)->kill_and_wait();
  auto st = (*proc)->wait_for(1s);
  ASSERT_TRUE(st);
  // A child that had ended by itself would make the resume below prove nothing.
  ASSERT_TRUE(WIFSIGNALED(*st));
  EXPECT_EQ(WTERMSIG(*st), SIGKILL);
  // Read once the child is dead, so the part can no longer grow and this is exactly where the next
  // run must begin.
  std::uint64_t kept = fs::file_size(part());
  ASSERT_GE(kept, 1u << 20);
  ASSERT_LT(kept, data.size());
  EXPECT_FALSE(fs::exists(dest()));

  slow = false;
  std::string out;
  auto again = sx::run_process(how, {.timeout = 30s});
  ASSERT_TRUE(again.ok()) << again.out << again.err;
  EXPECT_NE(again.out.find("result ok"), std::string::npos) << again.out;
  EXPECT_SAME_BYTES(file_text(dest()), data);
  ASSERT_FALSE(ranges(srv).empty());
  // The list also holds the killed run's requests, so the last one is checked: 1500000 kept bytes
  // would give "bytes=1500000-".
  EXPECT_EQ(ranges(srv).back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_FALSE(fs::exists(part()));
}
