// Repository quantisations and the HuggingFace search against a loopback
// HuggingFace.
#include <fstream>

#include "fit/fit.hpp"
#include "fit/tps_table.hpp"
#include "hf/repo_quants.hpp"
#include "hf/search.hpp"
#include "hf_fixture.hpp"
#include "util/json_strict.hpp"

namespace sx::test {
namespace {

// Checks the rows built from a repository listing and the model search, using files in a temporary
// folder and answers registered on a loopback server. The quantisation tests call quant_rows
// directly or reach it through repo_quants, whose listing is the fixture's model-info answer. The
// search tests register their answers first and then call search_hf, because a target nobody
// registered is answered with 404. The hardware figures are fixed, so the speed and tier in a row
// can be compared with a plan computed from the same machine.
Hardware machine() {
  Hardware hw;
  hw.memory.total_bytes = 32ull << 30;
  hw.memory.available_bytes = 24ull << 30;
  hw.cpu.physical_cores = 8;
  hw.cpu.logical_cores = 16;
  hw.disks.push_back(DiskInfo{"/", 1ull << 40, 500ull << 30, true});
  return hw;
}

// The parent folder is made first because an ofstream does not create it. Writing again truncates,
// which is how a 199-byte part later becomes a complete one of 200.
void write_size(const std::filesystem::path& p, std::uint64_t n) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

TEST(RepoQuants, InstalledOnlyWithEveryPartAtItsListedSize) {
  TempDir dir;
  std::string models = (dir / "models").string();
  // Five files give three rows: the two Q8_0 parts join into one and the projector gets none. The
  // rows come back smallest first, by totals of 0, 100 and 300 + 200 = 500.
  std::vector<RepoFile> listing = {
      {"m-Q8_0-00001-of-00002.gguf", 300}, {"m-Q8_0-00002-of-00002.gguf", 200},
      {"sub/m-Q4_K_M.gguf", 100}, {"m-Q2_K.gguf", 0}, {"mmproj-f16.gguf", 5}};
  auto folder = dir / "models" / "Owner__Repo-GGUF";
  write_size(folder / "m-Q8_0-00001-of-00002.gguf", 300);
  write_size(folder / "m-Q8_0-00002-of-00002.gguf", 199);  // one byte short
  // Listed under sub/ but stored directly in the repository folder: the installed copy is found by
  // its file name without the listing's path.
  write_size(folder / "m-Q4_K_M.gguf", 100);
  write_size(folder / "m-Q2_K.gguf", 7);  // a listed size of 0 accepts any
  auto rows = quant_rows(machine(), models, "Owner/Repo-GGUF", listing);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["quant"], "Q2_K");
  EXPECT_EQ(rows[0]["installed_path"], (folder / "m-Q2_K.gguf").string());
  EXPECT_EQ(rows[1]["quant"], "Q4_K_M");
  EXPECT_EQ(rows[1]["installed_path"], (folder / "m-Q4_K_M.gguf").string());
  EXPECT_EQ(rows[2]["quant"], "Q8_0");
  EXPECT_TRUE(rows[2]["installed_path"].is_null());
  EXPECT_EQ(rows[2]["bytes"], 500);
  EXPECT_EQ(jstrict::dump_compact(rows[2]["files"]),
            R"([{"name":"m-Q8_0-00001-of-00002.gguf","size":300},{"name":"m-Q8_0-00002-of-00002.gguf","size":200}])");

  // The disk is read again at each call: with 200 bytes the row gains the path of its first part,
  // and after the second part is removed the path is null again.
  write_size(folder / "m-Q8_0-00002-of-00002.gguf", 200);
  rows = quant_rows(machine(), models, "Owner/Repo-GGUF", listing);
  EXPECT_EQ(rows[2]["installed_path"], (folder / "m-Q8_0-00001-of-00002.gguf").string());
  std::filesystem::remove(folder / "m-Q8_0-00002-of-00002.gguf");
  rows = quant_rows(machine(), models, "Owner/Repo-GGUF", listing);
  EXPECT_TRUE(rows[2]["installed_path"].is_null());

  // Keys in their order; the speed is the plan's when nothing was measured.
  std::vector<std::string> keys;
  // Collected by iteration into a vector, so a change in the order of the keys fails as well as a
  // missing key.
  for (auto& [k, v] : rows[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"quant", "bytes", "files", "tier", "tier_label", "est_tps",
                                            "installed_path"}));
  // These figures have to match what quant_rows assumes for a file of which it knows just the
  // size; bytes is 0 because that is the listed size of the Q2_K row.
  FitInput in;
  in.bytes = 0;
  in.layers = 48;
  in.kv_heads = 8;
  in.head_dim = 128;
  {
    // The table is shared by the whole process, and a measured record could take the place of the
    // planned speed. The inner block gives the lock back before estimate_fit runs.
    std::lock_guard lk(tps_table().mu);
    ASSERT_TRUE(tps_table().records.empty());
  }
  Plan plan = estimate_fit(machine(), in, 8192);
  EXPECT_EQ(rows[0]["est_tps"].get<double>(), plan.est_tps);
  EXPECT_EQ(rows[0]["tier"], plan.tier);
}

TEST(RepoQuants, MixtureOfExpertsIds) {
  for (const char* id : {"o/Model-30B-A3B-GGUF", "o/model-30b-a3b", "o/gpt-oss-20b-GGUF",
                         "o/Qwen3-235B-A22B", "o/x-MoE", "o/Hunyuan-A14B"})
    EXPECT_TRUE(looks_moe(id)) << id;
  // The mark needs something before it in the name: Hunyuan-A14B counts, a name that is just A3B
  // does not.
  for (const char* id : {"o/Llama-3-8B-GGUF", "o/A3B", "o/gpt-4"}) EXPECT_FALSE(looks_moe(id)) << id;
}

