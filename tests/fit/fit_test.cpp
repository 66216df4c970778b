/*
 * Pins how a model's weights are divided among graphics memory, main memory and disk, and the
 * speed, tier, texts and command line that follow. Machine and the model builders feed
 * estimate_fit with small figures that can be worked through by hand. The KV cache and a reserve
 * come off the graphics memory first, whole layers or expert blocks fill what is left, main memory
 * less 4 GiB takes the spill, and disk the remainder. The last tests cover the plan's JSON form
 * and the factor drawn from recorded speeds.
 */
#include "fit/fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "fit/tps_table.hpp"

namespace {

constexpr double GiB = 1073741824.0;
using Args = std::vector<std::string>;

// Keep the field order: the tests name fields in designated initializers, which C++ accepts only
// in declaration order. A default Machine has an 8 GiB GPU and 16 GiB of available memory.
struct Machine {
  std::optional<double> vram_gib = 8;         // nothing: no GPU
  std::optional<double> used_gib;             // nothing: not reported
  double gpu_gbs = 448;
  bool integrated = false;
  double avail_gib = 16;
  double mem_gbs = 45;
  bool ssd = true;
};

sx::Hardware hw(const Machine& m) {
  sx::Hardware h;
  if (m.vram_gib) {
    sx::GpuInfo g;
    g.name = "NVIDIA GeForce RTX 4060";
    g.vram_bytes = static_cast<std::uint64_t>(*m.vram_gib * GiB);
    if (m.used_gib) g.vram_used_bytes = static_cast<std::uint64_t>(*m.used_gib * GiB);
    g.bandwidth_gbs = m.gpu_gbs;
    g.integrated = m.integrated;
    h.gpus.push_back(g);
    h.primary_gpu = 0;
  }
  h.memory.available_bytes = static_cast<std::uint64_t>(m.avail_gib * GiB);
  h.memory.bandwidth_gbs = m.mem_gbs;
  h.disks.push_back({"/", 0, 0, m.ssd});
  return h;
}

sx::FitInput dense(double gib, std::uint32_t layers = 32) {
  sx::FitInput in;
  in.bytes = static_cast<std::uint64_t>(gib * GiB);
  in.layers = layers;
  in.kv_heads = 8;
  in.head_dim = 128;
  return in;
}

sx::FitInput moe_30b() {
  sx::FitInput in;
  in.bytes = static_cast<std::uint64_t>(17 * GiB);
  in.layers = 48;
  in.experts = 128;
  in.experts_used = 8;
  in.params_b = 30.5;
  in.active_b = 3.3;
  in.kv_heads = 4;
  in.head_dim = 128;
  return in;
}

}  // namespace

TEST(EstimateFit, DenseModelFitsOnTheGpu) {
  auto p = sx::estimate_fit(hw({}), dense(4.5), 8192);
  // 8192 positions · 128 · 8 heads · 32 layers · 2 for keys and values is 0.5 Gi values; q8_0
  // packs 32 values in 34 bytes, 1.0625 each, giving 0.53125 GiB.
  EXPECT_DOUBLE_EQ(p.kv_bytes, 0.53125 * GiB);
  EXPECT_DOUBLE_EQ(p.vram_budget, 7 * GiB);
  EXPECT_EQ(p.ngl, 999u);
  EXPECT_EQ(p.n_cpu_moe, 0u);
  EXPECT_DOUBLE_EQ(p.gpu_bytes, 4.5 * GiB);
  EXPECT_EQ(p.ram_bytes, 0);
  EXPECT_EQ(p.disk_bytes, 0);
  // Agrees with reading all 4.5 GiB once per token at 0.7 of 448 GB/s plus 3 ms: 0.01435 + 0.003
  // s, about 57.6 tokens/s.
  EXPECT_NEAR(p.est_tps, 57.6, 0.1);
  EXPECT_EQ(p.tier, "fast");
  EXPECT_EQ(p.tier_label, "流畅");
  EXPECT_EQ(p.gpu_note, "全部 32 层 · KV 缓存（8K 上下文）");
  EXPECT_EQ(p.ram_note, "不需要");
  EXPECT_EQ(p.disk_note, "不需要");
  EXPECT_EQ(p.summary, "整个模型都能放进 NVIDIA GeForce RTX 4060，速度最快");
  EXPECT_EQ(p.args, (Args{"-ngl", "999", "-c", "8192", "-np", "1", "-fa", "on", "--jinja",
                          "--cache-type-k", "q8_0", "--cache-type-v", "q8_0", "--no-mmap"}));
  EXPECT_FALSE(p.is_moe);
  EXPECT_EQ(p.ctx, 8192u);
}

