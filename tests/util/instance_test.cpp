#include "util/instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <future>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "support/test_app.hpp"

namespace fs = std::filesystem;
using sx::InstanceGuard;
using Role = InstanceGuard::Role;
using namespace std::chrono_literals;

namespace {

// Answers window requests on the first copy's socket until told to stop.
std::future<int> serve(InstanceGuard& g, std::atomic<bool>& stop) {
  return std::async(std::launch::async, [&] {
    int shown = 0;
    while (!stop) {
      pollfd p{g.listen_fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && g.take_request()) ++shown;
    }
    return shown;
  });
}

TEST(Instance, SecondClaimOnOneFolderReachesTheFirst) {
  sx::test::TempDir t;
  auto first = InstanceGuard::claim(t.path());
  ASSERT_EQ(first.role(), Role::kFirst) << first.note();
  ASSERT_GE(first.listen_fd(), 0);
  std::atomic<bool> stop{false};
  auto shown = serve(first, stop);
  {
    auto second = InstanceGuard::claim(t.path(), 5s);
    EXPECT_EQ(second.role(), Role::kOther);
    EXPECT_EQ(second.note(), "");  // the first copy answered
    EXPECT_EQ(second.listen_fd(), -1);
  }
  stop = true;
  EXPECT_EQ(shown.get(), 1);
  // A second copy that ends gives nothing away: the first still holds it.
  EXPECT_EQ(InstanceGuard::claim(t.path(), 200ms).role(), Role::kOther);
}

// A start from a launcher hands its start-up id to the running copy, which
// shows its window with it; what is not an id as the protocol has them
// (spaces, control characters, too long) still shows the window, without one,
// and the second start knows the notice is left to it.
TEST(Instance, TheSecondStartsStartupIdReachesTheFirst) {
  sx::test::TempDir t;
  auto first = InstanceGuard::claim(t.path());
  ASSERT_EQ(first.role(), Role::kFirst) << first.note();
  const std::string long_id = "launcher-" + std::string(300, 'x') + "_TIME42";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"openbox-12-host-sarvenix-0_TIME123456", "openbox-12-host-sarvenix-0_TIME123456"},
      {long_id, long_id},
      {"two words_TIME1", ""},
      {"line\nshow evil", ""},
      {"caf\xc3\xa9_TIME1", ""},
      {std::string(600, 'y'), ""},
  };
  for (const auto& [sent, got] : cases) [&] {
    SCOPED_TRACE("sent = " + ::testing::PrintToString(sent));
    auto asked = std::async(std::launch::async, [&] { return InstanceGuard::claim(t.path(), 5s, sent); });
    std::optional<std::string> id;
    for (int i = 0; i < 250 && !id; ++i) {
      pollfd p{first.listen_fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) id = first.take_request();
    }
    auto second = asked.get();
    EXPECT_EQ(second.note(), "") << sent;
    EXPECT_EQ(second.handed_startup_id(), !got.empty()) << sent;
    ASSERT_TRUE(id) << sent;
    EXPECT_EQ(*id, got) << sent;
  }();
}

TEST(Instance, OtherFoldersAndEndedHoldersAreFree) {
  sx::test::TempDir a, b;
  auto first = InstanceGuard::claim(a.path());
  ASSERT_EQ(first.role(), Role::kFirst);
  // A portable copy keeps its own data folder: it runs beside the first.
  EXPECT_EQ(InstanceGuard::claim(b.path()).role(), Role::kFirst);
  {
    auto gone = InstanceGuard::claim(b.path());
    EXPECT_EQ(gone.role(), Role::kFirst);
  }
  // The lock of an ended copy is released, and its stale socket replaced.
  auto again = InstanceGuard::claim(b.path());
  EXPECT_EQ(again.role(), Role::kFirst);
  EXPECT_GE(again.listen_fd(), 0);
}

TEST(Instance, HolderThatNeverAnswersIsBounded) {
  sx::test::TempDir t;
  auto first = InstanceGuard::claim(t.path());
  ASSERT_EQ(first.role(), Role::kFirst);
  auto t0 = std::chrono::steady_clock::now();
  auto second = InstanceGuard::claim(t.path(), 300ms, "launcher-1_TIME5");  // nobody serves the socket
  EXPECT_EQ(second.role(), Role::kOther);
  EXPECT_EQ(second.note(), "no answer");
  EXPECT_FALSE(second.handed_startup_id());
  // Nobody ever answers: only the bound ends the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

TEST(Instance, DeepFolderStillGetsItsSocket) {
  sx::test::TempDir t;
  fs::path deep = t.path();
  while (deep.native().size() < 150) deep /= "a-rather-long-folder-name";
  fs::create_directories(deep);
  auto first = InstanceGuard::claim(deep);
  ASSERT_EQ(first.role(), Role::kFirst);
  ASSERT_GE(first.listen_fd(), 0) << first.note();
  std::atomic<bool> stop{false};
  auto shown = serve(first, stop);
  EXPECT_EQ(InstanceGuard::claim(deep, 5s).note(), "");
  stop = true;
  EXPECT_EQ(shown.get(), 1);
}

TEST(Instance, UnwritableFolderRunsWithoutTheGuard) {
  auto g = InstanceGuard::claim("/proc/no-such-folder");
  EXPECT_EQ(g.role(), Role::kUnknown);
  EXPECT_FALSE(g.note().empty());
}

}  // namespace
