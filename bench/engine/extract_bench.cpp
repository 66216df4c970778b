// Unpacking a 300 MiB zip and a 300 MiB tar.gz of many files with
// extract_archive, beside unzip and tar on the same archives. The archives
// are made here, in a temporary folder, by zip and tar themselves.
//
//   extract_bench [MiB]   (default 300)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/extract.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a tree of generated files, packs it with zip and with tar, then times extract_archive
// against unzip and tar on those two archives. The four timings go through best_of, which empties
// the target folder before each of three rounds and keeps the fastest. After the rounds it
// compares file and byte counts with the source tree, which must therefore stay in place as src
// beside the target until the end. A failed run or a differing count ends the program with status
// 1.
constexpr int kRounds = 3;

// Compressible like program files: runs of random bytes between repeats.
void fill(std::string& buf, std::mt19937_64& rng) {
  std::size_t i = 0;
  while (i < buf.size()) {
    // 64 to 511 bytes, cut to what is left of the buffer.
    std::size_t run = std::min<std::size_t>(buf.size() - i, 64 + rng() % 448);
    if (rng() % 2) {
      for (std::size_t k = 0; k < run; k += 8) {
        // One draw gives eight bytes, lowest first. The inner bound cuts the last draw: a run of
        // 70 bytes takes only six from its ninth.
        std::uint64_t v = rng();
        for (std::size_t b = 0; b < 8 && k + b < run; ++b) buf[i + k + b] = static_cast<char>(v >> (8 * b));
      }
    } else if (i >= 4096) {
      // A place 1 to 4000 bytes back. i is at least 4096 here, so it cannot fall before the start,
      // and deflate's 32 KiB window reaches that far.
      std::size_t from = i - 1 - rng() % 4000;
      // The modulo keeps the source within bytes already written. With a distance of 10, k = 12
      // reads from + 2, so the ten bytes repeat.
      for (std::size_t k = 0; k < run; ++k) buf[i + k] = buf[from + k % (i - from)];
    } else {
      std::fill(buf.begin() + static_cast<long>(i), buf.begin() + static_cast<long>(i + run), 'a');
    }
    i += run;
  }
}

// A release-like tree: a few large libraries and many small files.
void make_tree(const fs::path& root, std::uint64_t total) {
  std::mt19937_64 rng(7);
  std::uint64_t made = 0;
  int n = 0;
  std::string buf;
  while (made < total) {
    std::uint64_t size;
    // File 0 and every 500th after it get 24 MiB; the others get 4,096 to 102,399 bytes.
    if (n % 500 == 0) size = 24ull << 20;
    else size = 4096 + rng() % (96 << 10);
    // Cuts the last file so that the tree holds exactly total bytes.
    size = std::min(size, total - made);
    fs::path p = root / ("d" + std::to_string(n % 37)) / ("f" + std::to_string(n) + ".bin");
    fs::create_directories(p.parent_path());
    buf.resize(size);
    fill(buf, rng);
    std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
    made += size;
    ++n;
  }
  std::printf("tree: %d files, %.0f MiB\n", n, static_cast<double>(made) / (1 << 20));
}

// Files and bytes under a folder, to see that every run unpacked it all.
std::pair<std::uint64_t, std::uint64_t> census(const fs::path& root) {
  std::uint64_t files = 0, bytes = 0;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      ++files;
      bytes += e.file_size();
    }
  return {files, bytes};
}

bool sh(const std::string& cmd) {
  // system gives -1 when no child could be started, and a command ended by a signal has no exit
  // status; both count as failure.
  int st = std::system(cmd.c_str());
  return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

template <class F>
double best_of(const fs::path& dest, F run) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    fs::remove_all(dest);
    // Writes out what the removal and earlier runs left pending, so that this work does not fall
    // into the timed part.
    sh("sync");
    auto t0 = Clock::now();
    if (!run()) {
      std::fprintf(stderr, "run failed\n");
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // Each lambda passed in has its own type and so its own copy of this function, which means the
  // source is counted once for each of the four calls. The check comes after the loop and looks at
  // what the last round left.
  static const auto want = census(dest.parent_path() / "src");
  if (census(dest) != want) {
    std::fprintf(stderr, "the unpacked tree differs from the source\n");
    std::exit(1);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/sx-extract-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path tmp = tmpl;
  fs::path src = tmp / "src", zip = tmp / "engine.zip", tgz = tmp / "engine.tar.gz", dest = tmp / "out";
  make_tree(src, mib << 20);
  // Both archives are made from inside src, so their entries are relative to it and unpack
  // straight into dest with the same layout.
  if (!sh("cd '" + src.string() + "' && zip -q -r '" + zip.string() + "' .") ||
      !sh("tar czf '" + tgz.string() + "' -C '" + src.string() + "' .")) {
    std::fprintf(stderr, "zip or tar failed\n");
    return 1;
  }
  std::printf("zip %.0f MiB, tar.gz %.0f MiB; best of %d runs each\n",
              static_cast<double>(fs::file_size(zip)) / (1 << 20),
              static_cast<double>(fs::file_size(tgz)) / (1 << 20), kRounds);

  double ours_zip = best_of(dest, [&] { return sx::extract_archive(zip, dest).has_value(); });
  double unzip = best_of(dest, [&] { return sh("unzip -q -o '" + zip.string() + "' -d '" + dest.string() + "'"); });
  double ours_tgz = best_of(dest, [&] { return sx::extract_archive(tgz, dest).has_value(); });
  double tar = best_of(dest, [&] {
    // tar -C needs an existing folder, and best_of has just removed it. unzip -d makes its own.
    fs::create_directories(dest);
    return sh("tar xzf '" + tgz.string() + "' -C '" + dest.string() + "'");
  });
  std::printf("zip:    extract_archive %.2f s, unzip %.2f s, ratio %.2f\n", ours_zip, unzip, ours_zip / unzip);
  std::printf("tar.gz: extract_archive %.2f s, tar xzf %.2f s, ratio %.2f\n", ours_tgz, tar, ours_tgz / tar);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
