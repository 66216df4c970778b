/*
 * Checks the GGUF header reader against files built byte by byte: the facts it extracts, the
 * entries it must skip, its limits and its error texts. A test composes a header with GgufWriter
 * or raw bytes, the fixture writes it into its own temporary folder, and the reader opens that
 * file by path. The file name is part of the input, since it can supply the model name, the
 * projector flag and the list of split parts. Results are either a filled info structure or an
 * error text compared in full.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "gguf/diagnose.hpp"
#include "gguf/gguf.hpp"
#include "support/gguf_writer.hpp"
#include "support/test_app.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace sx::test;

namespace {

const std::string kHint = "请到模型页重新点「下载」，损坏的文件会自动删掉重下";

class GgufHeader : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so files of one test do not meet those of
  // another. Within a test, reads under the same name overwrite the file before.
  TempDir dir;
  // Writes the fixture under `name` and reads it back.
  std::expected<sx::GgufInfo, std::string> read(const GgufWriter& w,
                                                const std::string& name = "m.gguf",
                                                std::size_t cut = std::string::npos) {
    w.write(dir / name, cut);
    return sx::read_gguf_header(dir / name);
  }
  // Takes the bytes as they are, for headers that are broken, cut off or not GGUF at all.
  std::expected<sx::GgufInfo, std::string> read_bytes(const std::string& bytes,
                                                      const std::string& name) {
    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), bytes.size());
    return sx::read_gguf_header(dir / name);
  }
  // The smallest header the cases build on. Facts count only under the prefix of the architecture,
  // so entries added to it are named "llama." and so on. It returns a new writer on each call, and
  // cases cannot affect one another.
  static GgufWriter llama() { return GgufWriter().str("general.architecture", "llama"); }
};

}  // namespace

TEST_F(GgufHeader, ReadsTheFactsOfAModel) {
  GgufWriter w;
  // The general.alignment entry stands before the architecture, and general.file_type after three
  // arrays. The file type is found only if the arrays of strings, floats and integers were skipped
  // by exactly their length.
  w.u32("general.alignment", 32)
      .str("general.architecture", "qwen3moe")
      .str("general.name", "Qwen3 30B A3B")
      .u32("qwen3moe.block_count", 48)
      .u32("qwen3moe.expert_count", 128)
      .u32("qwen3moe.expert_used_count", 8)
      .u32("qwen3moe.context_length", 40960)
      .u32("qwen3moe.embedding_length", 2048)
      .u32("qwen3moe.attention.head_count", 32)
      .u32("qwen3moe.attention.head_count_kv", 4)
      .u32("qwen3moe.attention.key_length", 128)
      .u32("qwen3moe.full_attention_interval", 4)
      .u32("qwen3moe.nextn_predict_layers", 1)
      .f32("qwen3moe.rope.freq_base", 1e6f)
      .array("tokenizer.ggml.tokens", GgufArray::strings({"a", "b", "<|im_end|>"}))
      .array("tokenizer.ggml.scores", GgufArray::floats({0.5f, 1.5f, 2.5f}))
      .array("tokenizer.ggml.token_type", GgufArray::ints(kI32, {1, 1, 3}))
      .u32("general.file_type", 15)
      .tensor("token_embd.weight", {2048, 151936}, 12)
      .tensor("output_norm.weight", {2048}, 0, 1024)
      .data(std::string(64, '\0'));
  auto info = read(w, "Qwen3-30B-A3B-Q4_K_M.gguf");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->arch, "qwen3moe");
  EXPECT_EQ(info->name, "Qwen3 30B A3B");
  EXPECT_EQ(info->block_count, 48u);
  EXPECT_EQ(info->expert_count, 128u);
  EXPECT_EQ(info->expert_used_count, 8u);
  EXPECT_EQ(info->context_length, 40960u);
  EXPECT_EQ(info->embedding_length, 2048u);
  EXPECT_EQ(info->head_count, 32u);
  EXPECT_EQ(info->head_count_kv, 4u);
  EXPECT_EQ(info->key_length, 128u);
  EXPECT_EQ(info->full_attention_interval, 4u);
  EXPECT_EQ(info->nextn_layers, 1u);
  EXPECT_EQ(info->file_type, "Q4_K_M");
  EXPECT_EQ(info->tensor_count, 2u);
  EXPECT_EQ(info->split_count, 0u);
  // The total is the size of the whole file, with the header and the tensor data, not the data
  // alone.
  EXPECT_EQ(info->total_bytes, w.bytes().size());
  EXPECT_EQ(info->files, std::vector<std::string>{(dir / "Qwen3-30B-A3B-Q4_K_M.gguf").string()});
  EXPECT_FALSE(info->is_mmproj);
  EXPECT_FALSE(info->is_diffusion);

  // The list below fixes the order of the keys as well as their names, and it is not alphabetical,
  // so the JSON type has to keep insertion order. The tensor and split counts are in the structure
  // but not in this output.
  auto j = sx::gguf_info_json(*info);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "arch", "name", "block_count", "expert_count", "expert_used_count",
                      "context_length", "embedding_length", "head_count", "head_count_kv",
                      "key_length", "full_attention_interval", "nextn_layers", "file_type",
                      "total_bytes", "files", "is_mmproj", "is_diffusion"}));
  EXPECT_EQ(j["block_count"], 48);
  EXPECT_TRUE(j["total_bytes"].is_number_unsigned());
  EXPECT_TRUE(j["files"].is_array());
  EXPECT_EQ(j["is_diffusion"], false);
}

// Every value type, each followed by a fact, so a wrong skip width shows as a
// wrong or missing fact.
TEST_F(GgufHeader, WidensEveryIntegerTypeAndSkipsTheRest) {
  struct Case {
    const char* what;
    std::function<void(GgufWriter&)> entry;
    std::uint32_t block_count;
  };
  // Narrow signed values are widened by their bits, without the sign: int8 -1 is FF and reads as
  // 255, not 4294967295. 64-bit values keep their low 32 bits, so 2^32 + 5 reads as 5. Floats,
  // text and arrays are no integers and leave the fact at 0.
  const std::vector<Case> cases = {
      {"uint8", [](GgufWriter& w) { w.u8("llama.block_count", 200); }, 200},
      {"int8 -1", [](GgufWriter& w) { w.i8("llama.block_count", -1); }, 255},
      {"uint16", [](GgufWriter& w) { w.u16("llama.block_count", 65000); }, 65000},
      {"int16 -1", [](GgufWriter& w) { w.i16("llama.block_count", -1); }, 65535},
      {"uint32", [](GgufWriter& w) { w.u32("llama.block_count", 4000000000u); }, 4000000000u},
      {"int32 -1", [](GgufWriter& w) { w.i32("llama.block_count", -1); }, 4294967295u},
      {"bool", [](GgufWriter& w) { w.boolean("llama.block_count", true); }, 1},
      {"uint64 low 32 bits", [](GgufWriter& w) { w.u64("llama.block_count", (1ull << 32) + 5); }, 5},
      {"int64 -2", [](GgufWriter& w) { w.i64("llama.block_count", -2); }, 4294967294u},
      {"float32", [](GgufWriter& w) { w.f32("llama.block_count", 32.0f); }, 0},
      {"float64", [](GgufWriter& w) { w.f64("llama.block_count", 32.0); }, 0},
      {"text", [](GgufWriter& w) { w.str("llama.block_count", "32"); }, 0},
      {"array", [](GgufWriter& w) { w.array("llama.block_count", GgufArray::ints(kU32, {32})); }, 0},
  };
  // Each case runs in a lambda because ASSERT_TRUE returns from the function it is in: a failed
  // case ends alone and the loop goes on.
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    GgufWriter w = llama();
    c.entry(w);
    // These two entries stand behind the tested one. If its value were skipped by a wrong number
    // of bytes, the reader would start the next key in the wrong place and lose them.
    w.u32("llama.context_length", 4096).str("general.name", "after");
    auto info = read(w);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->block_count, c.block_count);
    EXPECT_EQ(info->context_length, 4096u);
    EXPECT_EQ(info->name, "after");
  }();
}

TEST_F(GgufHeader, SkipsArraysOfEveryElementType) {
  GgufWriter w = llama();
  // Each element type gets three values, so a wrong element width is off by three times the error
  // and spoils the entry that follows.
  for (std::uint32_t t : {kU8, kI8, kU16, kI16, kU32, kI32, kBool, kU64, kI64})
    w.array("a" + std::to_string(t), GgufArray::ints(t, {1, 2, 3}));
  // Two rows sit on a border. The deep array has exactly the permitted depth, and one level more
  // fails in the Failures test. The array of unknown type 99 passes since it has no elements, so
  // no width is needed; with one element the same type is refused.
  w.array("f32", GgufArray::floats({1, 2}))
      .array("f64", GgufArray{kF64, 2, f64_bytes(1) + f64_bytes(2)})
      .array("s", GgufArray::strings({"", "x", std::string(70000, 'y')}))
      .array("empty", GgufArray::strings({}))
      .array("nested", GgufArray::nested({GgufArray::strings({"a", "b"}), GgufArray::floats({3}),
                                          GgufArray::nested({GgufArray::ints(kU8, {9})})}))
      .array("deep", GgufArray::deep(sx::kGgufMaxArrayDepth))
      .array("unknown but empty", GgufArray{99, 0, ""})
      .u32("llama.block_count", 28);
  auto info = read(w);
  ASSERT_TRUE(info) << info.error();
  // The block count is the last entry, so it comes out right only if the arrays before it were
  // skipped to the byte.
  EXPECT_EQ(info->block_count, 28u);
}

TEST_F(GgufHeader, FirstEntryOfAKeyWins) {
  GgufWriter w;
  w.str("general.architecture", "llama")
      .str("general.architecture", "qwen2")
      .u32("llama.block_count", 32)
      .u32("qwen2.block_count", 28)
      // A first entry of the wrong kind hides a later one of the right kind.
      .f32("llama.context_length", 1.0f)  // skipped: not in the table at all
      .u32("llama.context_length", 8192)
      .str("llama.embedding_length", "4096")
      .u32("llama.embedding_length", 4096)
      .u32("general.name", 7)
      .str("general.name", "later");
  auto info = read(w, "first-wins.gguf");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->arch, "llama");
  EXPECT_EQ(info->block_count, 32u);
  EXPECT_EQ(info->context_length, 8192u);  // floats are not kept, so the integer is first
  // The text "4096" came first and holds the key, so the integer behind it is ignored and the fact
  // stays at 0.
  EXPECT_EQ(info->embedding_length, 0u);
  // The number 7 holds general.name in the same way. It is not text, so the reader takes the file
  // stem and not "later".
  EXPECT_EQ(info->name, "first-wins");
}

TEST_F(GgufHeader, NameFallsBackToTheFileStem) {
  struct Case {
    const char* what;
    std::function<void(GgufWriter&)> entry;
    std::string file, name;
  };
  // An empty name counts as no name. Only the last extension is dropped, so a.b.gguf gives a.b,
  // and invalid UTF-8 is replaced in either source, the entry or the file name.
  const std::vector<Case> cases = {
      {"empty name", [](GgufWriter& w) { w.str("general.name", ""); }, "Qwen-7B-Q4_K_M.gguf",
       "Qwen-7B-Q4_K_M"},
      {"no name", [](GgufWriter&) {}, "a.b.gguf", "a.b"},
      {"name not text", [](GgufWriter& w) { w.u32("general.name", 1); }, "n.gguf", "n"},
      {"invalid UTF-8 name", [](GgufWriter& w) { w.str("general.name", "Q\xffwen"); }, "x.gguf",
       "Q\xEF\xBF\xBDwen"},
      {"invalid UTF-8 stem", [](GgufWriter&) {}, "m\xfe.gguf", "m\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    GgufWriter w = llama();
    c.entry(w);
    auto info = read(w, c.file);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->name, c.name);
  }();
}

TEST_F(GgufHeader, FileTypeNames) {
  // The gaps in the numbering are listed on purpose: a table that closed them would shift the
  // names behind. The last row is 2^40, whose low 32 bits are 0. Cutting it to 32 bits, as
  // block_count does, would turn it into F32, so the file type has to be compared at full width.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "F32"},    {1, "F16"},     {2, "Q4_0"},  {3, "Q4_1"},   {4, "未知"},  {5, "未知"},
      {6, "未知"},   {7, "Q8_0"},    {10, "Q2_K"}, {15, "Q4_K_M"}, {18, "Q6_K"}, {19, "IQ2_XXS"},
      {25, "IQ4_NL"}, {31, "IQ1_M"}, {32, "BF16"}, {33, "未知"},  {34, "未知"}, {35, "未知"},
      {36, "TQ1_0"}, {37, "TQ2_0"},  {38, "MXFP4"}, {39, "未知"}, {1ull << 40, "未知"},
  };
  for (const auto& [value, name] : cases) [&] {
    SCOPED_TRACE("value = " + ::testing::PrintToString(value));
    auto info = read(llama().u64("general.file_type", value));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->file_type, name) << value;
  }();
  // Text is not converted: "15" stays unknown although the number 15 is Q4_K_M. A missing entry
  // gives the same name and is no error.
  auto text = read(llama().str("general.file_type", "15"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->file_type, "未知");
  auto absent = read(llama());
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->file_type, "未知");
}

TEST_F(GgufHeader, ProjectorAndDiffusionFlags) {
  struct Case {
    // Without a value the architecture entry is left out; an empty string writes the entry with
    // empty text. Both must be flagged as diffusion.
    std::optional<std::string> arch;
    std::string file;
    bool mmproj, diffusion;
  };
  // The projector flag comes from the architecture clip or from the file name in either letter
  // case. The diffusion flag needs the exact spelling, so Flux is not flagged. The two are
  // independent, and the last row sets both.
  const std::vector<Case> cases = {
      {"clip", "vision.gguf", true, false},
      {"llama", "MMProj-F16.gguf", true, false},
      {"llama", "model.gguf", false, false},
      {std::nullopt, "model.gguf", false, true},
      {"", "model.gguf", false, true},
      {"flux", "flux1-dev.gguf", false, true},
      {"Flux", "flux1-dev.gguf", false, false},
      {"hunyuan_video", "v.gguf", false, true},
      {"qwen_image", "q.gguf", false, true},
      {"wan", "mmproj-wan.gguf", true, true},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.arch.value_or("(none)") + " " + c.file);
    GgufWriter w;
    if (c.arch) w.str("general.architecture", *c.arch);
    auto info = read(w, c.file);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->is_mmproj, c.mmproj);
    EXPECT_EQ(info->is_diffusion, c.diffusion);
  }();
}

TEST_F(GgufHeader, SplitSetListsEveryPartAndAddsThoseThatExist) {
  auto parts = write_gguf_split(dir.path(), "m", 3, 5000, {1, 2});
  auto info = sx::read_gguf_header(parts[0]);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->files, (std::vector<std::string>{parts[0].string(), parts[1].string(),
                                                   parts[2].string()}));
  // All three parts are listed, but only the first two are summed. Asking for the size of a
  // missing file would throw here, and the reader must do without it.
  EXPECT_EQ(info->total_bytes, fs::file_size(parts[0]) + fs::file_size(parts[1]));
  EXPECT_EQ(info->name, "m");
}

// A file without tensors has no weights to run: the vocabulary-only files the
// engine ships for its tests look like a model otherwise. The first part of a
// split set may leave every tensor to the others, and image models are their
// own engine's to judge.
TEST_F(GgufHeader, AFileWithoutWeightsIsNoModel) {
  const std::string no_weights = "：文件里没有模型权重（只有词表等设置），不是可以运行的模型";
  // Vocabulary and settings with no tensor entry. The cases add one thing each to it, so the
  // outcome can be traced to that addition.
  auto vocab = [] {
    return GgufWriter()
        .str("general.architecture", "llama")
        .u32("llama.block_count", 32)
        .u32("llama.context_length", 4096)
        .str("tokenizer.ggml.model", "llama")
        .array("tokenizer.ggml.tokens", GgufArray::strings({"<unk>", "<s>", "</s>", "a"}));
  };
  struct Case {
    const char* file;
    GgufWriter w;
    bool refused;
  } cases[] = {
      {"ggml-vocab-llama-spm.gguf", vocab(), true},
      {"one-part.gguf", vocab().u16("split.no", 0).u16("split.count", 1), true},
      {"m-Q4_K_M.gguf", vocab().tensor("token_embd.weight", {4096, 4}, 12), false},
      {"m-00001-of-00003.gguf", vocab().u16("split.no", 0).u16("split.count", 3), false},
      {"flux1-dev-Q4_0.gguf", GgufWriter().str("general.architecture", "flux"), false},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.file);
    auto info = read(c.w, c.file);
    // Reading has to succeed for the refused files as well: missing weights are no header error
    // but a separate judgement made on the finished info.
    ASSERT_TRUE(info) << c.file << ": " << info.error();
    auto why = sx::no_weights_text(dir / c.file, *info);
    EXPECT_EQ(why.has_value(), c.refused) << c.file;
    if (why) {
      EXPECT_EQ(*why, c.file + no_weights) << c.file;
    }
  }();
}

TEST_F(GgufHeader, VersionsFromTwoUp) {
  // There is no upper limit among these: version 1000 is read by the same rules as 3.
  for (std::uint32_t v : {2u, 3u, 1000u}) {
    auto info = read(llama().version(v));
    EXPECT_TRUE(info) << v;
  }
  for (std::uint32_t v : {0u, 1u})
    EXPECT_EQ(read(llama().version(v)).error(), "GGUF 版本太旧，请换新版本的模型文件") << v;
}

TEST_F(GgufHeader, StringLimitIsSixtyFourMiB) {
  // 64 * 1048576 bytes. A string of exactly this length passes, and the block count behind it
  // shows that it was skipped in full.
  const std::uint64_t limit = 67108864;
  auto ok = read(llama().str("big", std::string(limit, 'a')).u32("llama.block_count", 9));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->block_count, 9u);
  // One byte more is refused from the length alone, before anything is read.
  auto over = read(llama().raw("big", kStr, le64(limit + 1) + "aaaa"));
  EXPECT_EQ(over.error(), "字符串过长，文件可能损坏");
  // One entry is promised and its key claims 2^64 - 1 bytes, so the limit has to hold for keys as
  // well as for values.
  std::string b = GgufWriter().entry_count(1).bytes() + le64(~0ull);
  EXPECT_EQ(read_bytes(b, "key.gguf").error(), "字符串过长，文件可能损坏");
}

TEST_F(GgufHeader, Failures) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // A file that ends inside its header is named and sent back to the download.
  const std::string eof =
      "bad.gguf：文件意外结束，没下载完整。请到模型页重新点「下载」，损坏的文件会自动删掉重下";
  // A valid header that the cut rows below shorten at chosen places; its keys and values are
  // distinct so that a search finds the place meant.
  const std::string cut_fixture = llama()
                                      .array("scores", GgufArray::floats({1, 2, 3, 4}))
                                      .array("toks", GgufArray::strings({"hello", "world"}))
                                      .str("general.name", "abcdef")
                                      .bytes();
  // Keeps the bytes up to the marker plus delta, so a negative delta cuts before it. A string has
  // an 8-byte length in front: "world" with -4 leaves half of that length. For "scores", 6 + 4 + 4
  // + 3 passes the key, the value type and the element type and leaves 3 of the 8 count bytes.
  auto cut_at = [&](std::string_view marker, std::ptrdiff_t delta) {
    auto at = cut_fixture.find(marker);
    return cut_fixture.substr(0, at + delta);
  };
  // The size rows separate damage from a short file. 2^61 elements of 8 bytes are 2^64, which
  // would wrap to 0 and skip nothing, so this is damage, as is a length of 2^63. With 2^63 - 1
  // bytes the size is still representable and the file merely ends too early, which gives the
  // download text.
  const std::vector<Case> cases = {
      {"three bytes", "GGU", eof},
      {"no version", "GGUF" + le32(3).substr(0, 2), eof},
      {"no entry count", "GGUF" + le32(3) + le64(0) + le64(0).substr(0, 7), eof},
      {"entries promised, none there", GgufWriter().entry_count(5).bytes(), eof},
      {"unknown value type", llama().raw("x", 13, "").bytes(), "未知的 GGUF 值类型 13"},
      {"unknown value type, big", llama().raw("x", 0xFFFFFFFF, "").bytes(),
       "未知的 GGUF 值类型 4294967295"},
      {"array of one unknown element", llama().array("x", GgufArray{99, 1, "zzzz"}).bytes(),
       "未知的 GGUF 值类型 99"},
      {"array of arrays of unknown elements",
       llama().array("x", GgufArray::nested({GgufArray{77, 2, ""}})).bytes(),
       "未知的 GGUF 值类型 77"},
      {"skip of 2^63", llama().array("x", GgufArray{kU8, 1ull << 63, ""}).bytes(), "文件损坏"},
      {"count times size overflows", llama().array("x", GgufArray{kU64, 1ull << 61, ""}).bytes(),
       "文件损坏"},
      {"count times size just below 2^63",
       llama().array("x", GgufArray{kU8, (1ull << 63) - 1, ""}).bytes(), eof},
      {"string element of 2^63", llama().array("x", GgufArray{kStr, 1, le64(1ull << 63)}).bytes(),
       "文件损坏"},
      {"arrays nested too deep",
       llama().array("x", GgufArray::deep(sx::kGgufMaxArrayDepth + 1)).bytes(), "文件损坏"},
      {"cut inside a float array", cut_at(std::string("\x00\x00\x80\x40", 4), 2), eof},
      {"cut inside a string element", cut_at("world", 3), eof},
      {"cut inside a string element's length", cut_at("world", -4), eof},
      {"cut inside an array's count", cut_at("scores", 6 + 4 + 4 + 3), eof},
      {"cut inside a value type", cut_at("general.name", 12 + 2), eof},
      {"cut inside a text value", cut_at("abcdef", 3), eof},
      {"cut inside a key", cut_at("general.name", 5), eof},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    auto info = read_bytes(c.bytes, "bad.gguf");
    // Stops the case if the read succeeded, because error() may be called only when there is no
    // value.
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), c.error);
  }();
}

// Nesting is walked without recursion: a file of a million nested array
// headers fails cleanly instead of exhausting the stack.
TEST_F(GgufHeader, HostileNestingFailsAsDamaged) {
  // The writer's entry count is raised to 2 because the second entry is appended by hand behind
  // its bytes.
  std::string b = llama().entry_count(2).bytes() + gguf_str("x") + le32(kArr);
  // Each level is an element type of 4 bytes and a count of 8, an array holding one more array, so
  // the file grows to about 12 MB.
  for (int i = 0; i < 1000000; ++i) b += le32(kArr) + le64(1);
  EXPECT_EQ(read_bytes(b, "nest.gguf").error(), "文件损坏");
}

TEST_F(GgufHeader, FilesThatAreNotGguf) {
  auto html = read_bytes("\n<!DOCTYPE html><html><body>blocked</body></html>", "page.gguf");
  EXPECT_EQ(html.error(),
            "page.gguf：下载到的是一个网页（下载线路被拦截或出错），不是模型文件。" + kHint);
  // The declared header ends at 8 + 100 bytes, within the 400, so this is a plausible safetensors
  // file and no damage can be named. The reader still needs a text and gives the general one,
  // without file name or advice.
  std::string st = le64(100) + "{\"__metadata__\":{}}";
  st.resize(400, ' ');
  EXPECT_EQ(read_bytes(st, "w.safetensors").error(), "不是 GGUF 格式的文件");
  EXPECT_EQ(sx::read_gguf_header(dir / "missing.gguf").error(),
            "打不开文件：" + sx::errno_text(ENOENT));
}

TEST_F(GgufHeader, ManyEntriesAreReadWithoutKeepingThem) {
  // A header of a hundred thousand entries that look like facts of other
  // architectures: read through, without holding them all.
  GgufWriter w;
  // 100000 junk entries and the three real ones after them; the count has to match what is
  // written.
  w.entry_count(100003);
  for (int i = 0; i < 100000; ++i) w.u32("junk" + std::to_string(i) + ".block_count", 7);
  // The architecture comes after the junk, so while reading it the reader cannot yet know which
  // prefix will matter.
  w.str("general.architecture", "llama").u32("llama.block_count", 32).u32("llama.context_length", 8192);
  auto info = read(w);
  ASSERT_TRUE(info) << info.error();
  // Just the architecture is checked at this size. That a fact behind many foreign ones is still
  // found is checked below, with 1000 of them.
  EXPECT_EQ(info->arch, "llama");

  GgufWriter small;
  for (int i = 0; i < 1000; ++i) small.u32("junk" + std::to_string(i) + ".block_count", 7);
  small.str("general.architecture", "llama").u32("llama.block_count", 32);
  info = read(small, "small.gguf");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->block_count, 32u);
}
