/*
 * Checks the way from files on disk to the library's model list. Temporary folders are filled with
 * small GGUF files; the scan tests look at which paths are found, the evaluation tests at what is
 * derived from one header, and the ListLocal tests at the finished list and its JSON. Large models
 * are imitated by lengthening a small file with truncate, since the size on disk enters the memory
 * plan. Speed records live in a table shared by the whole process, so the ListLocal fixture
 * empties it around each test.
 */
#include "catalog/local.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/model_files.hpp"
#include "fit/tps_table.hpp"
#include "support/test_app.hpp"
#include "util/json_strict.hpp"

namespace {

namespace fs = std::filesystem;
using sx::test::ModelShape;
using sx::test::TempDir;
using sx::test::write_model;
using sx::test::write_text;

// Keeps the order of the scan, so a test can compare order directly. With with_flag, an imported
// entry gets " *" appended, which lets one string comparison cover both path and flag.
std::vector<std::string> scanned(const sx::Settings& s, bool with_flag = false) {
  std::vector<std::string> out;
  for (auto& e : sx::scan_models_dir(s)) {
    std::string p = e.path.string();
    out.push_back(with_flag && e.imported ? p + " *" : p);
  }
  return out;
}

// For results whose order depends on how the file system lists a folder, which is not specified.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Scan, DepthImageFolderSplitPartsAndNames) {
  TempDir t;
  const fs::path root = t / "models";
  const std::string r = root.string();
  // Six of the twelve survive. Three folders down is too deep, "image" is skipped directly under
  // the root but not inside a/, part 2 of a split set is left to part 1, and projector names are
  // skipped in either case. "Y-ab-of-2" has no part number and counts as an ordinary model.
  for (const char* f : {"a/b/x.gguf", "a/b/c/deep.gguf", "top.GGUF", "image/img.gguf", "a/image/ok.gguf",
                        "s/X-00001-of-00003.gguf", "s/X-00002-of-00003.gguf", "s/Y-ab-of-2.gguf",
                        "v/mmproj-X-F16.gguf", "v/X.MMPROJ.GGUF", "v/readme.txt", "a/.gguf"})
    write_text(root / f, "x");
  sx::Settings s;
  s.models_dir = r;
  EXPECT_EQ(sorted(scanned(s)), sorted({r + "/a/.gguf", r + "/a/b/x.gguf", r + "/top.GGUF", r + "/a/image/ok.gguf",
                                        r + "/s/X-00001-of-00003.gguf", r + "/s/Y-ab-of-2.gguf"}));
  s.models_dir = r + "/";  // the image folder is matched as a path, not as text
  // With the trailing slash, a text comparison against root + "/image" would miss and let img.gguf
  // in as a seventh entry.
  EXPECT_EQ(scanned(s).size(), 6u);
  s.models_dir = (t / "missing").string();
  // A models folder that doesn't exist yet is an empty library, not an error.
  EXPECT_TRUE(scanned(s).empty());
}

TEST(Scan, ImportedFilesComeLastOnceAndOnlyWhenPresent) {
  TempDir t;
  const fs::path root = t / "models";
  write_text(root / "in.gguf", "x");
  write_text(t / "outside" / "b.bin", "x");
  write_text(t / "outside" / "a.gguf", "x");
  sx::Settings s;
  s.models_dir = root.string();
  // The doubled slash makes the third entry differ as text from the scanned path, though it is the
  // same file. It must appear once, in the scanned spelling and with the imported flag. An import
  // needs no .gguf ending, as b.bin shows, and gone.gguf drops out because it isn't there.
  s.imported = {(t / "outside" / "b.bin").string(), (t / "gone.gguf").string(), root.string() + "//in.gguf",
                (t / "outside" / "a.gguf").string()};
  // b.bin stands before a.gguf: imports follow the order of the settings, not the alphabet.
  EXPECT_EQ(scanned(s, true), (std::vector<std::string>{(root / "in.gguf").string() + " *",
                                                        (t / "outside" / "b.bin").string() + " *",
                                                        (t / "outside" / "a.gguf").string() + " *"}));
}

