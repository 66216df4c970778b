#pragma once
// Writes one fuzz input into a private folder of this process, so the code
// under test reads it from a real file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace sx::fuzz {

inline const std::filesystem::path& input_dir() {
  // Never destroyed, so the exit handler below can still use it.
  static const std::filesystem::path* dir = [] {
    const char* t = std::getenv("TMPDIR");
    std::string base = t && *t ? t : "/tmp";
    std::string tmpl = base + "/sx-fuzz-input-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(input_dir(), ec);
    });
    return new std::filesystem::path(tmpl);
  }();
  return *dir;
}

inline std::filesystem::path write_input(const char* name, const std::uint8_t* data,
                                         std::size_t size) {
  auto p = input_dir() / name;
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  f.close();
  if (!f) std::abort();
  return p;
}

}  // namespace sx::fuzz
