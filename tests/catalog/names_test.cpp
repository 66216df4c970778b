/*
 * Checks the file-name rules and the projector search that builds on them. The first tests pin how
 * a name is classified, cut to a base name and turned into a key, and how two names are scored
 * against each other. The next read tensor widths from small GGUF files made on the spot. The
 * pairing tests then join both: `find_mmproj` compares widths when it can read them and falls back
 * on name scores and on how many models share the folder. Files live in a temporary folder owned
 * by each test or block.
 */
#include "catalog/names.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/gguf_writer.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using sx::test::GgufWriter;
using sx::test::TempDir;

// A name counts as a later part when the number before "-of-" is above 1. An absent number,
// letters or 4294967296, one more than 32 bits can hold, give false, while a leading plus sign is
// accepted, so "+3" reads as 3.
TEST(FileNames, SplitPartNumber) {
  const std::pair<const char*, bool> cases[] = {
      {"X-00001-of-00003.gguf", false}, {"X-00002-of-00003.gguf", true},
      {"X-1-of-2.gguf", false},         {"X-ab-of-2.gguf", false},
      {"X-+3-of-4.gguf", true},         {"X.gguf", false},
      {"/m/a-b/X-00010-of-00012.gguf", true},
      {"X--of-2.gguf", false},          {"X-4294967296-of-2.gguf", false},
      {"Xof-2-of-3.gguf", true},        {"-of-3.gguf", false},
  };
  for (auto& [name, want] : cases) EXPECT_EQ(sx::split_part_number(name), want) << name;
  EXPECT_FALSE(sx::split_part_number(fs::path("X-\xff-2-of-3.gguf"))) << "invalid UTF-8 reads as empty";
}

TEST(FileNames, ProjectorAndModelNames) {
  EXPECT_TRUE(sx::is_mmproj_name("mmproj-X-F16.gguf"));
  EXPECT_TRUE(sx::is_mmproj_name("/a/X.MMPROJ.GGUF"));
  EXPECT_FALSE(sx::is_mmproj_name("Model.GGUF"));
  EXPECT_FALSE(sx::is_mmproj_name("mmproj.bin"));
  EXPECT_FALSE(sx::is_mmproj_name("/a/mmproj.gguf/"));  // no last component
  EXPECT_TRUE(sx::is_model_file_name("/a/Model.GGUF"));
  EXPECT_FALSE(sx::is_model_file_name("/a/X-00002-of-00003.gguf"));
  EXPECT_FALSE(sx::is_model_file_name("/a/model.bin"));
}

// Cutting starts at the quantization marker and takes a "UD-" before it along, so
// "gemma-4-12b-it-UD-Q4_K_XL" loses both. A trailing "-GGUF" goes too, even when it stands in
// front of the marker, and a "q" without a digit after it, as in "llama-qx", is no marker.
TEST(FileNames, ModelBaseName) {
  const std::pair<const char*, const char*> cases[] = {
      {"Qwen3-8B-Q4_K_M", "Qwen3-8B"},
      {"gemma-4-12b-it-UD-Q4_K_XL", "gemma-4-12b-it"},
      {"Model-F16", "Model"},
      {"Big-Model-Q4_K_M-00001-of-00002", "Big-Model"},
      {"Q4_K_M", "Q4_K_M"},  // a cut needs a separator before the marker
      {"model.iq3_xxs", "model"},
      {"Phi-F16x", "Phi-F16x"},  // F16 must stand alone or be followed by - or .
      {"Phi-bf16.part", "Phi"},
      {"Mix-MXFP4", "Mix"},
      {"Some-Model-GGUF", "Some-Model"},
      {"Some-Model-GGUF-Q8_0", "Some-Model"},
      {"llama-qx", "llama-qx"},
      {"a", "a"},
      {"", ""},
  };
  for (auto& [stem, want] : cases) EXPECT_EQ(sx::model_base_name(stem), want) << stem;
}

