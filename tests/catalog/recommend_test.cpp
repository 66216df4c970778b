/*
 * Checks how a catalog model gets its recommendation on a given machine. A quantization label
 * gives bits per weight, these give a file size where none is listed, the size leads to a plan
 * with a speed tier, and the tiers decide which quantization is picked and where the model stands
 * in the list. The tests follow that path from the label table to the finished JSON. Most use
 * small made-up models and plans, and the last one runs on the built-in catalog.
 */
#include "catalog/recommend.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "catalog/model_files.hpp"
#include "fit/tps_table.hpp"
#include "support/test_app.hpp"

namespace {

// Labels match in any letter case, and a "UD-" label with an XL ending can have a figure of its
// own: UD-Q4_K_XL is 4.9 where q4_k_m is 4.85.
TEST(BitsPerWeight, Table) {
  const std::pair<const char*, double> cases[] = {
      {"UD-Q3_K_XL", 4.0}, {"IQ2_XXS", 2.1}, {"IQ3_XS", 3.3},   {"Q2_K_L", 3.0},  {"MXFP4", 4.25},
      {"BF16", 16.0},      {"q8_0", 8.5},    {"Q5_0", 4.85},    {"", 4.85},       {"q4_k_m", 4.85},
      {"UD-Q4_K_XL", 4.9}, {"F32", 32.0},    {"UD-Q8_K_XL", 9.0}, {"IQ1_S", 1.6}, {"UD-Q2_K_XL", 3.0},
      // The longer label wins over the one it contains.
      {"UD-Q6_K_XL", 6.9}, {"Q6_K", 6.6},
  };
  for (auto& [label, bits] : cases) EXPECT_EQ(sx::bits_per_weight(label), bits) << label;
}

TEST(QuantSize, KnownOrEstimated) {
  sx::CatalogModel m;
  m.params_b = 21;
  // Listed sizes are in GiB, so 11.6 is multiplied by 1073741824. An unlisted F16 is estimated
  // instead: 21e9 weights * 16 bits * 0.125 bytes per bit = 42e9 bytes.
  m.size_gb = {{"Q4_K_M", 11.6}, {"q8_0", 1.0}};
  EXPECT_EQ(sx::quant_size_bytes(m, "Q4_K_M"), static_cast<std::uint64_t>(11.6 * 1073741824.0));
  EXPECT_EQ(sx::quant_size_bytes(m, "F16"), static_cast<std::uint64_t>(21 * 1e9 * 16.0 * 0.125));
  // The size key must match exactly; the bits search ignores case.
  EXPECT_EQ(sx::quant_size_bytes(m, "Q8_0"), static_cast<std::uint64_t>(21 * 1e9 * 8.5 * 0.125));
  // Catalog numbers may be negative, NaN or huge. The first two give 0 bytes and the last stops at
  // the 64-bit maximum, since converting such doubles directly would be undefined.
  m.params_b = -1;
  EXPECT_EQ(sx::quant_size_bytes(m, "F16"), 0u);
  m.params_b = NAN;
  EXPECT_EQ(sx::quant_size_bytes(m, "F16"), 0u);
  m.params_b = 1e300;
  EXPECT_EQ(sx::quant_size_bytes(m, "F16"), UINT64_MAX);
}

sx::Plan plan(const char* tier, double tps = 10) {
  sx::Plan p;
  p.tier = tier;
  p.est_tps = tps;
  return p;
}

TEST(PickQuant, Rule) {
  struct Case {
    std::vector<std::string> labels;
    std::vector<const char*> tiers;
    std::size_t want;
  };
  // The last "fast" entry wins, whatever comes after it. Without one, an exact "Q4_K_M" that is
  // "ok" is taken even if a later label is "ok" too, and otherwise the last "ok". When neither
  // tier occurs the first entry is used, so there is an answer even if nothing runs.
  const std::vector<Case> cases = {
      {{"a", "b", "c", "d"}, {"fast", "fast", "ok", "ok"}, 1},
      {{"Q3_K_M", "Q4_K_M", "Q6_K"}, {"slow", "ok", "ok"}, 1},
      {{"Q3_K_M", "Q5_K_M", "Q6_K"}, {"slow", "ok", "ok"}, 2},
      {{"a", "b"}, {"no", "no"}, 0},
      {{"a", "b", "c"}, {"slow", "slow", "no"}, 0},
      {{"q4_k_m", "b"}, {"ok", "slow"}, 0},  // the last "ok": the exact-label rule does not apply
      {{"Q4_K_M", "b", "c"}, {"ok", "ok", "slow"}, 0},
  };
  for (auto& c : cases) {
    std::vector<sx::Plan> plans;
    // Plans and labels run in parallel: the index returned by `pick_quant` is valid for both
    // lists.
    for (auto t : c.tiers) plans.push_back(plan(t));
    EXPECT_EQ(sx::pick_quant(c.labels, plans), c.want) << c.labels[0] << " " << c.tiers[0];
  }
}

sx::CatalogModel model(const std::string& id, const std::string& release, double params_b, std::uint64_t gib) {
  sx::CatalogModel m;
  m.id = id;
  m.repo = "o/" + id;
  m.release = release;
  m.params_b = params_b;
  m.layers = 32;
  m.kv_heads = 8;
  m.head_dim = 128;
  m.quants = {"Q4_K_M"};
  // The size key equals the quant label, so the given GiB figure is used and not an estimate from
  // the parameters.
  m.size_gb = {{"Q4_K_M", double(gib)}};
  return m;
}

std::vector<std::string> ids(const std::vector<sx::CatalogRec>& v) {
  std::vector<std::string> out;
  for (auto& r : v) out.push_back(r.model.id);
  return out;
}

TEST(CatalogFit, Order) {
  const auto hw = sx::test::big_gpu_machine();
  // Tiers on a 24 GiB GPU at 8192: small files are "fast", a file larger than
  // the GPU but inside main memory is "ok" or "slow", a huge one "no".
  std::vector<sx::CatalogModel> ms = {
      model("old-small", "2025-01", 7, 4), model("new-small", "2026-01", 7, 4),
      model("huge", "2026-09", 7, 4000),   model("norelease", "", 7, 4),
      model("new-bigger", "2026-01", 9, 4), model("new-tie", "2026-01", 7, 4),
  };
  auto recs = sx::catalog_fit(hw, ms);
  // Newer releases come first, then more parameters, so the 9B model leads the other two of
  // 2026-01. "new-small" and "new-tie" are equal in everything compared and keep their input
  // order. A missing release sorts after any date, and "huge" is last despite the newest one,
  // because it cannot run.
  EXPECT_EQ(ids(recs), (std::vector<std::string>{"new-bigger", "new-small", "new-tie", "old-small", "norelease", "huge"}));
  EXPECT_EQ(recs.back().plan.tier, "no");
  EXPECT_EQ(recs.back().quant, "Q4_K_M");
  EXPECT_EQ(recs[0].bytes, 4ull << 30);
  EXPECT_EQ(recs[0].plan.ctx, 8192u);

}

TEST(CatalogFit, OrderKeys) {
  auto rec = [](const char* id, const char* release, const char* tier, double tps, double params) {
    sx::CatalogRec r;
    r.model.id = id;
    r.model.release = release;
    r.model.params_b = params;
    r.plan = plan(tier, tps);
    return r;
  };
  // An "ok" model at 15 tokens per second or more ranks together with the "fast" ones, which is
  // why 15 and 14.9 end up far apart. Speed does not lift "slow": 50 still stays behind
  // "ok-slowish". At equal release "fast-old" precedes "ok-quick-old" despite 7 against 70 billion
  // parameters, so size is compared later. A NaN size must not upset the sort, and "nan-a" stays
  // before "nan-b" as in the input.
  std::vector<sx::CatalogRec> v = {
      rec("slow-new", "2026-09", "slow", 50, 7),  rec("ok-slowish", "2026-09", "ok", 14.9, 7),
      rec("fast-old", "2026-01", "fast", 90, 7),  rec("ok-quick-new", "2026-05", "ok", 20, 7),
      rec("ok-quick-old", "2026-01", "ok", 15, 70), rec("no", "2026-12", "no", 0, 7),
      rec("nan-a", "2025-01", "fast", 90, NAN),    rec("nan-b", "2025-01", "fast", 90, 7),
      rec("unreleased", "", "fast", 90, 7),
  };
  sx::order_recs(v);
  EXPECT_EQ(ids(v), (std::vector<std::string>{"ok-quick-new", "fast-old", "ok-quick-old", "nan-a", "nan-b",
                                              "unreleased", "ok-slowish", "slow-new", "no"}));
}

TEST(CatalogFit, BuiltInCatalogListsEveryModel) {
  auto recs = sx::catalog_fit(sx::test::small_cpu_machine());
  // The list keeps every model, unlike the recommendations of the overview. The assertion also
  // guards the access to the first two entries below.
  ASSERT_EQ(recs.size(), 16u);
  for (auto& r : recs)
    EXPECT_NE(std::find(r.model.quants.begin(), r.model.quants.end(), r.quant), r.model.quants.end());
  auto json = sx::catalog_recs_json({{recs[0], std::nullopt}, {recs[1], std::string("/m/x.gguf")}});
  ASSERT_EQ(json.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : json[0]["rec"]["model"].items()) keys.push_back(k);
  // Pins names and order of the JSON keys, so a renamed, added or moved field shows up here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "org", "repo", "release", "desc", "tags", "params_b",
                                            "active_b", "layers", "kv_layers", "kv_heads", "head_dim", "experts",
                                            "experts_used", "ctx_max", "vision", "quants", "size_gb"}));
  EXPECT_TRUE(json[0]["installed_path"].is_null());
  EXPECT_EQ(json[1]["installed_path"], "/m/x.gguf");
  std::vector<std::string> top;
  for (auto& [k, v] : json[0]["rec"].items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"model", "quant", "bytes", "plan"}));
  // Sizes must leave as whole unsigned numbers, not as floating point.
  EXPECT_TRUE(json[0]["rec"]["bytes"].is_number_unsigned());
}

}  // namespace
