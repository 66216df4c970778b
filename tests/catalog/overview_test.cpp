// The Overview's verdict, its recommendations and the hardware report.
#include "catalog/overview.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "catalog/command_call.hpp"
#include "catalog/catalog.hpp"
#include "catalog/model_files.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using sx::test::TempDir;

constexpr std::uint64_t GiB = 1ull << 30;

sx::CmdResult call(sx::test::TestApp& ta, const std::string& name, const sx::Json& args) {
  return sx::test::call_library(ta, name, args);
}

// All video memory is free and total RAM is 8 GiB above what is available, so the two arguments
// alone set what a model can use. Bandwidth stays the same for every size of card.
sx::Hardware gpu_machine(std::uint64_t vram_gib, std::uint64_t ram_avail_gib) {
  sx::Hardware hw;
  sx::GpuInfo g;
  g.name = "Test GPU";
  g.vendor = "nvidia";
  g.vram_bytes = vram_gib * GiB;
  g.vram_used_bytes = 0;
  g.bandwidth_gbs = 900;
  hw.gpus.push_back(g);
  hw.primary_gpu = 0;
  hw.backend = "cuda";
  hw.memory.total_bytes = (ram_avail_gib + 8) * GiB;
  hw.memory.available_bytes = ram_avail_gib * GiB;
  hw.disks.push_back({"/", 1ull << 40, 1ull << 39, true});
  return hw;
}

// No GPU, plenty of memory; the memory bandwidth decides how far it goes.
sx::Hardware cpu_machine(double bandwidth_gbs) {
  sx::Hardware hw;
  hw.memory.total_bytes = 160 * GiB;
  hw.memory.available_bytes = 128 * GiB;
  hw.memory.bandwidth_gbs = bandwidth_gbs;
  hw.disks.push_back({"/", 1ull << 40, 1ull << 39, true});
  return hw;
}

// Layer counts go by size step: 80 for 41B and 70B, 64 for 32B and 40B, 40 for 20B and below. The
// file size assumes 4.85 bits per weight, so 8B gives 8e9 * 4.85 / 8 = 4.85e9 bytes.
TEST(OverviewVerdict, ProbeShapesAndLabels) {
  EXPECT_EQ(sx::size_label(70), "70B");
  EXPECT_EQ(sx::size_label(1.5), "1.5B");
  EXPECT_EQ(sx::size_label(140), "140B");
  const std::pair<double, std::uint32_t> layers[] = {{70, 80}, {41, 80}, {40, 64}, {32, 64}, {20, 40}, {1.5, 40}};
  for (auto [s, n] : layers) EXPECT_EQ(sx::probe_shape(s).layers, n) << s;
  auto in = sx::probe_shape(8);
  EXPECT_EQ(in.bytes, static_cast<std::uint64_t>(8 * 1e9 * 4.85 / 8));
  EXPECT_EQ(in.params_b, 8);
  EXPECT_EQ(in.active_b, 0);
  EXPECT_EQ(in.kv_layers, 0u);
  EXPECT_EQ(in.kv_heads, 8u);
  EXPECT_EQ(in.head_dim, 128u);
  EXPECT_EQ(in.experts, 0u);
  // Converting a double outside the range of an integer type is undefined in C++, so a negative
  // size is held at 0 and a huge one at the 64-bit maximum.
  EXPECT_EQ(sx::probe_shape(-1).bytes, 0u);
  EXPECT_EQ(sx::probe_shape(1e30).bytes, UINT64_MAX);
}

