#pragma once
#include <cstddef>

namespace sx {

// One page file embedded at build time.
struct EmbeddedFile {
  const char* path;  // relative to ui/, with "/" separators
  const unsigned char* data;
  std::size_t size;
};

// Ends with an entry whose path is null.
extern const EmbeddedFile kEmbeddedFiles[];

}  // namespace sx
