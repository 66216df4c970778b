// Quantisation labels, groups, the projector choice, the completeness test,
// repository ids and the reading of pasted search queries.
#include <gtest/gtest.h>

#include <fstream>

#include "hf/repo_files.hpp"
#include "hf/search.hpp"
#include "support/gguf_writer.hpp"
#include "support/test_app.hpp"

namespace sx {
namespace {

// Pins down the rules that turn file names, repository ids and pasted queries into labels, groups
// and search terms. Most tests work on strings and made-up listings; the completeness test writes
// real files to a temporary folder, since it depends on length and content. Labels feed the
// grouping: files with one label form one group, which then holds either the split parts or a
// single whole file. Tables give one input per row with its expected result, and the failure
// message or trace tells which row broke.
TEST(QuantLabel, Table) {
  struct Case {
    const char* name;
    const char* label;
  } cases[] = {
      {"model-bf16.gguf", "BF16"},
      {"model-f16.gguf", "F16"},
      {"model-Q2_K_XL.gguf", "Q2_K_XL"},
      {"model-q2_k.gguf", "Q2_K"},
      {"Model-UD-Q4_K_XL.gguf", "UD-Q4_K_XL"},
      {"model-ud-q4_k_xl.gguf", "UD-Q4_K_XL"},
      {"model-UD-Q4_K_M.gguf", "UD-Q4_K_M"},
      {"model-Q4_K.gguf", "其他"},
      {"model-IQ2_XXS.gguf", "IQ2_XXS"},
      {"model-IQ2_XS.gguf", "IQ2_XS"},
      {"model-iq4_nl.gguf", "IQ4_NL"},
      {"gpt-oss-MXFP4.gguf", "MXFP4"},
      {"x-Q8_0-00001-of-00002.gguf", "Q8_0"},
      {"Q4_K_M/readme-model.gguf", "其他"},
      {"sub/dir/model-Q5_K_S.gguf", "Q5_K_S"},
      {"model.gguf", "其他"},
      // Two labels in one name: the longer wins.
      {"model-Q4_0-F16.gguf", "Q4_0"},
  };
  // Folders are left out of the search, so Q4_K_M/readme-model.gguf gets the fallback label.
  // Labels come back in upper case whatever the name uses, and a bare Q4_K is not a known one.
  for (auto& c : cases) EXPECT_EQ(quant_label(c.name), c.label) << c.name;
}

// Keeps the order of the group, so comparing the result also checks the order of split parts.
std::vector<std::string> names(const QuantGroup& g) {
  std::vector<std::string> out;
  for (auto& f : g.files) out.push_back(f.name);
  return out;
}

TEST(GroupByQuant, SplitPartsWholeFilesProjectorsAndOrder) {
  // The second part is listed before the first to show that parts are put in order, and Q2_K and
  // Q3_K_M share a size of 200 to exercise the tie. The Q8_0 total is 300 + 400 = 700.
  std::vector<RepoFile> files = {
      {"x-Q8_0-00002-of-00002.gguf", 300},
      {"mmproj-x-f16.gguf", 50},
      {"x-Q8_0-00001-of-00002.gguf", 400},
      {"x-Q4_K_M.gguf", 500},
      {"x-Q2_K.gguf", 200},
      {"x-Q3_K_M.gguf", 200},
  };
  auto g = group_by_quant(files);
  ASSERT_EQ(g.size(), 4u);
  // Smallest first; equal totals keep the order they were first seen in.
  EXPECT_EQ(g[0].label, "Q2_K");
  EXPECT_EQ(g[1].label, "Q3_K_M");
  EXPECT_EQ(g[2].label, "Q4_K_M");
  EXPECT_EQ(g[3].label, "Q8_0");
  EXPECT_EQ(g[3].total, 700u);
  EXPECT_EQ(names(g[3]), (std::vector<std::string>{"x-Q8_0-00001-of-00002.gguf",
                                                   "x-Q8_0-00002-of-00002.gguf"}));

  // A whole file beside the parts: the group is that file alone.
  files.push_back({"x-Q8_0.gguf", 650});
  g = group_by_quant(files);
  // Looked up by label, so the check does not depend on where the new total places the group.
  auto q8 = std::find_if(g.begin(), g.end(), [](auto& x) { return x.label == "Q8_0"; });
  ASSERT_NE(q8, g.end());
  EXPECT_EQ(names(*q8), std::vector<std::string>{"x-Q8_0.gguf"});
  // 650, not 700 + 650: the parts are dropped from the group and from its total.
  EXPECT_EQ(q8->total, 650u);

  EXPECT_TRUE(group_by_quant({}).empty());
  EXPECT_TRUE(group_by_quant({{"mmproj-only-f16.gguf", 5}}).empty());
}

TEST(GroupByQuant, ShortestNameOnATieKeepsTheFirst) {
  // Both names have 13 characters. The first listed wins although a/ sorts before b/, and the
  // loser's 20 bytes are not added.
  auto g = group_by_quant({{"b/m-Q4_0.gguf", 10}, {"a/m-Q4_0.gguf", 20}});
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(names(g[0]), std::vector<std::string>{"b/m-Q4_0.gguf"});
  EXPECT_EQ(g[0].total, 10u);
}

TEST(PickMmproj, Table) {
  struct Case {
    std::vector<RepoFile> files;
    // No value means that no projector may be chosen, as for m-F16.gguf, which has a fitting
    // precision but no mmproj in its name.
    std::optional<std::string> want;
  } cases[] = {
      {{{"mmproj-model-f32.gguf", 1}, {"mmproj-model-f16.gguf", 1}}, "mmproj-model-f16.gguf"},
      {{{"MMPROJ-model-bf16.gguf", 1}, {"mmproj-f16.gguf", 1}}, "MMPROJ-model-bf16.gguf"},
      {{{"m-Q4_0.gguf", 1}, {"mmproj-model-q8_0.gguf", 1}}, "mmproj-model-q8_0.gguf"},
      {{{"m-F16.gguf", 1}}, std::nullopt},
      {{}, std::nullopt},
  };
  // The body is a lambda because a failed ASSERT returns from the enclosing function; here it ends
  // one case and the rest still run.
  for (auto& c : cases) [&] {
    SCOPED_TRACE("case " + std::to_string(&c - std::data(cases)));
    auto r = pick_mmproj(c.files);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(r->name, *c.want);
    }
  }();
}

TEST(ModelFileLooksComplete, NinetyPercentRuleAndContent) {
  test::TempDir dir;
  auto good = test::GgufWriter().str("general.architecture", "llama");
  // A size divisible by 9, so an expected size exists of which it is exactly 90 %.
  // (A model file under 1 MiB counts as cut short.)
  std::size_t pad = (2u << 20) - good.bytes().size();
  // Head and pad make 2097152 bytes, which leaves 8 when divided by 9, so (9 - 8) % 9 = 1 byte is
  // added and 2097153 = 9 × 233017. The outer % 9 adds nothing when the sum already divides.
  good.data(std::string(pad + (9 - (good.bytes().size() + pad) % 9) % 9, 'x'));
  auto path = dir / "m.gguf";
  good.write(path);
  auto size = std::filesystem::file_size(path);
  // Exactly 90 % of the expected size is not enough; one byte more is.
  std::uint64_t expect_exact90 = size * 10 / 9;
  // Guards the set-up: 2097153 * 10 / 9 = 2330170, and 90 % of that is 2097153 again. A size not
  // divisible by 9 would lose a remainder and miss the boundary.
  ASSERT_EQ(expect_exact90 * 9 / 10, size);
  EXPECT_FALSE(model_file_looks_complete(path, expect_exact90));
  // (2097153 - 1) * 10 / 9 rounds down to 2330168, whose 90 % is just over 2097151, so the file is
  // now above the limit.
  EXPECT_TRUE(model_file_looks_complete(path, (size - 1) * 10 / 9));
  EXPECT_TRUE(model_file_looks_complete(path, size));
  // An expected size of 0 switches the 90 % rule off; the content still has to pass.
  EXPECT_TRUE(model_file_looks_complete(path, 0));
  EXPECT_TRUE(model_file_looks_complete(path, size / 2));  // larger than listed
  // Nine times this expected size no longer fits in 64 bits, and the answer must still be false.
  EXPECT_TRUE(model_file_looks_complete(path, UINT64_MAX / 2 + 7) == false);

  EXPECT_FALSE(model_file_looks_complete(dir / "missing.gguf", 0));
  EXPECT_FALSE(model_file_looks_complete(dir.path(), 0));
  auto page = dir / "page.gguf";
  std::ofstream(page) << "<!DOCTYPE html><html>" << std::string(2000, ' ');
  EXPECT_FALSE(model_file_looks_complete(page, 0));
}

TEST(RepoIds, SafeFormOnly) {
  EXPECT_TRUE(is_safe_repo_id("owner/Model-7B.v2_GGUF"));
  // A dot is fine inside a name, but a part that is . or .. would step through folders once the id
  // is used in a path.
  for (const char* bad : {"owner", "owner/", "/name", "../x", "owner/..", "./name", "a/b/c",
                          "o wner/n", "owner/na me", "owner/n%2F", "owner/n\\x", ""})
    EXPECT_FALSE(is_safe_repo_id(bad)) << bad;
  // The slash becomes two underscores, so a repository takes one folder directly under the models
  // folder.
  EXPECT_EQ(repo_folder("/m", "o/n").string(), "/m/o__n");
}

TEST(SearchQuery, Normalisation) {
  struct Case {
    const char* query;
    const char* id;  // "" = free text
  } cases[] = {
      {"unsloth/Qwen3-8B-GGUF", "unsloth/Qwen3-8B-GGUF"},
      {"  https://huggingface.co/Qwen/Qwen3-8B/tree/main  ", "Qwen/Qwen3-8B"},
      {"https://huggingface.co/Qwen/Qwen3-8B?x=1", "Qwen/Qwen3-8B"},
      {"https://huggingface.co/Qwen/Qwen3-8B#files", "Qwen/Qwen3-8B"},
      {"http://www.huggingface.co/Qwen/Qwen3-8B/", "Qwen/Qwen3-8B"},
      {"https://hf-mirror.com/Qwen/Qwen3-8B", "Qwen/Qwen3-8B"},
      {"https://hf.co/Qwen/Qwen3-8B/blob/main/x.gguf", "Qwen/Qwen3-8B"},
      {"huggingface.co/models/Qwen/Qwen3-8B", "Qwen/Qwen3-8B"},
      {"Qwen/Qwen3-8B///", "Qwen/Qwen3-8B"},
      {"owner/name/extra", ""},
      {"owner/na me", ""},
      {"qwen3 8b", ""},
      {"qwen3", ""},
      {"https://huggingface.co/Qwen", ""},
      {"https://example.com/Qwen/Qwen3-8B", ""},
      {"https://huggingface.co/../etc", ""},
      {"./x", ""},
  };
  // An empty expected id stands for no result, so one comparison covers both outcomes. Text after
  // owner/name is dropped when a known host comes first, with or without a scheme; without a host,
  // a third part makes the query free text.
  for (auto& c : cases) {
    auto q = repo_query(c.query);
    EXPECT_EQ(q ? q->id() : std::string(), c.id) << c.query;
  }
}

TEST(SearchQuery, SearchTerm) {
  EXPECT_EQ(search_term_for("Model-GGUF"), "Model");
  EXPECT_EQ(search_term_for("Model-GGUF-GGUF"), "Model");
  EXPECT_EQ(search_term_for("Model-gguf-GGUF"), "Model");
  // The suffix is cut in all upper or all lower case; the mixed spelling stays.
  EXPECT_EQ(search_term_for("Model-Gguf"), "Model-Gguf");
  EXPECT_EQ(search_term_for("Model"), "Model");
}

}  // namespace
}  // namespace sx