TEST(RepoQuants, CommandReadsTheListing) {
  HfApp a;
  a.t.state.hardware_cache = machine();
  // README.gguf.txt holds .gguf in the middle of its name, not at the end, so one row is expected.
  a.hf.repo("o/r", {{"m-Q4_0.gguf", {std::string(10, 'x'), true}}, {"README.gguf.txt", {"x", false}}});
  auto r = repo_quants(a.t.app, "o/r");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["quant"], "Q4_0");
  EXPECT_EQ((*r)[0]["bytes"], 10);
  // A repository that exists without GGUF files is a success with an empty list; the unregistered
  // one below gets 404 and becomes an error.
  a.hf.api("models/o/empty?blobs=true", 200, R"({"siblings":[{"rfilename":"model.safetensors","size":5}]})");
  r = repo_quants(a.t.app, "o/empty");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(jstrict::dump_compact(*r), "[]");
  r = repo_quants(a.t.app, "o/missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "找不到仓库 o/missing");
}

// Search answers by search term.
void hits(FakeHf& hf, const std::string& term, const std::string& body, int status = 200) {
  // The server looks up the whole target as text, so the order of the parameters and the escaping
  // must equal what search_hf sends. Terms are passed already escaped, such as qwen%203.
  hf.api("models?search=" + term + "&filter=gguf&sort=downloads&direction=-1&limit=40", status, body);
}

// Puts order and download counts into one string, so a single comparison covers both; each entry
// leaves a trailing space.
std::string ids(const std::vector<SearchHit>& v) {
  std::string out;
  for (auto& h : v) out += h.id + "(" + std::to_string(h.downloads) + ") ";
  return out;
}

TEST(SearchHf, FreeTextAndPastedRepositories) {
  HfApp a;
  hits(a.hf, "qwen%203", R"([{"id":"x/qwen-3-GGUF","downloads":7,"likes":2,"lastModified":"2025","tags":["gguf"]}])");
  hits(a.hf, "nothing", "[]");
  hits(a.hf, "Qwen3-8B",
       R"([{"id":"u/Qwen3-8B-GGUF","downloads":50},{"id":"qwen/qwen3-8b-gguf","downloads":9,"likes":1}])");
  hits(a.hf, "Solo", "[]");
  hits(a.hf, "Fresh", "[]");
  hits(a.hf, "Model", R"([{"id":"u/Model-GGUF","downloads":3}])");
  a.hf.repo("solo/Solo", {{"solo-Q4_0.gguf", {"x", true}}});
  a.hf.api("models/fresh/Fresh?blobs=true", 200, R"({"siblings":[{"rfilename":"model.safetensors"}]})");

  auto r = search_hf(a.t.app, "  qwen 3 ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(jstrict::dump_compact(search_hits_json(*r)),
            R"([{"id":"x/qwen-3-GGUF","downloads":7,"likes":2,"lastModified":"2025"}])");

  r = search_hf(a.t.app, "nothing");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());

  // A pasted page of a repository among the hits moves it to the front.
  r = search_hf(a.t.app, "https://huggingface.co/Qwen/Qwen3-8B-GGUF/tree/main?x=1");
  ASSERT_TRUE(r) << r.error();
  // The match ignores case, and the pasted repository leads with 9 downloads against 50.
  EXPECT_EQ(ids(*r), "qwen/qwen3-8b-gguf(9) u/Qwen3-8B-GGUF(50) ");

  // Not among the hits but holding GGUF files: put first with zero counts.
  r = search_hf(a.t.app, "https://hf-mirror.com/solo/Solo");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ids(*r), "solo/Solo(0) ");

  // Trailing -GGUF, repeated, is left out of the search words.
  r = search_hf(a.t.app, "o/Model-GGUF-GGUF");
  ASSERT_TRUE(r) << r.error();
  // No model-info answer exists for the pasted id, so the hits stay as they are and nothing is put
  // in front.
  EXPECT_EQ(ids(*r), "u/Model-GGUF(3) ");

  r = search_hf(a.t.app, "fresh/Fresh");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "NO_GGUF|fresh/Fresh 还没有 GGUF 版本。Sarvenix 只能运行 GGUF 格式的模型，新模型发布后通常几天内会有人（如 unsloth、" +
                std::string(kSecondGgufUploader) + "）转换好，到时再搜「Fresh」就能找到");

  // owner/name/extra without a host is free text.
  hits(a.hf, "o%2Fr%2Fextra", "[]");
  r = search_hf(a.t.app, "o/r/extra");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
}

TEST(SearchHf, Failures) {
  HfApp a;
  hits(a.hf, "x", "{}", 400);
  // A repeated key is a parse failure, not a silent choice of one value. The next answer is valid
  // JSON whose element is an array instead of an object, and its error names the type that could
  // not be read.
  hits(a.hf, "dup", R"([{"id":"a/b","id":"c/d"}])");
  hits(a.hf, "shape", R"([["a/b"]])");
  auto r = search_hf(a.t.app, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "搜索失败：HTTP 400");
  r = search_hf(a.t.app, "dup");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("解析搜索结果失败：")) << r.error();
  r = search_hf(a.t.app, "shape");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("struct SearchHit"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace sx::test
