// fuzz-sources: src/gguf/gguf.cpp src/gguf/diagnose.cpp src/util/text.cpp src/util/paths.cpp
// The header reader on arbitrary file contents, under a few file names (a
// plain model, a split set, a projector) chosen by the first byte.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_file.hpp"
#include "gguf/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kNames[] = {"model.gguf", "m-00001-of-00003.gguf", "mmproj-f16.gguf",
                                       "x-1-of-2.gguf"};
  const char* name = kNames[size ? data[0] % 4 : 0];
  if (size) ++data, --size;
  auto path = sx::fuzz::write_input(name, data, size);
  auto info = sx::read_gguf_header(path);
  if (info) {
    // Touch what a caller would use.
    volatile std::size_t n = info->arch.size() + info->name.size() + info->files.size();
    (void)n;
    if (info->files.empty()) std::abort();
  } else if (info.error().empty()) {
    std::abort();  // every failure carries a text for the user
  }
  return 0;
}