TEST(EstimateFit, MixtureOfExpertsSpillsExpertsToMemory) {
  auto p = sx::estimate_fit(hw({.avail_gib = 24}), moe_30b(), 16384);
  EXPECT_DOUBLE_EQ(p.vram_budget, 7 * GiB);
  EXPECT_DOUBLE_EQ(p.kv_bytes, 0.796875 * GiB);
  EXPECT_EQ(p.ngl, 999u);
  // The counts give an expert share of (1 - 3.3/30.5) / (1 - 8/128) = 0.951. The shared part then
  // takes 0.83 GiB of the GPU and each of the 48 expert blocks 0.337 GiB; ten blocks bring it to
  // 4.20 GiB, so 38 stay in memory. A 1 GiB reserve would leave room for 12, so more is held back
  // here, where -b and -ub are also raised.
  EXPECT_EQ(p.n_cpu_moe, 38u);
  EXPECT_NEAR(p.gpu_bytes / GiB, 4.20, 0.01);
  EXPECT_NEAR(p.ram_bytes / GiB, 12.80, 0.01);
  EXPECT_EQ(p.disk_bytes, 0);
  // Of the experts just 8 in 128 are read per token, so 12.8 GiB in memory costs like 0.8 GiB: 0.8
  // / (0.55 · 45) is about 32 ms of the 39 ms total.
  EXPECT_NEAR(p.est_tps, 25.9, 0.1);
  EXPECT_EQ(p.tier, "ok");
  EXPECT_EQ(p.tier_label, "能跑");
  EXPECT_TRUE(p.is_moe);
  EXPECT_EQ(p.gpu_note, "全部 48 层的注意力和共享部分 · 10 层专家 · KV 缓存（16K 上下文）");
  EXPECT_EQ(p.ram_note, "38 层的 MoE 专家 · 保留 4 GB 给系统");
  EXPECT_EQ(p.summary, "显存放不下，4.2 GB 放显卡、12.8 GB 放内存，不用你调参数");
  EXPECT_EQ(p.args, (Args{"-ngl", "999", "--n-cpu-moe", "38", "-c", "16384", "-np", "1", "-fa",
                          "on", "--jinja", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0",
                          "-b", "2048", "-ub", "2048", "--no-mmap"}));
}

TEST(EstimateFit, WithoutAGpuEverythingIsOnTheCpuSide) {
  for (const auto& m : {Machine{.vram_gib = std::nullopt},
                        // a GPU whose budget after the KV cache is not above 0
                        Machine{.vram_gib = 2, .used_gib = 0.6}}) {
    // The second machine has 2 - 1 = 1 GiB before the cache (0.53 GiB) and the reserve come off,
    // so no layer fits and it must plan like a machine without a GPU.
    auto p = sx::estimate_fit(hw(m), dense(4.5), 8192);
    EXPECT_EQ(p.ngl, 0u);
    EXPECT_EQ(p.gpu_bytes, 0);
    EXPECT_DOUBLE_EQ(p.ram_bytes, 4.5 * GiB);
    EXPECT_EQ(p.gpu_note, "没有放进显卡");
    EXPECT_EQ(p.ram_note, "剩下的 32 层 · 保留 4 GB 给系统");
    EXPECT_EQ(p.args[0], "-ngl");
    EXPECT_EQ(p.args[1], "0");
    EXPECT_NE(p.tier, "fast");
  }
  auto none = sx::estimate_fit(hw({.vram_gib = std::nullopt}), dense(4.5), 8192);
  EXPECT_EQ(none.vram_budget, 0);
  // Only an empty model is "fast" without a GPU.
  auto empty = sx::estimate_fit(hw({.vram_gib = std::nullopt}), dense(0), 8192);
  EXPECT_EQ(empty.tier, "fast");
  EXPECT_EQ(empty.summary, "整个模型都能放进 无独立显卡，速度最快");
}