// The ladder itself, with the tier of every probe size given.
TEST(OverviewVerdict, HeadlineLadder) {
  // The largest "fast" size gives the headline, so 14 wins over 8. Without a "fast" size, a GPU
  // leads straight to the fixed 4B sentence, while a CPU machine is searched upwards from 1.5 and
  // stops at the first "no": with 14 and 27 ruled out the answer is 8. On that climb "slow" still
  // counts as able to run, and a "no" at 1.5 ends it at once, whatever the larger sizes say.
  struct Case {
    bool gpu;
    std::map<double, std::string> tiers;  // sizes left out are "ok"
    std::string want;
  } cases[] = {
      {true, {{70, "fast"}}, "流畅运行 70B 以内的模型"},
      {true, {{14, "fast"}, {8, "fast"}}, "流畅运行 14B 以内的模型"},
      {true, {{1.5, "no"}}, "显存较小，推荐 4B 以内的模型"},  // no upward search with a GPU
      {false, {{8, "fast"}, {4, "fast"}}, "用 CPU 能跑 8B 以内的小模型"},
      {false, {{1.5, "fast"}}, "用 CPU 能跑 1.5B 以内的小模型"},
      {false, {{14, "no"}, {27, "no"}}, "没有独立显卡，用 CPU 能跑 8B 左右的模型"},
      {false, {{70, "no"}}, "没有独立显卡，用 CPU 能跑 32B 左右的模型"},
      {false, {}, "没有独立显卡，用 CPU 能跑 70B 左右的模型"},
      {false, {{1.5, "no"}, {70, "no"}}, "这台电脑配置偏低，建议从最小的模型试起"},
      {false, {{1.5, "slow"}, {4, "no"}}, "没有独立显卡，用 CPU 能跑 1.5B 左右的模型"},
  };
  for (auto& c : cases) {
    int asked = 0;
    auto tier_of = [&](double s) {
      ++asked;
      auto it = c.tiers.find(s);
      return it == c.tiers.end() ? std::string("ok") : it->second;
    };
    EXPECT_EQ(sx::headline_from_tiers(c.gpu, tier_of), c.want);
    // Bounds the tier lookups for a whole verdict, including the cases where a search for "fast"
    // finds nothing and the upward search follows.
    EXPECT_LE(asked, 14);
  }
}

// Whole verdicts from the fit on machines of known shape.
TEST(OverviewVerdict, MachinesHeadlineAndDetail) {
  // The detail sentence has three forms: one for a machine without a GPU, one that names the
  // largest MoE model that still runs with its experts in main memory, and this plain one for a
  // GPU machine where no such size is named.
  const std::string more = "显存不够时，模型会自动分到内存和硬盘继续跑，只是更慢。";
  const std::string no_gpu =
      "没检测到能用的独立显卡，模型会在 CPU 和内存上跑。推荐选 MoE 模型（如 30B-A3B），CPU 上也有不错的速度。";
  auto moe = [](const char* size) {
    return std::string("显存不够时，模型会自动分到内存和硬盘继续跑 —— 专家放内存的 MoE 模型最大能跑约 ") + size +
           "（4bit 量化），只是更慢。";
  };
  sx::Hardware tiny_gpu = gpu_machine(1, 16);
  // The card is the same size as in the 8 GiB case above 16 GiB of RAM, so the headline stays at
  // 8B and just the MoE size disappears from the detail.
  sx::Hardware ram_low = gpu_machine(8, 3);
  struct Case {
    const char* what;
    sx::Hardware hw;
    std::string headline, detail;
  } cases[] = {
      {"80 GiB GPU", gpu_machine(80, 64), "流畅运行 70B 以内的模型", moe("230B")},
      {"24 GiB GPU, 64 GiB RAM", gpu_machine(24, 64), "流畅运行 32B 以内的模型", moe("140B")},
      {"8 GiB GPU, 16 GiB RAM", gpu_machine(8, 16), "流畅运行 8B 以内的模型", moe("30B")},
      {"4 GiB GPU, 4 GiB RAM", gpu_machine(4, 4), "流畅运行 1.5B 以内的模型", more},
      {"a GPU with nothing fast", tiny_gpu, "显存较小，推荐 4B 以内的模型", more},
      {"RAM below 4 GiB counts as none", ram_low, "流畅运行 8B 以内的模型", more},
      {"no GPU, 14B the first that cannot run", cpu_machine(10), "没有独立显卡，用 CPU 能跑 8B 左右的模型", no_gpu},
      {"no GPU, everything runs", cpu_machine(100), "没有独立显卡，用 CPU 能跑 70B 左右的模型", no_gpu},
      {"no GPU, not even 1.5B", cpu_machine(1), "这台电脑配置偏低，建议从最小的模型试起", no_gpu},
  };
  // The three CPU machines have the same 128 GiB available and differ in bandwidth alone: 100
  // reaches 70B, 10 stops at 8B and 1 cannot manage 1.5B.
  for (auto& c : cases) {
    auto v = sx::overview_conclusion(c.hw);
    EXPECT_EQ(v.headline, c.headline) << c.what;
    EXPECT_EQ(v.detail, c.detail) << c.what;
  }
  // A primary index past the GPU list still counts as a GPU, without its memory.
  sx::Hardware odd = gpu_machine(24, 8);
  odd.primary_gpu = 5;
  EXPECT_EQ(sx::detail_sentence(odd), more);
}

