#pragma once
// The benchmark file: bytes that never repeat (each 8-byte word is a hash of
// its index), so a piece written at the wrong offset changes the digest; and
// SHA-256 of the source and of what arrived.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "util/digest.hpp"

namespace sx::bench {

// What a benchmark over one file is told: its size in MiB (1 GiB unless
// said), its rounds, and a folder of its own below the one named (TMPDIR,
// else /tmp), made here.
struct FileBenchArgs {
  std::uint64_t mib;
  int rounds;
  std::filesystem::path dir;
};

inline FileBenchArgs file_bench_args(int argc, char** argv, const std::string& name) {
  FileBenchArgs a{argc > 1 ? std::stoull(argv[1]) : 1024, argc > 2 ? std::stoi(argv[2]) : 3, {}};
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::path(tmp && *tmp ? tmp : "/tmp");
  a.dir = base / (name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(a.dir);
  return a;
}

inline std::uint64_t mix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Bytes [offset, offset + n) of the file.
inline void fill_data(char* out, std::uint64_t offset, std::size_t n) {
  std::size_t i = 0;
  while (i < n && (offset + i) % 8 != 0) {
    std::uint64_t w = mix64((offset + i) / 8);
    out[i] = static_cast<char>(w >> (8 * ((offset + i) % 8)));
    ++i;
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w = mix64((offset + i) / 8);
    std::memcpy(out + i, &w, 8);  // little-endian: byte k is w >> 8k, as above
  }
  for (; i < n; ++i) {
    std::uint64_t w = mix64((offset + i) / 8);
    out[i] = static_cast<char>(w >> (8 * ((offset + i) % 8)));
  }
}

using Sha256 = sx::Sha256;

inline std::string source_sha256(std::uint64_t size) {
  Sha256 h;
  std::vector<char> buf(4 << 20);
  for (std::uint64_t at = 0; at < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
    fill_data(buf.data(), at, n);
    h.add(buf.data(), n);
    at += n;
  }
  return h.hex();
}

inline std::string file_sha256(const std::filesystem::path& p) {
  Sha256 h;
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(4 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.add(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  return h.hex();
}

}  // namespace sx::bench