TEST(EstimateFit, PartialOffloadOfADenseModel) {
  // 16 GiB in 40 blocks of 0.4 GiB on 7 GiB usable: the 8-bit cache of 4K
  // context is 0.33203125 GiB, the budget 7 - 0.332 - 1 = 5.668 GiB: 14 blocks.
  auto in = dense(16, 40);
  auto p = sx::estimate_fit(hw({.avail_gib = 32}), in, 4096);
  EXPECT_DOUBLE_EQ(p.kv_bytes, 356515840.0);
  EXPECT_EQ(p.ngl, 14u);
  EXPECT_NEAR(p.gpu_bytes / GiB, 5.6, 1e-9);
  EXPECT_NEAR(p.ram_bytes / GiB, 10.4, 1e-9);
  EXPECT_EQ(p.gpu_note, "前 14 层（共 40 层）· KV 缓存");
  EXPECT_EQ(p.ram_note, "剩下的 26 层 · 保留 4 GB 给系统");
  EXPECT_EQ(p.args[1], "14");
}

TEST(EstimateFit, CacheWidthContextAndLayerEdges) {
  auto h = hw({});
  auto in64 = dense(1);
  in64.head_dim = 64;
  auto p64 = sx::estimate_fit(h, in64, 8192);
  // With 64 values per head the cache stays at 2 bytes per value and the --cache-type flags are
  // left out; at 128 both change together.
  EXPECT_DOUBLE_EQ(p64.kv_bytes, 8192.0 * 64 * 8 * 32 * 2 * 2.0);
  EXPECT_EQ(std::count(p64.args.begin(), p64.args.end(), "--cache-type-k"), 0);

  auto p0 = sx::estimate_fit(h, dense(1), 0);
  EXPECT_EQ(p0.kv_bytes, 0);
  EXPECT_EQ(p0.gpu_note, "全部 32 层 · KV 缓存（0K 上下文）");
  EXPECT_NE(std::find(p0.args.begin(), p0.args.end(), "0"), p0.args.end());
  EXPECT_EQ(p0.args[2], "-c");
  EXPECT_EQ(p0.args[3], "0");

  // The cache is 0 because kv_layers is capped at the layer count, while the weights are still
  // treated as one block.
  auto no_layers = dense(1, 0);
  no_layers.kv_layers = 5;
  auto pl = sx::estimate_fit(h, no_layers, 8192);
  EXPECT_EQ(pl.kv_bytes, 0);
  EXPECT_EQ(pl.gpu_note, "全部 1 层 · KV 缓存（8K 上下文）");

  auto some = dense(1, 32);
  some.kv_layers = 8;
  EXPECT_DOUBLE_EQ(sx::estimate_fit(h, some, 1024).kv_bytes, 1024.0 * 128 * 8 * 8 * 2 * 1.0625);
  for (std::uint32_t kvl : {32u, 100u}) {
    some.kv_layers = kvl;
    EXPECT_DOUBLE_EQ(sx::estimate_fit(h, some, 1024).kv_bytes, 1024.0 * 128 * 8 * 32 * 2 * 1.0625);
  }
}

