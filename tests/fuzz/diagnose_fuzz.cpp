// fuzz-sources: src/gguf/diagnose.cpp src/util/text.cpp src/util/paths.cpp
// The model-file diagnosis on arbitrary file contents; the first byte picks
// the display name (the safetensors test depends on it).
#include <cstdint>
#include <cstdlib>

#include "fuzz_file.hpp"
#include "gguf/diagnose.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kNames[] = {"model.gguf", "model.safetensors", "模型.SafeTensors",
                                       ""};
  const char* name = kNames[size ? data[0] % 4 : 0];
  if (size) ++data, --size;
  auto path = sx::fuzz::write_input("input.bin", data, size);
  auto reason = sx::diagnose_model_file(path, name);
  if (reason && reason->empty()) std::abort();
  auto parts = sx::split_parts(path);
  if (parts.size() != 1) std::abort();
  // Split-set names come from outside too: the input as a file name.
  std::string as_name(reinterpret_cast<const char*>(data), size < 200 ? size : 200);
  for (auto& c : as_name)
    if (c == '/' || c == '\0') c = '_';
  auto named = sx::split_parts("/d/" + as_name);
  if (named.size() > sx::kMaxSplitParts) std::abort();
  (void)sx::strip_gguf_suffix(as_name);
  return 0;
}
