// Single-stream download speed against the curl command, both fetching the
// same file from the same loopback server.
//   download_bench [MiB=1024] [rounds=3] [folder=$TMPDIR or /tmp]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_data.hpp"
#include "download/downloader.hpp"
#include "support/loopback_server.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts a loopback server inside this process and fetches one generated file from it in turn with
// download_files_run and with curl. The source digest is worked out before any transfer, and each
// timed call stops its clock before the result is checked, so hashing is not part of the speed. A
// failed transfer or a wrong size or digest ends the program with status 1. The fastest round of
// each side goes into the final ratio, where above 1 means the downloader was faster.
int main(int argc, char** argv) {
  const auto [mib, rounds, dir] = sx::bench::file_bench_args(argc, argv, "sx-download-bench");

  const std::uint64_t size = mib << 20;
  // Bytes that never repeat, made as they are sent; what arrives is checked
  // against their SHA-256.
  const std::string want = sx::bench::source_sha256(size);
  // The request is not looked at: whatever is asked for, the answer is a 200 with the whole file.
  sx::test::LoopbackServer srv([&](const sx::test::LoopRequest&, sx::test::LoopConn& c) {
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(size) + "\r\n\r\n"))
      return;
    std::vector<char> buf(1 << 20);
    for (std::uint64_t at = 0; at < size;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, buf.size()));
      // Each piece is made from its offset, so the server holds 1 MiB at a time and not the whole
      // file.
      sx::bench::fill_data(buf.data(), at, n);
      if (!c.send(std::string_view(buf.data(), n))) return;
      at += n;
    }
  });
  const std::string url = srv.url("/big.bin");

  auto ours = [&]() -> double {
    fs::path dest = dir / "ours.bin";
    fs::remove(dest);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    sx::DownloadRoute route;
    route.label = "bench";
    std::uint64_t records = 0;
    sx::ProgressSink sink = [&](sx::DownloadProgress) { ++records; };
    auto t0 = Clock::now();
    auto r = sx::download_files_run(sink, "bench", {{url, dest, size}}, route, cancel);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // file_size throws on a missing file, so it is asked only once the download has reported
    // success.
    if (!r || fs::file_size(dest) != size) {
      std::fprintf(stderr, "download failed: %s\n", r ? "wrong size" : r.error().message.c_str());
      std::exit(1);
    }
    if (std::string got = sx::bench::file_sha256(dest); got != want) {
      std::fprintf(stderr, "download wrong: SHA-256 %s, source %s\n", got.c_str(), want.c_str());
      std::exit(1);
    }
    fs::remove(dest);
    return s;
  };
  auto theirs = [&]() -> double {
    fs::path dest = dir / "curl.bin";
    fs::remove(dest);
    auto t0 = Clock::now();
    // -sS hides the progress meter but keeps error messages, which the failure line below prints.
    auto r = sx::run_process({"curl", {"-sS", "-o", dest.string(), url}}, {.timeout = std::chrono::minutes(10)});
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.ok() || fs::file_size(dest) != size) {
      std::fprintf(stderr, "curl failed: %s%s\n", r.start_error.c_str(), r.err.c_str());
      std::exit(1);
    }
    fs::remove(dest);
    return s;
  };

  double best_ours = 1e9, best_curl = 1e9;
  for (int i = 0; i < rounds; ++i) {
    // The first call ends before the second begins, so the two never share the server or the disk.
    double a = ours(), b = theirs();
    // Decimal megabytes: 1 GiB in one second prints as 1074 MB/s.
    std::printf("round %d: downloader %.0f MB/s, curl %.0f MB/s\n", i + 1, size / a / 1e6, size / b / 1e6);
    best_ours = std::min(best_ours, a);
    best_curl = std::min(best_curl, b);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  double mo = size / best_ours / 1e6, mc = size / best_curl / 1e6;
  std::printf("best of %d, %llu MiB: downloader %.0f MB/s, curl %.0f MB/s, ratio %.3f\n", rounds,
              static_cast<unsigned long long>(mib), mo, mc, mo / mc);
  std::printf("content: SHA-256 of every downloaded file matched the source (%s)\n", want.c_str());
  return 0;
}