TEST(Scan, LinksAndSpecialFiles) {
  TempDir t;
  const fs::path root = t / "models";
  write_text(root / "real" / "m.gguf", "x");
  fs::create_directory_symlink(root / "real", root / "linked");       // entered like a folder
  fs::create_directory_symlink(root, root / "real" / "loop");         // back to the root
  fs::create_symlink(root / "nothing.gguf", root / "dangling.gguf");  // listed; evaluation drops it
  fs::create_symlink(root / "self.gguf", root / "self.gguf");         // a link to itself
  // Opening a pipe for reading blocks until someone writes to it, so it must be left out, also
  // when the settings name it as an import.
  ASSERT_EQ(::mkfifo((root / "pipe.gguf").c_str(), 0600), 0);
  sx::Settings s;
  s.models_dir = root.string();
  s.imported = {(root / "pipe.gguf").string()};
  auto got = scanned(s);
  // The folder reached through both names is listed once; the cycle ends.
  const auto n = std::count_if(got.begin(), got.end(), [](auto& p) { return p.ends_with("/m.gguf"); });
  // Counted by the end of the path, because whether real or linked is visited first depends on the
  // folder's listing order.
  EXPECT_EQ(n, 1);
  // The scan itself doesn't require a link's target to exist, unlike the check on imported files.
  EXPECT_NE(std::find(got.begin(), got.end(), (root / "dangling.gguf").string()), got.end());
  EXPECT_EQ(std::find(got.begin(), got.end(), (root / "pipe.gguf").string()), got.end());
  EXPECT_EQ(got.size(), 3u) << "m.gguf, dangling.gguf, self.gguf";
}

TEST(ModelFolders, RepoAndInstalledPath) {
  // A folder names a repository when it has one "__" with text on both sides. a__b__c could be
  // split in two ways, so it gives no answer rather than a guess.
  const std::pair<const char*, std::optional<std::string>> repos[] = {
      {"/m/owner__name/x.gguf", "owner/name"}, {"/m/owner__/x.gguf", std::nullopt},
      {"/m/__name/x.gguf", std::nullopt},      {"/m/a__b__c/x.gguf", std::nullopt},
      {"/m/plainfolder/x.gguf", std::nullopt}, {"x.gguf", std::nullopt},
  };
  for (auto& [p, want] : repos) EXPECT_EQ(sx::repo_from_model_folder(p), want) << p;

  TempDir t;
  const fs::path dir = t / "owner__repo";
  // The names starting with 0 sort ahead of the models, so a plain first-by-name pick would return
  // a projector or the second part of a set. B is written before A to show that the name decides,
  // not the order of creation.
  for (const char* f : {"B-Q8_0.gguf", "A-Q4_K_M.gguf", "0-mmproj-F16.gguf", "0-00002-of-00002.gguf", "0.txt"})
    write_text(dir / f, "x");
  EXPECT_EQ(sx::find_installed_path(t.path(), "owner/repo"), (dir / "A-Q4_K_M.gguf").string());
  EXPECT_EQ(sx::find_installed_path(t.path(), "owner/none"), std::nullopt);
}

TEST(Evaluate, DisplayNames) {
  TempDir t;
  const auto hw = sx::test::big_gpu_machine();
  struct Case {
    std::string rel;
    std::string header_name;
    std::string want;
  };
  // The header says "hdr" in the first three cases and loses each time: to the catalog, to the
  // repository's name without "-GGUF", and to the file name without its quantization. For
  // mymodel-Q4_K_M the header's name wins, and with none there the whole stem is kept.
  const std::vector<Case> cases = {
      {"unsloth__Qwen3.5-9B-GGUF/anything-Q4_K_M.gguf", "hdr", "Qwen3.5 9B"},  // catalog entry
      {"owner__Some-Model-GGUF/x-Q4_K_M.gguf", "hdr", "Some-Model"},
      {"owner__/Llama-3-8B-Q4_K_M.gguf", "hdr", "Llama-3-8B"},
      {"mymodel.gguf", "", "mymodel"},
      {"plain/mymodel-Q4_K_M.gguf", "Header Name", "Header Name"},
      {"plain/mymodel-Q4_K_M.gguf", "", "mymodel-Q4_K_M"},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.rel);
    // The last two cases share one path. Each file is evaluated right after it is written, so the
    // second may overwrite the first.
    write_model(t / c.rel, ModelShape{.name = c.header_name});
    auto m = sx::evaluate_model_file(hw, t / c.rel, false);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->name, c.want) << c.rel;
  }();
}

