// The local library over 200 model files with large vocabularies, beside the
// same 200 header reads in a plain loop, with a warm and a cold page cache.
// The scan, the catalog match, the fits and the projector pairing should
// cost little next to the header reads. The files live in a temporary folder
// that is removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "catalog/local.hpp"
#include "gguf/gguf.hpp"
#include "support/gguf_writer.hpp"

namespace fs = std::filesystem;
using namespace sx::test;
using Clock = std::chrono::steady_clock;

namespace {

// Writes the same model bytes into 200 files, two to a folder, with a projector in every second
// folder. It then times two things over that tree: a loop of read_gguf_header calls, and
// list_local_models with the thread argument 0 and then 1. Each is run five times with the page
// cache warm and five times with it dropped before each round, and the medians are printed as
// ratios to the loop. A failed header read or a wrong number of listed models aborts the program,
// so no time comes from incomplete work.
constexpr int kFiles = 200;
constexpr int kVocab = 150000;
constexpr int kFolders = 100;  // two models per repository folder
constexpr int kRounds = 5;

std::string model_bytes() {
  // A fixed seed, so that with the same standard library every run builds the same vocabulary.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> len(1, 12), ch('a', 'z');
  std::vector<std::string> tokens;
  tokens.reserve(kVocab);
  for (int i = 0; i < kVocab; ++i) {
    std::string s(static_cast<std::size_t>(len(rng)), ' ');
    for (auto& c : s) c = static_cast<char>(ch(rng));
    tokens.push_back(std::move(s));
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
      .str("tokenizer.ggml.model", "gpt2")
      .array("tokenizer.ggml.tokens", GgufArray::strings(tokens))
      .str("tokenizer.chat_template", std::string(4000, 'x'));
  // Ten tensors share a block number and the running index keeps the names apart: tensor 25 is
  // blk.2.w25.
  for (int i = 0; i < 300; ++i) w.tensor("blk." + std::to_string(i / 10) + ".w" + std::to_string(i), {3584, 3584}, 12);
  return w.bytes();
}

std::string projector_bytes() {
  GgufWriter w;
  w.str("general.architecture", "clip");
  for (int i = 0; i < 400; ++i) w.tensor("v.blk." + std::to_string(i / 16) + ".attn_q.weight", {1152, 1152});
  w.tensor("mm.0.weight", {1152, 3584}).tensor("mm.2.weight", {3584, 3584});
  return w.bytes();
}

void write_all(const fs::path& p, const std::string& bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A short write counts as a failure too, so no truncated model gets into the timings. The sync
  // that follows matters to drop_cache, because pages not yet written back would stay in the
  // cache.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::fdatasync(fd);
  ::close(fd);
}

// Drops the files' pages from the page cache (they are clean: written and
// synced), so the next read comes from the disk.
void drop_cache(const std::vector<fs::path>& files) {
  for (auto& f : files) {
    // In the posix_fadvise call below, offset 0 with length 0 means the whole file.
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A fixed machine instead of the real one, so the listing gets the same hardware as input on
// whatever host the benchmark runs.
sx::Hardware machine() {
  sx::Hardware hw;
  sx::GpuInfo g;
  g.name = "Bench GPU";
  g.vendor = "nvidia";
  g.vram_bytes = 12ull << 30;
  g.bandwidth_gbs = 500;
  hw.gpus.push_back(g);
  hw.primary_gpu = 0;
  hw.memory.total_bytes = 32ull << 30;
  hw.memory.available_bytes = 24ull << 30;
  hw.disks.push_back({"/", 1ull << 40, 1ull << 39, true});
  return hw;
}

}  // namespace

int main() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the final name over the six X characters, so
  // it needs this writable string, and root can be taken from it only afterwards.
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/sx-catalog-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  const fs::path models = root / "models";

  const std::string model = model_bytes(), proj = projector_bytes();
  std::vector<fs::path> files, everything;
  for (int f = 0; f < kFolders; ++f) {
    const fs::path dir = models / ("owner__Bench-" + std::to_string(f) + "-GGUF");
    fs::create_directories(dir);
    // Two files a folder, named Q4 and Q5. kFiles has to be a multiple of kFolders: the division
    // drops a remainder, and fewer files than kFiles would then be made.
    for (int k = 0; k < kFiles / kFolders; ++k) {
      files.push_back(dir / ("Bench-" + std::to_string(f) + "-Q" + std::to_string(k + 4) + "_K_M.gguf"));
      write_all(files.back(), model);
    }
    // Copies the two paths just added. files holds the models alone, for the plain loop and the
    // count check; everything also holds the projectors, so that a cold round drops those as well.
    everything.insert(everything.end(), files.end() - kFiles / kFolders, files.end());
    // Even folder numbers only, which gives the kFolders / 2 = 50 projectors printed below.
    if (f % 2 == 0) {
      everything.push_back(dir / ("mmproj-Bench-" + std::to_string(f) + "-F16.gguf"));
      write_all(everything.back(), proj);
    }
  }
  std::printf("%d model files of %.1f MiB (vocabulary of %d entries), %d projectors, in %s\n", kFiles,
              model.size() / 1048576.0, kVocab, kFolders / 2, root.c_str());

  sx::Settings s;
  s.models_dir = models.string();
  const sx::Hardware hw = machine();

  auto bare = [&] {
    const auto t0 = Clock::now();
    for (auto& f : files)
      if (!sx::read_gguf_header(f)) std::abort();
    return secs_since(t0);
  };
  auto library = [&](unsigned threads) {
    const auto t0 = Clock::now();
    auto got = sx::list_local_models(hw, s, threads);
    // The count is that of the models, so a projector listed as a model of its own would abort
    // here.
    if (got.size() != files.size()) std::abort();
    return secs_since(t0);
  };
  // Returns the median of the rounds, not the fastest. The cache is dropped before run() starts
  // its own clock, so that cost stays out of the time.
  auto best_of = [&](auto&& run, bool cold) {
    std::vector<double> v;
    for (int i = 0; i < kRounds; ++i) {
      if (cold) drop_cache(everything);
      v.push_back(run());
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };

  bare();  // warm everything once
  for (bool cold : {false, true}) {
    const double b = best_of(bare, cold);
    const double l = best_of([&] { return library(0); }, cold);
    const double one = best_of([&] { return library(1); }, cold);
    std::printf("%s cache: read_gguf_header ×%d %.3f s, list_local %.3f s, ratio %.2f; "
                "list_local on one thread %.3f s, ratio %.2f (medians of %d)\n",
                cold ? "cold" : "warm", kFiles, b, l, l / b, one, one / b, kRounds);
  }
  // hardware_concurrency may return 0 when the number is unknown, which the clamp turns into 1; 16
  // becomes 8.
  std::printf("list_local reads with up to %u threads\n",
              std::clamp(std::thread::hardware_concurrency(), 1u, 8u));

  // With an error code, a failed removal does not throw after the results are printed.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
