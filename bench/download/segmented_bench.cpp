// Multi-connection download speed against aria2c, both fetching the same
// file from one loopback server that limits every connection to a fixed
// rate (as many real mirrors do), plus the single stream on the same server.
//   segmented_bench [MiB=1024] [MB/s per connection=40] [rounds=1] [folder=$TMPDIR or /tmp]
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
using namespace sx::test;

// Serves one generated file from a loopback server that paces each connection by itself, so more
// connections give more total speed. Each round downloads it with download_files_run over eight
// connections and then with aria2c; after the rounds comes one download over a single connection.
// Our files are checked by size and SHA-256 after the clock has stopped. The fastest round of each
// side goes into the ratio, where above 1 means the segmented download was faster than aria2c.
int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  double rate_mb = argc > 2 ? std::stod(argv[2]) : 40;
  int rounds = argc > 3 ? std::stoi(argv[3]) : 1;
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = argc > 4 ? fs::path(argv[4]) : fs::path(tmp && *tmp ? tmp : "/tmp");
  fs::path dir = base / ("sx-segmented-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  const std::uint64_t size = mib << 20;
  // Decimal megabytes: 40 gives 40,000,000 bytes a second for each connection.
  const auto rate = static_cast<std::uint64_t>(rate_mb * 1e6);
  // Bytes that never repeat, made as they are sent, so a chunk placed at the
  // wrong offset changes the SHA-256 that every result is checked against.
  const std::string want = sx::bench::source_sha256(size);
  LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
    // The bytes to send are [from, to), with to exclusive. A request without a range keeps these
    // values and gets the whole file with a 200.
    std::uint64_t from = 0, to = size;
    std::string head = "HTTP/1.1 200 OK\r\n";
    if (auto r = parse_range(q)) {
      from = r->first;
      // The end of an HTTP range is inclusive, hence the + 1 here and the - 1 in Content-Range.
      // For bytes 0-99, to is 100 and Content-Length is 100. An end past the file is cut to size,
      // and an open range runs to the end.
      if (r->second) to = std::min(*r->second + 1, size);
      head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
             std::to_string(to - 1) + "/" + std::to_string(size) + "\r\n";
    }
    head += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nContent-Length: " +
            std::to_string(to - from) + "\r\n\r\n";
    if (!c.send(head)) return;
    // The clock and the sent count belong to this one response, so eight connections at 40 MB/s
    // may reach 320 MB/s together.
    auto t0 = Clock::now();
    std::uint64_t sent = 0;
    std::vector<char> buf(256 << 10);
    while (from < to) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, buf.size()));
      sx::bench::fill_data(buf.data(), from, n);
      // When this piece may go out, counted from the start of the response. After four pieces,
      // 1,048,576 bytes, at 40 MB/s that is 26,214 µs. Counting from t0 and not from the last
      // piece keeps small delays from adding up.
      auto due = t0 + std::chrono::microseconds(sent * 1000000 / rate);
      // The cast drops part of a millisecond, so a piece can leave slightly early; the next due
      // time is again taken from t0, so the error does not grow.
      if (due > Clock::now())
        c.pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()));
      if (!c.send(std::string_view(buf.data(), n))) return;
      from += n;
      sent += n;
    }
  });
  const std::string url = srv.url("/big.gguf.bin");

  auto ours = [&](unsigned connections) -> double {
    fs::path dest = dir / "ours.bin";
    fs::remove(dest);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    sx::DownloadRoute route;
    route.label = "bench";
    route.connections = connections;
    sx::ProgressSink sink = [](sx::DownloadProgress) {};
    auto t0 = Clock::now();
    auto r = sx::download_files_run(sink, "bench", {{url, dest, size}}, route, cancel);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r || fs::file_size(dest) != size) {
      std::fprintf(stderr, "download failed: %s\n", r ? "wrong size" : r.error().message.c_str());
      std::exit(1);
    }
    // A segment written at the wrong place leaves the size right, so only the digest can show it.
    if (std::string got = sx::bench::file_sha256(dest); got != want) {
      std::fprintf(stderr, "download wrong (%u connections): SHA-256 %s, source %s\n", connections, got.c_str(),
                   want.c_str());
      std::exit(1);
    }
    fs::remove(dest);
    return s;
  };
  auto aria2 = [&]() -> double {
    fs::path dest = dir / "aria2.bin";
    fs::remove(dest);
    auto t0 = Clock::now();
    // Up to eight connections to the one server and eight splits, to match ours(8). -k16M keeps
    // aria2c from cutting small pieces, so a small file may get fewer connections; 1 GiB in eight
    // parts is 128 MiB each.
    auto r = sx::run_process({"aria2c", {"-x8", "-s8", "-k16M", "-q", "--allow-overwrite=true",
                                         "--auto-file-renaming=false", "-d", dir.string(), "-o",
                                         "aria2.bin", url}},
                             {.timeout = std::chrono::minutes(10)});
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.ok() || fs::file_size(dest) != size) {
      std::fprintf(stderr, "aria2c failed: %s%s%s\n", r.start_error.c_str(), r.out.c_str(), r.err.c_str());
      std::exit(1);
    }
    fs::remove(dest);
    return s;
  };

  double best_ours = 1e9, best_aria = 1e9;
  for (int i = 0; i < rounds; ++i) {
    double a = ours(8), b = aria2();
    std::printf("round %d: segmented (8 connections) %.0f MB/s, aria2c -x8 -s8 -k16M %.0f MB/s\n", i + 1,
                size / a / 1e6, size / b / 1e6);
    // Shows each round as it ends even when stdout is a pipe or a file, where it would otherwise
    // be buffered.
    std::fflush(stdout);
    best_ours = std::min(best_ours, a);
    best_aria = std::min(best_aria, b);
  }
  // Run once and outside the rounds, because the server's limit makes it slow: 1 GiB at 40 MB/s
  // takes about 27 seconds.
  double single = ours(1);
  std::error_code ec;
  fs::remove_all(dir, ec);
  double mo = size / best_ours / 1e6, ma = size / best_aria / 1e6;
  std::printf("best of %d, %llu MiB, %.0f MB/s per connection: segmented %.0f MB/s, aria2c %.0f MB/s, "
              "ratio %.3f; single stream %.0f MB/s\n",
              rounds, static_cast<unsigned long long>(mib), rate_mb, mo, ma, mo / ma, size / single / 1e6);
  std::printf("content: SHA-256 of every downloaded file (segmented and single stream) matched the source (%s)\n",
              want.c_str());
  return 0;
}