TEST(Evaluate, FitInputFallbacks) {
  // Nothing but a size is known, so the fixed defaults show through: 40 layers, 8 KV heads of
  // width 128.
  sx::GgufInfo bare;
  bare.total_bytes = 123;
  auto in = sx::local_fit_input(bare, std::nullopt);
  EXPECT_EQ(in.layers, 40u);
  EXPECT_EQ(in.kv_layers, 0u);
  EXPECT_EQ(in.params_b, 0.0);
  EXPECT_EQ(in.kv_heads, 8u);
  EXPECT_EQ(in.head_dim, 128u);
  EXPECT_EQ(in.bytes, 123u);

  // The header is still bare, so the catalog's numbers replace the defaults.
  sx::CatalogModel cat;
  cat.layers = 48, cat.kv_layers = 12, cat.params_b = 27, cat.active_b = 3;
  in = sx::local_fit_input(bare, cat);
  EXPECT_EQ(in.layers, 48u);
  EXPECT_EQ(in.kv_layers, 12u);
  EXPECT_EQ(in.active_b, 3.0);

  // Now the header speaks and beats the catalog: 49 layers instead of 48, and 13 KV layers instead
  // of 12. Without a KV head count the plain head count of 32 is taken, and the head width is 4096
  // / 32 = 128.
  sx::GgufInfo h;
  h.block_count = 49, h.full_attention_interval = 4, h.head_count = 32, h.embedding_length = 4096;
  h.expert_count = 64, h.expert_used_count = 4;
  in = sx::local_fit_input(h, cat);
  EXPECT_EQ(in.layers, 49u);
  EXPECT_EQ(in.kv_layers, 13u) << "49 / 4 rounded up";
  EXPECT_EQ(in.kv_heads, 32u);
  EXPECT_EQ(in.head_dim, 128u);
  EXPECT_EQ(in.experts, 64u);
  // A stated key length replaces the division, and the KV head count replaces 32. An interval of 1
  // says nothing about skipped layers, so the catalog's 12 KV layers count again.
  h.key_length = 256, h.head_count_kv = 4, h.full_attention_interval = 1;
  in = sx::local_fit_input(h, cat);
  EXPECT_EQ(in.head_dim, 256u);
  EXPECT_EQ(in.kv_heads, 4u);
  EXPECT_EQ(in.kv_layers, 12u);
}

TEST(Evaluate, BestContextLadder) {
  TempDir t;
  struct Case {
    std::uint32_t ctx;
    sx::Hardware hw;
    std::uint32_t want;
  };
  // On the big GPU every context is "fast", so the ladder stops at the
  // header's limit. On a small CPU-only machine a model whose KV cache grows
  // past memory loses its tier, so the ladder steps down.
  const std::vector<Case> cases = {
      {0, sx::test::big_gpu_machine(), 32768},    {32768, sx::test::big_gpu_machine(), 32768},
      {20000, sx::test::big_gpu_machine(), 16384}, {8192, sx::test::big_gpu_machine(), 8192},
      {2048, sx::test::big_gpu_machine(), 2048}, {512, sx::test::big_gpu_machine(), 512},
      {6000, sx::test::big_gpu_machine(), 4096},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.ctx);
    write_model(t / "m.gguf", ModelShape{.ctx = c.ctx});
    auto m = sx::evaluate_model_file(c.hw, t / "m.gguf", false);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->best_ctx, c.want) << c.ctx;
    EXPECT_EQ(m->plan.ctx, c.want);
  }();
  // On an 8 GiB GPU a 2 GiB model runs "fast" with the KV cache of 16384
  // tokens, but the cache of 32768 no longer fits beside it: the ladder
  // steps down to 16384.
  auto hw = sx::test::big_gpu_machine();
  hw.gpus[0].vram_bytes = 8ull << 30;
  // 32 KV heads of width 128 over 32 layers make 262144 cached values per token, keys and values
  // together. At the 1.0625 bytes per value seen in the JSON test, 16384 tokens take 4.25 GiB and
  // 32768 take 8.5 GiB, more than the whole card.
  write_model(t / "m.gguf", ModelShape{.blocks = 32, .ctx = 0, .heads = 32, .kv_heads = 32});
  // Lengthens the file without writing data, so it takes almost no disk space while its size reads
  // as 2 GiB.
  ASSERT_EQ(::truncate((t / "m.gguf").c_str(), 2ll << 30), 0);
  auto m = sx::evaluate_model_file(hw, t / "m.gguf", false);
  ASSERT_TRUE(m);
  // Rebuilds the plan's input to show that the card is what limits the context: 4096 is fast and
  // 32768 is not, although the header sets no limit.
  const sx::FitInput in = sx::local_fit_input(m->info, std::nullopt);
  EXPECT_EQ(sx::estimate_fit(hw, in, 4096).tier, "fast");
  EXPECT_NE(sx::estimate_fit(hw, in, 32768).tier, "fast");
  EXPECT_EQ(m->best_ctx, 16384u);
  EXPECT_EQ(m->plan.ctx, 16384u);

  EXPECT_FALSE(sx::evaluate_model_file(hw, t / "none.gguf", false));
  write_text(t / "text.gguf", "hello, this is not a model at all");
  EXPECT_FALSE(sx::evaluate_model_file(hw, t / "text.gguf", false));
}

class ListLocal : public ::testing::Test {
 protected:
  void SetUp() override { set_table({}); }
  void TearDown() override { set_table({}); }
  // Replaces the whole table under its lock, so records of an earlier call never mix with the new
  // ones.
  static void set_table(std::map<std::string, sx::TpsRecord> m) {
    std::lock_guard lk(sx::tps_table().mu);
    sx::tps_table().records = std::move(m);
  }
};