TEST(FileNames, MatchKeyAndScore) {
  // The key is lower case and keeps ASCII letters, digits and dots. Hyphens, underscores, spaces
  // and non-ASCII characters drop out, so different spellings of one model give the same key.
  EXPECT_EQ(sx::match_key("Qwen3-VL-8B_Instruct.v2 模型"), "qwen3vl8binstruct.v2");
  const std::string key = sx::match_key(sx::model_base_name("Qwen3-VL-8B-Instruct-Q4_K_M"));
  EXPECT_EQ(key, "qwen3vl8binstruct");
  // The score is the length of the common start of both keys. All 17 characters of
  // "qwen3vl8binstruct" match here, and "abc" against "abx" below gives 2.
  EXPECT_EQ(sx::projector_name_score(key, "/m/mmproj-Qwen3-VL-8B-Instruct-F16.gguf"), 17u);
  // Only the lower-case marker is removed before the key is made.
  EXPECT_EQ(sx::projector_name_score("abc", "/m/MMPROJ-abx.gguf"), 0u);
  EXPECT_EQ(sx::projector_name_score("abc", "/m/mmproj-abx.gguf"), 2u);
  EXPECT_EQ(sx::projector_name_score("", "/m/mmproj-abc.gguf"), 0u);
}

// A projector file whose projection tensors have the given widths.
void write_projector(const fs::path& p, std::vector<std::uint64_t> widths) {
  GgufWriter w;
  // The string array makes the probe step over metadata of varying length before it reaches the
  // tensor list.
  w.str("general.architecture", "clip").array("tokenizer.x", sx::test::GgufArray::strings({"a", "b"}));
  w.tensor("v.blk.0.attn_q.weight", {1152, 1152});
  w.tensor("v.blk.0.mm.proj", {9999});  // inside a block: not a projection
  // Both dimensions of a projection tensor are reported, so each width comes out with a 1152
  // before it.
  for (auto x : widths) w.tensor("mm.2.weight", {1152, x});
  w.write(p);
}

// The default text is not valid GGUF. A projector made this way has no readable widths and can be
// paired by name alone; a model file can be made this way because its width is passed to
// `find_mmproj` as an argument.
void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

TEST(TensorProbe, ProjectionWidths) {
  TempDir t;
  write_projector(t / "a.gguf", {4096, 2048});
  auto w = sx::gguf_tensor_probe(t / "a.gguf");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::vector<std::uint64_t>{1152, 4096, 1152, 2048}));

  GgufWriter none;
  // A readable file without projection tensors gives no value at all, not an empty list.
  none.str("general.architecture", "clip").tensor("v.blk.0.attn_k.weight", {64});
  none.write(t / "none.gguf");
  EXPECT_FALSE(sx::gguf_tensor_probe(t / "none.gguf"));
  GgufWriter names;
  // "resampler" and "mm_0" mark projections, but "v.proj_attn" does not, so its width 8 is missing
  // from the result.
  names.tensor("resampler.query", {7}).tensor("v.proj_attn", {8}).tensor("x.mm_0.w", {9, 10});
  names.write(t / "names.gguf");
  EXPECT_EQ(*sx::gguf_tensor_probe(t / "names.gguf"), (std::vector<std::uint64_t>{7, 9, 10}));

  touch(t / "text.gguf", "not a model");
  EXPECT_FALSE(sx::gguf_tensor_probe(t / "text.gguf"));
  EXPECT_FALSE(sx::gguf_tensor_probe(t / "missing.gguf"));
  GgufWriter cut;
  cut.tensor("mm.0.weight", {4096});
  // The file ends 3 bytes before the header does. Its one tensor would count as a projection, yet
  // a header that cannot be read to the end must yield nothing.
  cut.write(t / "cut.gguf", cut.header_end() - 3);
  EXPECT_FALSE(sx::gguf_tensor_probe(t / "cut.gguf"));
  // Opening a FIFO for reading normally blocks until some process opens it for writing, so the
  // probe has to turn away anything that is not a regular file before it waits.
  ASSERT_EQ(::mkfifo((t / "fifo.gguf").c_str(), 0600), 0);
  EXPECT_FALSE(sx::gguf_tensor_probe(t / "fifo.gguf")) << "must return without waiting for a writer";
}

TEST(ProjectorPairing, WidthMatchWinsOverNames) {
  TempDir t;
  touch(t / "Qwen3-VL-8B-Q4_K_M.gguf");
  write_projector(t / "mmproj-Qwen3-VL-8B-F16.gguf", {2048});
  write_projector(t / "mmproj-other.gguf", {4096});
  // The names share "qwen3vl8b", a score of 9, but that projector is 2048 wide. The one with 4096
  // wins with a score of 0.
  EXPECT_EQ(sx::find_mmproj(t / "Qwen3-VL-8B-Q4_K_M.gguf", 4096), (t / "mmproj-other.gguf").string());
  // A readable projector without the model's width is never paired, even
  // with a perfect name and as the only candidate.
  TempDir u;
  touch(u / "Model-Q4_K_M.gguf");
  write_projector(u / "mmproj-Model-F16.gguf", {2048});
  EXPECT_EQ(sx::find_mmproj(u / "Model-Q4_K_M.gguf", 4096), std::nullopt);
  // Embedding width 0: only the names decide.
  EXPECT_EQ(sx::find_mmproj(u / "Model-Q4_K_M.gguf", 0), (u / "mmproj-Model-F16.gguf").string());
}

