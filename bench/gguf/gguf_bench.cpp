// Reading the header of a model with a large vocabulary, beside a plain read
// of the same bytes. The reader should cost little more than the I/O: it
// skips the vocabulary instead of decoding it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "gguf/gguf.hpp"
#include "support/gguf_writer.hpp"

namespace fs = std::filesystem;
using namespace sx::test;
using Clock = std::chrono::steady_clock;

namespace {

// Writes one model file with 150,000 tokens, as many merges and 1,000 tensors, then times
// read_gguf_header against plain reads of the same leading bytes. One untimed plain read fills the
// page cache and one checked header read shows that the file parses; only then do the timed rounds
// start, whose results are thrown away. median_ms runs each side 30 times, first warm and then
// with the file's pages dropped before each round. The ratios and the extra time per string come
// from those medians.
constexpr int kVocab = 150000;
constexpr int kTensors = 1000;
constexpr int kRounds = 30;

GgufWriter big_model() {
  // A fixed seed, so that with the same standard library the header has the same size and content
  // on every run.
  std::mt19937 rng(42);
  auto word = [&](int min_len, int max_len) {
    std::uniform_int_distribution<int> len(min_len, max_len), ch('a', 'z');
    std::string s(static_cast<std::size_t>(len(rng)), ' ');
    for (auto& c : s) c = static_cast<char>(ch(rng));
    return s;
  };
  std::vector<std::string> tokens, merges;
  std::vector<float> scores;
  std::vector<std::uint64_t> types;
  for (int i = 0; i < kVocab; ++i) {
    tokens.push_back(word(1, 12));
    merges.push_back(word(1, 8) + " " + word(1, 8));
    scores.push_back(static_cast<float>(-i));
    types.push_back(1);
  }
  GgufWriter w;
  w.str("general.architecture", "qwen2")
      .str("general.name", "Bench 7B")
      .u32("general.file_type", 15)
      .u32("qwen2.block_count", 28)
      .u32("qwen2.context_length", 32768)
      .u32("qwen2.embedding_length", 3584)
      .u32("qwen2.attention.head_count", 28)
      .u32("qwen2.attention.head_count_kv", 4)
      .f32("qwen2.rope.freq_base", 1e6f)
      .str("tokenizer.ggml.model", "gpt2")
      .array("tokenizer.ggml.tokens", GgufArray::strings(tokens))
      .array("tokenizer.ggml.scores", GgufArray::floats(scores))
      .array("tokenizer.ggml.token_type", GgufArray::ints(kI32, types))
      .array("tokenizer.ggml.merges", GgufArray::strings(merges))
      .str("tokenizer.chat_template", std::string(4000, 'x'))
      .u32("general.quantization_version", 2);
  // 36 tensors to a block: the last, 999, falls in block 27, which agrees with the block count of
  // 28 above. The last argument grows by 4096 for each tensor.
  for (int i = 0; i < kTensors; ++i)
    w.tensor("blk." + std::to_string(i / 36) + ".tensor_" + std::to_string(i) + ".weight",
             {3584, 3584}, 12, static_cast<std::uint64_t>(i) * 4096);
  return w;
}

// Reads the first `bytes` of the file in 1 MiB pieces and nothing else.
void plain_read(const fs::path& p, std::size_t bytes) {
  // Static, so the buffer is allocated and zeroed once, in the untimed warming call, and not in
  // each timed round.
  static std::vector<char> buf(1 << 20);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes) {
    // Never asks for more than is left, so the count stays within bytes. End of file or an error
    // ends the loop early.
    ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), bytes - done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Drops the file's pages from the page cache (a clean file needs no privilege).
void drop_cache(const fs::path& p) {
  // The sync comes before the advice, since pages not yet written back would not be dropped.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Median time of f in milliseconds. A null cold leaves the page cache alone; otherwise that file
// is dropped before each round, outside the timed part. With 30 rounds the value returned is the
// sixteenth smallest, the upper of the two middle ones.
template <class F>
double median_ms(F&& f, const fs::path* cold = nullptr) {
  std::vector<double> t;
  for (int i = 0; i < kRounds; ++i) {
    if (cold) drop_cache(*cold);
    auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
  char tmpl[] = "/tmp/sx-gguf-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl, file = dir / "bench-Q4_K_M.gguf";
  GgufWriter w = big_model();
  w.write(file);
  const std::size_t kv_bytes = w.kv_end(), header_bytes = w.header_end();

  // Warm the page cache so both sides measure the same thing.
  plain_read(file, header_bytes);
  auto check = sx::read_gguf_header(file);
  // 28 is the block count that big_model wrote. The timed calls ignore their results, so a reader
  // that failed early would look fast without this check.
  if (!check || check->block_count != 28) {
    std::fprintf(stderr, "header not read: %s\n", check ? "wrong facts" : check.error().c_str());
    return 1;
  }

  double reader = median_ms([&] { (void)sx::read_gguf_header(file); });
  double plain_header = median_ms([&] { plain_read(file, header_bytes); });
  double plain_kv = median_ms([&] { plain_read(file, kv_bytes); });

  // Passing the file makes these rounds cold: each one starts by dropping its pages.
  double cold_reader = median_ms([&] { (void)sx::read_gguf_header(file); }, &file);
  double cold_plain = median_ms([&] { plain_read(file, header_bytes); }, &file);

  std::printf("GGUF header: %d-token vocabulary (+%d merges), %d tensors; %.2f MB of key/value "
              "entries, %.2f MB with tensor infos\n",
              kVocab, kVocab, kTensors, kv_bytes / 1e6, header_bytes / 1e6);
  std::printf("medians of %d rounds            page cache warm    cold\n", kRounds);
  std::printf("read_gguf_header                %10.3f ms %8.3f ms\n", reader, cold_reader);
  std::printf("plain read of the header bytes  %10.3f ms %8.3f ms\n", plain_header, cold_plain);
  std::printf("plain read of the key/value part%10.3f ms\n", plain_kv);
  std::printf("ratio reader / plain read       %10.2f    %8.2f   (target: within 2)\n",
              reader / plain_header, cold_reader / cold_plain);
  // Milliseconds to nanoseconds, shared among 300,000 strings, the tokens and the merges: 3 ms
  // over the plain read would be 10 ns a string.
  std::printf("reader time over the plain read per vocabulary string: %.2f ns\n",
              (reader - plain_header) * 1e6 / (2.0 * kVocab));
  fs::remove_all(dir);
  return 0;
}