TEST_F(ListLocal, OrderFailuresAndCalibration) {
  TempDir t;
  const fs::path root = t / "models";
  write_model(root / "o__a" / "A-Q4_K_M.gguf");
  write_text(root / "o__a" / "x.gguf", "just text");
  write_model(root / "o__a" / "ggml-vocab-llama-spm.gguf", {.vocab = 10, .weights = false});  // nothing to run
  write_model(root / "o__b" / "B-Q4_K_M.gguf");
  write_model(t / "ext" / "C-Q4_K_M.gguf");
  sx::Settings s;
  s.models_dir = root.string();
  s.imported = {(t / "ext" / "C-Q4_K_M.gguf").string()};
  const auto hw = sx::test::big_gpu_machine();
  auto plain = sx::list_local_models(hw, s, 1);
  // Five files are found and three remain: the text file and the vocabulary-only file are dropped
  // without failing the list.
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[2].path, (t / "ext" / "C-Q4_K_M.gguf").string());
  EXPECT_TRUE(plain[2].imported);
  auto names = [](const std::vector<sx::LocalModel>& v) {
    std::vector<std::string> n;
    for (auto& m : v) n.push_back(m.path);
    return n;
  };
  // Parallel reads keep the scan order.
  EXPECT_EQ(names(sx::list_local_models(hw, s, 4)), names(plain));

  const std::string a = plain[0].path;
  // Model a has a record of its own with factor 2. The other two fall back to the median of 2 and
  // 3, which is expected to be the upper value, 3, and not the mean of 2.5.
  set_table({{a, {2, 1}}, {"/other", {3, 1}}});
  auto cal = sx::list_local_models(hw, s, 2);
  for (std::size_t i = 0; i < 3; ++i) {
    const double factor = cal[i].path == a ? 2 : 3;  // own record, else the median of all
    // The cap of 400 applies after the factor, so the expected value is capped the same way.
    EXPECT_DOUBLE_EQ(cal[i].plan.est_tps, std::min(plain[i].plan.est_tps * factor, 400.0)) << cal[i].path;
  }
  EXPECT_EQ(cal[0].plan.est_tps, 400.0) << "the small model is capped";

  s.models_dir = (t / "empty").string();
  s.imported.clear();
  EXPECT_TRUE(sx::list_local_models(hw, s).empty());
}

TEST_F(ListLocal, JsonOfOneModel) {
  TempDir t;
  const fs::path file = t / "m" / "Tiny-7B-Q4_K_M.gguf";
  write_model(file, ModelShape{.name = "Tiny", .blocks = 32, .ctx = 8192, .embed = 4096, .heads = 32, .kv_heads = 8});
  // 5 GiB in all, sparse: the whole model lies on the GPU.
  ASSERT_EQ(::truncate(file.c_str(), 5368709120), 0);
  sx::Settings s;
  s.models_dir = (t / "m").string();
  auto models = sx::list_local_models(sx::test::big_gpu_machine(), s);
  ASSERT_EQ(models.size(), 1u);
  const std::string p = file.string();
  // Compared as one text, so key order and number format count too: the plan's byte counts are
  // printed as decimals, total_bytes as an integer. kv_bytes is 2 x 32 layers x 8 heads x 128 =
  // 65536 values per token, times 1.0625 bytes and 8192 tokens = 570425344. vram_budget is 24 GiB
  // less 0.4 GiB.
  EXPECT_EQ(sx::jstrict::dump_compact(sx::local_model_json(models[0])),
            R"({"path":")" + p + R"(","name":"Tiny-7B","info":{"arch":"llama","name":"Tiny","block_count":32,)"
            R"("expert_count":0,"expert_used_count":0,"context_length":8192,"embedding_length":4096,"head_count":32,)"
            R"("head_count_kv":8,"key_length":0,"full_attention_interval":0,"nextn_layers":0,"file_type":"Q4_K_M",)"
            R"("total_bytes":5368709120,"files":[")" + p + R"("],"is_mmproj":false,"is_diffusion":false},)"
            R"("plan":{"tier":"fast","tier_label":"流畅","ctx":8192,"gpu_bytes":5368709120.0,"ram_bytes":0.0,)"
            R"("disk_bytes":0.0,"kv_bytes":570425344.0,"vram_budget":25340307046.4,"ngl":999,"n_cpu_moe":0,)"
            R"("is_moe":false,"est_tps":91.43686502177069,"summary":"整个模型都能放进 Test GPU，速度最快",)"
            R"("gpu_note":"全部 32 层 · KV 缓存（8K 上下文）","ram_note":"不需要","disk_note":"不需要",)"
            R"("args":["-ngl","999","-c","8192","-np","1","-fa","on","--jinja","--cache-type-k","q8_0",)"
            R"("--cache-type-v","q8_0","--no-mmap"]},"best_ctx":8192,"mmproj":null,"imported":false})");
}

}  // namespace
