#pragma once
// Shared pieces of the downloader tests: data, a progress recorder and a
// fixture with a temporary folder and shrunk time constants.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "download/downloader.hpp"
#include "download/side_files.hpp"
#include "download/transfer.hpp"
#include "support/child.hpp"
#include "support/loopback_server.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"

namespace sx::test {

using namespace std::chrono_literals;

// Bytes that differ by seed, so a spliced file never matches by chance.
inline std::string blob(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The SHA-256 of the bytes, as a listing gives it.
inline std::string sha_of(std::string_view d) {
  Sha256 h;
  h.add(d.data(), d.size());
  return h.hex();
}

struct Stamped {
  DownloadProgress p;
  std::chrono::steady_clock::time_point at;
};

class Records {
 public:
  ProgressSink sink() {
    return [this](DownloadProgress p) {
      std::lock_guard lk(mu_);
      v_.push_back({std::move(p), std::chrono::steady_clock::now()});
    };
  }
  std::vector<Stamped> all() {
    std::lock_guard lk(mu_);
    return v_;
  }
  std::vector<DownloadProgress> with(const std::string& status) {
    std::lock_guard lk(mu_);
    std::vector<DownloadProgress> out;
    for (auto& s : v_)
      if (s.p.status == status) out.push_back(s.p);
    return out;
  }
  // The last record of that status; a record of zeros, and a failure of the
  // test, when there is none (the test goes on and fails alone).
  DownloadProgress last(const std::string& status) {
    auto v = with(status);
    if (v.empty()) {
      ADD_FAILURE() << "no \"" << status << "\" record";
      return {};
    }
    return v.back();
  }
  bool wait_for(const std::string& status, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!with(status).empty()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void clear() {
    std::lock_guard lk(mu_);
    v_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Stamped> v_;
};

// The Range headers of the requests that compare a part's first `held`
// bytes with a line, in the order they are sent.
inline std::vector<std::string> held_sample_headers(std::uint64_t held) {
  std::vector<std::string> out;
  for (auto [a, b] : transfer::held_sample_ranges(held))
    out.push_back("bytes=" + std::to_string(a) + "-" + std::to_string(b));
  return out;
}

// What a crash would leave on disk when the download reaches `step`: copies of
// those of `files` that exist then, in `image` (created). `reached` tells
// whether it came to the step.
inline std::function<void(std::string_view)> crash_image_at(std::string step, std::filesystem::path image,
                                                            std::vector<std::filesystem::path> files, bool& reached) {
  std::filesystem::create_directories(image);
  return [step = std::move(step), image = std::move(image), files = std::move(files), &reached](std::string_view at) {
    if (at != step) return;
    reached = true;
    for (auto& p : files)
      if (std::filesystem::exists(p)) std::filesystem::copy_file(p, image / p.filename());
  };
}
// Puts the files of a crash image back into `dir`.
inline void restore_crash_image(const std::filesystem::path& image, const std::filesystem::path& dir) {
  for (auto& e : std::filesystem::directory_iterator(image)) std::filesystem::copy_file(e.path(), dir / e.path().filename());
}

inline std::string file_text(const std::filesystem::path& p) {
  return read_file(p).value_or("<missing>");
}
inline void put(const std::filesystem::path& p, const std::string& s) {
  ASSERT_TRUE(write_file_direct(p, s));
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    route.label = "测试线路";
    route.timeout_secs = 0;  // the floor below applies
    tm.stall_limit = 700ms;
    tm.head_timeout_floor = 1500ms;
    tm.connect_timeout = 2s;
  }

  DownloadResult run(const std::vector<DownloadFile>& files) {
    return download_files_run(rec.sink(), "t", files, route, cancel, tm);
  }
  std::filesystem::path dest(const std::string& name = "m.bin") { return dir / name; }
  std::filesystem::path part(const std::string& name = "m.bin") { return part_path(dest(name)); }

  static std::vector<std::string> ranges(LoopbackServer& s) {
    std::vector<std::string> out;
    for (auto& r : s.requests()) out.push_back(r.header("Range").value_or(""));
    return out;
  }

  TempDir dir;
  Records rec;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  DownloadRoute route;
  DownloadTiming tm;
};

// Runs `body` with a small tmpfs of `bytes` mounted at `at`, so that a real
// file system runs full. The body runs in a child process with mounts of its
// own (for an ordinary account inside a user namespace), so no mount outlives
// the test; stand-in servers of the test keep serving from this process. The
// child prints the body's failures; the answer is "ok", "failed", or
// "no mount" where this machine lets the account mount nothing.
inline std::string on_small_disk(const std::filesystem::path& at, std::uint64_t bytes,
                                 const std::function<void()>& body) {
  std::filesystem::create_directories(at);
  auto out = run_in_child([&]() -> std::string {
    const std::string opts = "size=" + std::to_string(bytes);
    if (!own_mounts() || ::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) != 0) return "no mount";
    body();
    return ::testing::Test::HasFailure() ? "failed" : "ok";
  });
  return out.value_or("the child died");
}
#define EXPECT_ON_SMALL_DISK(at, bytes, ...)                                                \
  do {                                                                                       \
    const std::string out_ = ::sx::test::on_small_disk((at), (bytes), (__VA_ARGS__));        \
    if (out_ == "no mount") GTEST_SKIP() << "this machine gives no mount namespace";         \
    EXPECT_EQ(out_, "ok") << "the failures above came from the child on the small disk";     \
  } while (0)

// Compares file contents without printing megabytes of binary on failure.
inline ::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << i;
}
#define EXPECT_SAME_BYTES(got, want) EXPECT_TRUE(::sx::test::same_bytes((got), (want)))

// Asserts a failure of that kind and text.
#define EXPECT_DL_ERROR(result, k, text)                                   \
  do {                                                                     \
    auto&& r_ = (result);                                                  \
    ASSERT_FALSE(r_.has_value()) << "expected a failure";                  \
    EXPECT_EQ(r_.error().kind, ::sx::DownloadError::Kind::k);              \
    EXPECT_EQ(r_.error().message, std::string(text));                      \
  } while (0)

}  // namespace sx::test
