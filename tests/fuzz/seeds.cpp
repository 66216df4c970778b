// Writes the starting corpus of each fuzz target: small, valid and nearly
// valid inputs, so the fuzzer begins deep inside the formats.
// Usage: seeds <folder of gguf_header_fuzz corpus> <folder of diagnose_fuzz corpus>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/gguf_writer.hpp"

using namespace sx::test;
namespace fs = std::filesystem;

namespace {

// One counter serves both corpus folders, so the header seeds become seed-1 to seed-9 and the
// diagnosis seeds go on from seed-10. A second run writes the same names again.
int counter = 0;
// The first byte is not part of the fuzzed file: each target takes it modulo 4 to pick a name and
// hands on only the rest. With byte 1 the header target reads body as m-00001-of-00003.gguf.
void put(const fs::path& dir, char name_byte, const std::string& body) {
  std::ofstream(dir / ("seed-" + std::to_string(++counter)), std::ios::binary)
      << name_byte << body;
}

GgufWriter model() {
  GgufWriter w;
  w.str("general.architecture", "llama")
      .str("general.name", "Seed")
      .u32("llama.block_count", 32)
      .u64("llama.context_length", 8192)
      .u16("llama.attention.head_count", 32)
      .i32("llama.attention.head_count_kv", 8)
      .u8("general.file_type", 15)
      .i8("a", -1).i16("b", -1).i64("c", -1).boolean("d", true)
      .f32("e", 1.5f).f64("f", 2.5)
      .array("tokenizer.ggml.tokens", GgufArray::strings({"<s>", "</s>", "hi"}))
      .array("tokenizer.ggml.scores", GgufArray::floats({0, 1, 2}))
      .array("tokenizer.ggml.token_type", GgufArray::ints(kI32, {1, 1, 1}))
      .array("nested", GgufArray::nested({GgufArray::ints(kU8, {1}), GgufArray::strings({"x"})}))
      .tensor("token_embd.weight", {16, 3}, 1);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  fs::path gguf = argv[1], diag = argv[2];
  fs::create_directories(gguf);
  fs::create_directories(diag);

  put(gguf, 0, model().bytes());
  // Here split.count is text where a number would be usual, under the split name that byte 1
  // picks.
  put(gguf, 1, model().str("split.count", "3").bytes());
  put(gguf, 2, GgufWriter().str("general.architecture", "clip").bytes());
  put(gguf, 0, GgufWriter().str("general.architecture", "flux").u32("general.file_type", 99).bytes());
  put(gguf, 0, GgufWriter().array("deep", GgufArray::deep(8)).bytes());
  put(gguf, 0, GgufWriter().version(1).bytes());
  put(gguf, 0, GgufWriter().entry_count(3).bytes());
  put(gguf, 0, "<!DOCTYPE html><html></html>");
  put(gguf, 0, "GGU");

  // The JSON is 19 bytes and the declared length is 20, so the header takes in one padding space
  // and ends at byte 28 of 64.
  std::string st = le64(20) + "{\"__metadata__\":{}}";
  st.resize(64, ' ');
  put(diag, 1, st);
  put(diag, 0, "\n<!doctype html>");
  put(diag, 0, "version https://git-lfs.github.com/s" "pec/v1\noid sha256:00\nsize 1\n");
  put(diag, 0, std::string(64, '\0'));
  put(diag, 0, "");
  put(diag, 0, model().bytes());
  // The diagnosis target also uses the body as a file name, so these last two seeds aim at the
  // split-name and suffix code.
  put(diag, 0, "m-00001-of-00003.gguf");
  put(diag, 0, "Qwen3-8B-GGUF");
  return 0;
}