// The expert share x decides the dense part that must sit on the GPU before
// any expert block does: (1 - x) of the weights, then blocks of x·S/L each.
TEST(EstimateFit, ExpertShareChoices) {
  // With usable counts x is (1 - active/params) / (1 - used/experts), held between 0.5 and 0.98;
  // the mid row is (1 - 0.4) / (1 - 0.25) = 0.8. Its dense part is 2 GiB and one 0.8 GiB block
  // still fits in the 3 GiB, so 9 of 10 stay behind. At 0.5 the dense part alone is 5 GiB, so the
  // model is split by whole layers instead: three of 1 GiB.
  struct Case {
    const char* what;
    double params, active;
    std::uint32_t experts, used;
    std::uint32_t n_cpu_moe, ngl;
    double gpu_gib;
  };
  // 10 GiB in 10 blocks on a 5 GiB GPU: no expert offload mode (below 6 GiB);
  // budget 5 - 1 - 1 = 3 GiB.
  const std::vector<Case> cases = {
      {"no parameter counts: x = 0.9", 0, 0, 8, 2, 8, 999, 2.8},
      {"no active count: x = 0.9", 10, 0, 8, 2, 8, 999, 2.8},
      {"experts_used 0: x = 0.9", 10, 2, 8, 0, 8, 999, 2.8},
      {"from the counts: 1.0667 lowered to 0.98", 10, 2, 8, 2, 8, 999, 2.16},
      {"mid: x = 0.8", 10, 4, 8, 2, 9, 999, 2.8},
      {"more used than exist: x = 0.5, dense split", 10, 2, 8, 16, 0, 3, 3},
      {"raised to 0.5, dense split", 10, 9, 8, 2, 0, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sx::FitInput in;
    in.bytes = static_cast<std::uint64_t>(10 * GiB);
    in.layers = 10;
    in.experts = c.experts;
    in.experts_used = c.used;
    in.params_b = c.params;
    in.active_b = c.active;
    in.kv_heads = 8;
    in.head_dim = 128;
    auto p = sx::estimate_fit(hw({.vram_gib = 5, .used_gib = 0.6}), in, 0);
    EXPECT_EQ(p.n_cpu_moe, c.n_cpu_moe);
    EXPECT_EQ(p.ngl, c.ngl);
    EXPECT_NEAR(p.gpu_bytes / GiB, c.gpu_gib, 1e-6);
  }
}

TEST(EstimateFit, IntegratedGpuSharesMainMemory) {
  // 6 GiB free for weights; the rest spills to memory, which the GPU share
  // also comes out of.
  auto in = dense(12, 40);
  Machine m{.vram_gib = 8, .used_gib = 0, .integrated = true, .avail_gib = 12};
  auto p = sx::estimate_fit(hw(m), in, 0);
  EXPECT_GT(p.gpu_bytes, 0);
  // 12 GiB available less 4 for the system is 8. With 6 GiB on the GPU, 2 would go to memory and 4
  // to disk. The GPU share is read back from the plan, so the check does not depend on how the
  // block count rounds.
  const double ram_budget = 8 * GiB - p.gpu_bytes;
  EXPECT_DOUBLE_EQ(p.ram_bytes, std::min(12 * GiB - p.gpu_bytes, ram_budget));
  EXPECT_DOUBLE_EQ(p.disk_bytes, 12 * GiB - p.gpu_bytes - p.ram_bytes);
  EXPECT_GT(p.disk_bytes, 0);
  m.integrated = false;
  EXPECT_EQ(sx::estimate_fit(hw(m), in, 0).disk_bytes, 0);
  EXPECT_EQ(sx::estimate_fit(hw({.integrated = true}), in, 0).summary.find("核显"),
            std::string::npos);  // the label only appears in the "fast" sentence
  auto small = sx::estimate_fit(hw({.integrated = true}), dense(1), 0);
  EXPECT_EQ(small.summary, "整个模型都能放进 核显 NVIDIA GeForce RTX 4060，速度最快");
}

TEST(EstimateFit, DiskShareMakesItSlowAndKeepsMemoryMapping) {
  // No GPU, 20 GiB model, 8 GiB of memory available: 4 GiB in memory, 16 on disk.
  auto p = sx::estimate_fit(hw({.vram_gib = std::nullopt, .avail_gib = 8, .mem_gbs = 400}),
                            dense(20, 40), 4096);
  EXPECT_DOUBLE_EQ(p.ram_bytes, 4 * GiB);
  EXPECT_DOUBLE_EQ(p.disk_bytes, 16 * GiB);
  EXPECT_EQ(p.disk_note, "内存放不下的部分，内存映射，用到才读（会明显变慢）");
  // --no-mmap would load the whole file up front; with a disk share the mapping has to stay.
  EXPECT_EQ(std::count(p.args.begin(), p.args.end(), "--no-mmap"), 0);
  // 16 GiB at 1.5 GB/s is ~10 s per token: too slow at all.
  EXPECT_EQ(p.tier, "no");
  EXPECT_EQ(p.summary, "这台电脑跑这个模型太慢了，建议换小一号的模型或更低的量化");

  // A mixture of experts reads only a tenth of its disk-resident active experts.
  sx::FitInput moe = moe_30b();
  // 12 - 4 = 8 GiB of the 17 fit in memory, so about 9 are on disk. The speed still reaches 1
  // token/s, which makes the tier "slow" and not "no".
  auto q = sx::estimate_fit(hw({.vram_gib = std::nullopt, .avail_gib = 12, .mem_gbs = 400}), moe,
                            4096);
  EXPECT_GT(q.disk_bytes, 0);
  EXPECT_GE(q.est_tps, 1);
  EXPECT_EQ(q.tier, "slow");
  EXPECT_EQ(q.tier_label, "勉强");
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.1f", q.disk_bytes / GiB);
  EXPECT_EQ(q.summary, std::string("没有显卡，内存也不够，") + buf + " GB 要从硬盘按需读取，能跑但很慢");
}

TEST(EstimateFit, SlowOnlyForSpeedSaysNothingAboutTheDisk) {
  // No GPU, 8 GiB in memory at 45 GB/s: about 3 tokens/s, nothing on disk.
  auto p = sx::estimate_fit(hw({.vram_gib = std::nullopt}), dense(8), 4096);
  EXPECT_EQ(p.disk_bytes, 0);
  EXPECT_GE(p.est_tps, 1);
  EXPECT_LT(p.est_tps, 5);
  EXPECT_EQ(p.tier, "slow");
  EXPECT_EQ(p.summary, "没有显卡，模型在 CPU 上运行，8.0 GB 放内存，不用从硬盘读取，但速度偏慢");
  EXPECT_EQ(p.args.back(), "--no-mmap");
}

TEST(EstimateFit, NothingOnAGpuSaysTheCpuRunsItFromMemory) {
  struct Case {
    Machine m;
    double gib;
    const char* tier;
    const char* summary;
  } cases[] = {
      {{.vram_gib = std::nullopt, .mem_gbs = 400}, 4.5, "ok",
       "没有显卡，模型在 CPU 上运行，4.5 GB 放内存，不用你调参数"},
      // A GPU whose budget after the KV cache leaves no room.
      {{.vram_gib = 2, .used_gib = 0.6, .mem_gbs = 400}, 4.5, "ok",
       "显存不够用，模型在 CPU 上运行，4.5 GB 放内存，不用你调参数"},
      {{.vram_gib = 2, .used_gib = 0.6}, 8, "slow",
       "显存不够用，模型在 CPU 上运行，8.0 GB 放内存，不用从硬盘读取，但速度偏慢"},
      // Under 1 GB in MB, not "0.5 GB" or "0.0 GB".
      {{.vram_gib = std::nullopt, .mem_gbs = 400}, 0.5, "ok",
       "没有显卡，模型在 CPU 上运行，512 MB 放内存，不用你调参数"},
  };
  for (const auto& c : cases) {
    auto p = sx::estimate_fit(hw(c.m), dense(c.gib), 4096);
    EXPECT_EQ(p.tier, c.tier) << c.summary;
    EXPECT_EQ(p.summary, c.summary);
    // With nothing on the GPU, the sentence about a split between GPU and memory must not be
    // chosen, as it would report 0.0 GB.
    EXPECT_EQ(p.summary.find("0.0 GB 放显卡"), std::string::npos);
  }
}

TEST(EstimateFit, BelowOneTokenIsTooSlowEvenWhenItFits) {
  // 4 GiB at 0.55 · 0.5 GB/s takes about 14.5 s per token, so the tier is "no" although memory
  // holds it all.
  auto p = sx::estimate_fit(hw({.vram_gib = std::nullopt, .mem_gbs = 0.5}), dense(4), 4096);
  EXPECT_EQ(p.disk_bytes, 0);
  EXPECT_LT(p.est_tps, 1);
  EXPECT_EQ(p.tier, "no");
  EXPECT_EQ(p.tier_label, "跑不动");
  // A hard disk instead of an SSD slows the disk share 12.5 times.
  auto ssd = sx::estimate_fit(hw({.vram_gib = std::nullopt, .avail_gib = 5}), dense(2), 0);
  auto hdd = sx::estimate_fit(hw({.vram_gib = std::nullopt, .avail_gib = 5, .ssd = false}), dense(2), 0);
  // One GiB sits in memory and one on disk: about 0.71 s per token with the SSD, 8.4 s without.
  // That is a ratio near 12, so the bound of 5 leaves room.
  EXPECT_GT(ssd.est_tps, hdd.est_tps * 5);
}

TEST(EstimateFit, SpeedIsCappedAndUnknownBandwidthIsNoFreeLunch) {
  auto tiny = sx::estimate_fit(hw({}), dense(0.01), 0);
  // The fixed 3 ms per token would still allow about 330 tokens/s here; the cap cuts that to 250.
  EXPECT_EQ(tiny.est_tps, 250);
  // A GPU that reports no bandwidth: nothing on it costs nothing, anything
  // on it makes the estimate 0, never a made-up number.
  auto nothing_on_gpu =
      sx::estimate_fit(hw({.vram_gib = 2, .used_gib = 0.6, .gpu_gbs = 0}), dense(4), 0);
  EXPECT_EQ(nothing_on_gpu.gpu_bytes, 0);
  // 0 bytes over 0 GB/s is NaN in floating point, so an empty GPU share has to add nothing to the
  // time.
  EXPECT_TRUE(std::isfinite(nothing_on_gpu.est_tps));
  EXPECT_NEAR(nothing_on_gpu.est_tps,
              1 / (4 / (0.55 * 45) + 0.003), 1e-9);
  auto on_gpu = sx::estimate_fit(hw({.gpu_gbs = 0}), dense(4), 0);
  EXPECT_EQ(on_gpu.est_tps, 0);
  EXPECT_EQ(on_gpu.tier, "no");
}

TEST(PlanJson, KeysInOrderNumbersAsFloatsNonFiniteAsNull) {
  auto p = sx::estimate_fit(hw({}), dense(4.5), 8192);
  auto j = sx::plan_json(p);
  // The order is part of the check: a plain nlohmann::json would hand the keys back sorted by
  // name.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tier", "tier_label", "ctx", "gpu_bytes", "ram_bytes",
                                            "disk_bytes", "kv_bytes", "vram_budget", "ngl",
                                            "n_cpu_moe", "is_moe", "est_tps", "summary",
                                            "gpu_note", "ram_note", "disk_note", "args"}));
  for (const char* k : {"gpu_bytes", "ram_bytes", "disk_bytes", "kv_bytes", "vram_budget", "est_tps"})
    EXPECT_TRUE(j[k].is_number_float()) << k;
  EXPECT_TRUE(j["ctx"].is_number_unsigned());
  EXPECT_EQ(j["ngl"], 999);
  EXPECT_EQ(j["args"][0], "-ngl");
  EXPECT_EQ(j.dump().find("\"ram_bytes\":0.0"), j.dump().find("\"ram_bytes\""));

  p.est_tps = std::nan("");
  p.gpu_bytes = INFINITY;
  auto k = sx::plan_json(p);
  // nlohmann::json keeps a NaN as a number and writes null only when dumping; is_null on the value
  // shows that plan_json stores null itself.
  EXPECT_TRUE(k["est_tps"].is_null());
  EXPECT_TRUE(k["gpu_bytes"].is_null());
}

