#pragma once
// Model files for the library tests, written by the test GGUF writer.
#include <filesystem>
#include <fstream>
#include <string>

#include "hardware/hardware.hpp"
#include "support/gguf_writer.hpp"

namespace sx::test {

struct ModelShape {
  std::string name;  // general.name; empty leaves it out
  std::uint32_t blocks = 32;
  std::uint32_t ctx = 32768;
  std::uint32_t embed = 4096;
  std::uint32_t heads = 32;
  std::uint32_t kv_heads = 8;
  std::uint64_t vocab = 0;  // tokenizer entries
  // Without weights it is a vocabulary-only file, as the engine ships for its
  // own tests: the model's settings and tokenizer, no tensor at all.
  bool weights = true;
};

inline GgufWriter model_writer(const ModelShape& s) {
  GgufWriter w;
  w.str("general.architecture", "llama");
  if (!s.name.empty()) w.str("general.name", s.name);
  w.u32("general.file_type", 15);
  if (s.blocks) w.u32("llama.block_count", s.blocks);
  if (s.ctx) w.u32("llama.context_length", s.ctx);
  if (s.embed) w.u32("llama.embedding_length", s.embed);
  if (s.heads) w.u32("llama.attention.head_count", s.heads);
  if (s.kv_heads) w.u32("llama.attention.head_count_kv", s.kv_heads);
  if (s.vocab) {
    std::vector<std::string> v;
    v.reserve(s.vocab);
    for (std::uint64_t i = 0; i < s.vocab; ++i) v.push_back("tok" + std::to_string(i));
    w.array("tokenizer.ggml.tokens", GgufArray::strings(v));
  }
  if (s.weights) w.tensor("token_embd.weight", {s.embed ? s.embed : 4096, s.vocab ? s.vocab : 32000}, 12);
  return w;
}

inline void write_model(const std::filesystem::path& p, const ModelShape& s = {}) {
  std::filesystem::create_directories(p.parent_path());
  model_writer(s).write(p);
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A vision projector whose projection tensors have the given widths.
inline void write_mmproj(const std::filesystem::path& p, const std::vector<std::uint64_t>& widths) {
  std::filesystem::create_directories(p.parent_path());
  GgufWriter w;
  w.str("general.architecture", "clip");
  for (auto x : widths) w.tensor("mm.2.weight", {1152, x});
  w.write(p);
}

// A machine with one large discrete GPU: every small model runs "fast".
inline Hardware big_gpu_machine() {
  Hardware hw;
  GpuInfo g;
  g.name = "Test GPU";
  g.vendor = "nvidia";
  g.vram_bytes = 24ull << 30;
  g.vram_used_bytes = 0;
  g.bandwidth_gbs = 900;
  hw.gpus.push_back(g);
  hw.primary_gpu = 0;
  hw.backend = "cuda";
  hw.memory.total_bytes = 64ull << 30;
  hw.memory.available_bytes = 48ull << 30;
  hw.disks.push_back({"/", 1ull << 40, 1ull << 39, true});
  return hw;
}

// No GPU and little memory.
inline Hardware small_cpu_machine() {
  Hardware hw;
  hw.memory.total_bytes = 8ull << 30;
  hw.memory.available_bytes = 6ull << 30;
  hw.disks.push_back({"/", 1ull << 40, 1ull << 39, false});
  return hw;
}

}  // namespace sx::test