// Gives each test its own models folder and app state. `t` has to be declared before `ta`, because
// members are built in order and the settings lambda reads the folder's path.
struct Overview : ::testing::Test {
  TempDir t;
  sx::test::TestApp ta{[this] {
    sx::Settings s;
    s.models_dir = (t / "models").string();
    return s;
  }()};
  // Fills the hardware cache under its mutex. Commands called with refresh false then report this
  // machine, which keeps the results independent of the computer running the tests.
  void machine(const sx::Hardware& hw) {
    std::lock_guard lk(ta.state.hardware_mu);
    ta.state.hardware_cache = hw;
  }
  // The catalog cache outlives the fixture, so a catalog put in by one test would otherwise still
  // be there for the next.
  ~Overview() override { sx::catalog_detail::reset_catalog_cache(); }
};

// No file size is listed, so it is estimated from the parameters: 2000 billion at 4.85 bits is
// about 1.2 TB, too large for the test machines, and 0.5 billion is about 0.3 GB.
sx::CatalogModel model(const std::string& repo, double params_b) {
  sx::CatalogModel m;
  m.id = repo;
  m.name = repo;
  m.org = "o";
  m.repo = repo;
  m.params_b = params_b;
  m.layers = 32;
  m.kv_heads = 8;
  m.head_dim = 128;
  m.ctx_max = 32768;
  m.quants = {"Q4_K_M"};
  return m;
}

TEST_F(Overview, ObjectRecsEngineAndFolder) {
  machine(sx::test::big_gpu_machine());
  sx::test::write_model(t / "models" / "unsloth__Qwen3.5-9B-GGUF" / "Qwen3.5-9B-Q4_K_M.gguf");
  auto r = call(ta, "get_overview", {{"refresh", false}});
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> keys;
  for (auto& [k, v] : r->items()) keys.push_back(k);
  // The key order is part of what is checked, which is why the keys are collected into a list and
  // the objects below are compared as dumped text.
  EXPECT_EQ(keys, (std::vector<std::string>{"hardware", "conclusion", "recs", "engine", "models_dir", "models_disk"}));
  EXPECT_EQ((*r)["hardware"].dump(), sx::hardware_json(sx::test::big_gpu_machine()).dump());
  EXPECT_EQ((*r)["conclusion"].dump(),
            sx::OJson({{"headline", sx::overview_conclusion(sx::test::big_gpu_machine()).headline},
                       {"detail", sx::overview_conclusion(sx::test::big_gpu_machine()).detail}})
                .dump());
  EXPECT_TRUE((*r)["engine"].is_null());
  EXPECT_EQ((*r)["models_dir"], (t / "models").string());
  ASSERT_EQ((*r)["recs"].size(), 3u);
  for (auto& e : (*r)["recs"]) {
    EXPECT_NE(e["rec"]["plan"]["tier"], "no");
    // The key has to be there even for a model that is not installed, where its value is null.
    EXPECT_TRUE(e.contains("installed_path"));
  }
}

