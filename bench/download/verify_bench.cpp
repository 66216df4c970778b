// The check of a finished download against its listed SHA-256: the time to
// read and hash a file as the downloader does, against the openssl command
// on the same file in the same run.
//   verify_bench [MiB=1024] [rounds=3] [folder=$TMPDIR or /tmp]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "download/part_digest.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const auto [mib, rounds, dir] = sx::bench::file_bench_args(argc, argv, "sx-verify-bench");
  const fs::path file = dir / "model.gguf.part";
  const std::uint64_t size = mib << 20;
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> buf(4 << 20);
    for (std::uint64_t at = 0; at < size;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
      sx::bench::fill_data(buf.data(), at, n);
      out.write(buf.data(), static_cast<std::streamsize>(n));
      at += n;
    }
  }
  const std::string want = sx::bench::source_sha256(size);

  auto ours = [&]() -> double {
    sx::PartDigest::forget(file);
    auto t0 = Clock::now();
    sx::PartDigest d(file);
    auto r = d.read_to(size);
    std::string got = d.hex();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r || got != want) {
      std::fprintf(stderr, "check wrong: %s, SHA-256 %s, source %s\n", r ? "read" : r.error().c_str(), got.c_str(),
                   want.c_str());
      std::exit(1);
    }
    return s;
  };
  auto theirs = [&]() -> double {
    auto t0 = Clock::now();
    auto r = sx::run_process({"openssl", {"dgst", "-sha256", file.string()}}, {.timeout = std::chrono::minutes(10)});
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.ok() || r.out.find(want) == std::string::npos) {
      std::fprintf(stderr, "openssl failed: %s%s%s\n", r.start_error.c_str(), r.err.c_str(), r.out.c_str());
      std::exit(1);
    }
    return s;
  };

  // Both read the file from the page cache after the first round.
  (void)theirs();
  double best_ours = 1e9, best_openssl = 1e9;
  for (int i = 0; i < rounds; ++i) {
    double a = ours(), b = theirs();
    std::printf("round %d: check %.3f s (%.0f MB/s), openssl dgst %.3f s (%.0f MB/s)\n", i + 1, a, size / a / 1e6, b,
                size / b / 1e6);
    best_ours = std::min(best_ours, a);
    best_openssl = std::min(best_openssl, b);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("best of %d, %llu MiB: check %.3f s, openssl dgst -sha256 %.3f s, ratio %.3f (target at most 1.1)\n",
              rounds, static_cast<unsigned long long>(mib), best_ours, best_openssl, best_ours / best_openssl);
  return 0;
}