TEST(ProjectorPairing, TwoMatchesTakeTheBetterName) {
  TempDir t;
  touch(t / "Gemma-12b-Q4_K_M.gguf");
  write_projector(t / "mmproj-zzz.gguf", {3840});
  write_projector(t / "mmproj-Gemma-12b-F16.gguf", {3840});
  // Both widths fit, so the scores decide: 8 for "gemma12b" against 0 for "zzz".
  EXPECT_EQ(sx::find_mmproj(t / "Gemma-12b-Q4_K_M.gguf", 3840), (t / "mmproj-Gemma-12b-F16.gguf").string());
}

TEST(ProjectorPairing, NameScoreAndSingleModelRules) {
  {
    // One model, one unreadable projector: paired though the names share nothing.
    TempDir t;
    touch(t / "alpha-Q4_K_M.gguf");
    touch(t / "mmproj-zeta.gguf");
    // The width 4096 rules nothing out here, because the projector's own widths cannot be read.
    EXPECT_EQ(sx::find_mmproj(t / "alpha-Q4_K_M.gguf", 4096), (t / "mmproj-zeta.gguf").string());
    // A second model file in the folder: the name must now score above 5.
    touch(t / "beta-Q4_K_M.gguf");
    EXPECT_EQ(sx::find_mmproj(t / "alpha-Q4_K_M.gguf", 4096), std::nullopt);
    touch(t / "mmproj-alpha-F16.gguf");  // score 5 ("alpha"): still not enough
    EXPECT_EQ(sx::find_mmproj(t / "alpha-Q4_K_M.gguf", 4096), std::nullopt);
  }
  {
    TempDir t;
    touch(t / "Qwen3-VL-8B-Instruct-Q4_K_M.gguf");
    touch(t / "Other-7B-Q4_K_M.gguf");
    touch(t / "mmproj-Qwen3-VL-8B-Instruct-F16.gguf");
    touch(t / "mmproj-Other-7B-F16.gguf");
    EXPECT_EQ(sx::find_mmproj(t / "Qwen3-VL-8B-Instruct-Q4_K_M.gguf", 0),
              (t / "mmproj-Qwen3-VL-8B-Instruct-F16.gguf").string());
    // "other7b" scores 7, just past the limit of 5, so each model finds its own projector in a
    // shared folder.
    EXPECT_EQ(sx::find_mmproj(t / "Other-7B-Q4_K_M.gguf", 0), (t / "mmproj-Other-7B-F16.gguf").string());
  }
  {
    // Split parts after the first do not count as models of the folder.
    TempDir t;
    touch(t / "big-00001-of-00002.gguf");
    touch(t / "big-00002-of-00002.gguf");
    touch(t / "mmproj-x.gguf");
    // The shared start is empty, so this pairing rests on the single-model rule. Counting part 2
    // as a model would make it fail.
    EXPECT_EQ(sx::find_mmproj(t / "big-00001-of-00002.gguf", 0), (t / "mmproj-x.gguf").string());
  }
  TempDir t;
  touch(t / "m.gguf");
  EXPECT_EQ(sx::find_mmproj(t / "m.gguf", 0), std::nullopt) << "no projector in the folder";
  EXPECT_EQ(sx::find_mmproj(t / "nowhere" / "m.gguf", 0), std::nullopt);
}

// The comparison goes by path components: doubled and trailing slashes are ignored, a relative
// path differs from an absolute one, and a shared text prefix such as "/a/b" in "/a/bc" is not
// enough.
TEST(Paths, SameComponents) {
  EXPECT_TRUE(sx::same_path("/a//b/", "/a/b"));
  EXPECT_TRUE(sx::same_path("a/b", "a/b/"));
  EXPECT_FALSE(sx::same_path("/a/b", "a/b"));
  EXPECT_FALSE(sx::same_path("/a/b", "/a/bc"));
}

}  // namespace