// The table behind tps_table() outlives a single test, so it is emptied before and after each one.
// set swaps in a whole new map under the table's lock, which is released on return, before
// speed_calibration is called.
class SpeedCalibration : public ::testing::Test {
 protected:
  void SetUp() override { set({}); }
  void TearDown() override { set({}); }
  static void set(std::map<std::string, sx::TpsRecord> m) {
    auto& t = sx::tps_table();
    std::lock_guard lk(t.mu);
    t.records = std::move(m);
  }
};

TEST_F(SpeedCalibration, OwnRecordThenMedian) {
  // A record's ratio is its first number over its second: {12, 10} gives 1.2. The path's own ratio
  // is held between 0.1 and 20; without one, the median of the usable ratios is taken and held
  // between 0.5 and 10. For 0.2, 1.5, 3, 40 the median is index 2, so 3 and not 2.25. A 0 in
  // either number or a negative first number makes a record unusable.
  struct Case {
    const char* what;
    std::map<std::string, sx::TpsRecord> table;
    std::optional<std::string> path;
    std::optional<double> factor;
  };
  const std::vector<Case> cases = {
      {"own record", {{"/m/a.gguf", {12, 10}}}, "/m/a.gguf", 1.2},
      {"own record capped", {{"/m/a.gguf", {30, 1}}}, "/m/a.gguf", 20},
      {"own record floored", {{"/m/a.gguf", {0.01, 10}}}, "/m/a.gguf", 0.1},
      {"own estimate 0 falls back to the median",
       {{"/m/a.gguf", {12, 0}}, {"/m/b.gguf", {20, 10}}}, "/m/a.gguf", 2},
      {"median of four is the upper middle",
       {{"a", {0.2, 1}}, {"b", {1.5, 1}}, {"c", {3, 1}}, {"d", {40, 1}}}, std::nullopt, 3},
      {"unknown path uses the median",
       {{"a", {0.2, 1}}, {"b", {1.5, 1}}, {"c", {3, 1}}, {"d", {40, 1}}}, "/m/x.gguf", 3},
      {"single low ratio raised", {{"a", {0.2, 1}}}, std::nullopt, 0.5},
      {"single high ratio lowered", {{"a", {40, 1}}}, std::nullopt, 10},
      {"unusable records only", {{"a", {0, 1}}, {"b", {5, 0}}, {"c", {-1, 2}}}, std::nullopt,
       std::nullopt},
      {"empty table", {}, "/m/a.gguf", std::nullopt},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    set(c.table);
    auto f = c.path ? sx::speed_calibration(std::string_view(*c.path))
                    : sx::speed_calibration(std::nullopt);
    ASSERT_EQ(f.has_value(), c.factor.has_value());
    if (f) {
      EXPECT_NEAR(*f, *c.factor, 1e-12);
    }
  }();
}