// The models drive is the file system the models folder is on, with that
// file system's own figures, also when the hardware list leaves it out (the
// machine here lists only "/"; /dev/shm is an in-memory one of its own on
// most systems). Where nothing can be measured, there is none.
TEST_F(Overview, ModelsDiskIsTheFoldersOwnFileSystem) {
  machine(sx::test::big_gpu_machine());
  struct Case {
    fs::path folder;
    bool measured;
  };
  std::vector<Case> cases = {{t / "models", true}, {"", false}};
  // Removes the folder under /dev/shm when the test ends, also when an assertion leaves it early.
  // An empty path means none was made, and the error code overload keeps the destructor from
  // throwing.
  struct Shm {
    fs::path dir;
    ~Shm() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } shm_dir;
  fs::path& shm = shm_dir.dir;
  struct stat root {}, st {};
  // The extra case needs /dev/shm to exist, to be writable and to have another device number than
  // "/". Otherwise it would prove nothing new, and it is left out.
  if (::stat("/", &root) == 0 && ::stat("/dev/shm", &st) == 0 && st.st_dev != root.st_dev &&
      ::access("/dev/shm", W_OK) == 0) {
    // `mkdtemp` writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/dev/shm/sx-models-XXXXXX";
    if (::mkdtemp(name)) shm = name;
  }
  if (!shm.empty()) cases.push_back({shm / "models", true});
  // Each case runs in its own lambda because a failed ASSERT returns from the enclosing function.
  // That way it ends one folder's checks and the loop goes on to the next.
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.folder);
    // The folder must exist before the checks below can call `statvfs` and `stat` on it.
    if (!c.folder.empty()) fs::create_directories(c.folder);
    {
      std::lock_guard lk(ta.state.settings_mu);
      ta.state.settings.models_dir = c.folder.string();
    }
    auto r = call(ta, "get_overview", {{"refresh", false}});
    ASSERT_TRUE(r) << r.error();
    const auto& d = (*r)["models_disk"];
    if (!c.measured) {
      EXPECT_TRUE(d.is_null()) << c.folder << ": " << d.dump();
      return;
    }
    ASSERT_TRUE(d.is_object()) << c.folder;
    const std::string mount = d["mount"];
    struct statvfs want {};
    ASSERT_EQ(::statvfs(c.folder.c_str(), &want), 0);
    // `f_blocks` counts units of `f_frsize`, not of `f_bsize`, and the cast makes the product 64
    // bits wide. The total is compared rather than the free space, which can change between the
    // two measurements.
    EXPECT_EQ(d["total_bytes"].get<std::uint64_t>(), static_cast<std::uint64_t>(want.f_blocks) * want.f_frsize)
        << c.folder << " on " << mount;
    struct stat of_folder {}, of_mount {};
    ASSERT_EQ(::stat(c.folder.c_str(), &of_folder), 0);
    ASSERT_EQ(::stat(mount.c_str(), &of_mount), 0) << mount;
    // Equal device numbers show that the reported mount point and the folder are on one file
    // system. The next check adds that the mount point leads to the folder, with symbolic links
    // resolved first.
    EXPECT_EQ(of_folder.st_dev, of_mount.st_dev) << c.folder << " on " << mount;
    EXPECT_TRUE(fs::weakly_canonical(c.folder).string().starts_with(mount)) << c.folder << " on " << mount;
  }();
}

TEST_F(Overview, RecommendationsSkipWhatCannotRun) {
  machine(sx::test::small_cpu_machine());
  sx::replace_catalog({999, {model("a/huge", 2000), model("b/tiny", 0.5), model("c/huge", 3000),
                             model("d/tiny", 0.6)}});
  // The folder name is the repository with its slash written as two underscores, which is how the
  // file is traced back to "d/tiny".
  sx::test::write_model(t / "models" / "d__tiny" / "tiny-Q4_K_M.gguf");
  auto r = call(ta, "get_overview", {{"refresh", false}});
  ASSERT_TRUE(r) << r.error();
  // Models whose tier is "no" are left out and do not fill up the list, so two remain out of four.
  ASSERT_EQ((*r)["recs"].size(), 2u);
  std::map<std::string, sx::OJson> installed;
  // Keyed by repository, so the test does not depend on the order of the recommendations.
  for (auto& e : (*r)["recs"]) installed[e["rec"]["model"]["repo"]] = e["installed_path"];
  EXPECT_TRUE(installed.at("b/tiny").is_null());
  EXPECT_EQ(installed.at("d/tiny"), (t / "models" / "d__tiny" / "tiny-Q4_K_M.gguf").string());

  sx::replace_catalog({999, {model("a/huge", 2000), model("c/huge", 3000)}});
  r = call(ta, "get_overview", {{"refresh", false}});
  ASSERT_TRUE(r) << r.error();
  // With nothing that can run, the result is an empty array and not null.
  EXPECT_EQ((*r)["recs"].dump(), "[]");
}

// A machine without a GPU reports an empty list and a null primary index, so a reader of the
// report must handle null there.
TEST_F(Overview, HardwareReportWithoutGpu) {
  sx::Hardware hw = sx::test::small_cpu_machine();
  machine(hw);
  auto r = call(ta, "get_hardware", {{"refresh", false}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["gpus"].dump(), "[]");
  EXPECT_TRUE((*r)["primary_gpu"].is_null());
  EXPECT_EQ(r->dump(), sx::hardware_json(hw).dump());
  EXPECT_FALSE(call(ta, "get_hardware", sx::Json::object()));  // refresh is required
}

}  // namespace
