/*
 * Chooses a quantisation for each catalog model on the given hardware and ranks the results. For
 * each model, every label gets a size, the fit estimate turns that into a plan, one label is
 * picked from the plans, and the finished records are sorted. Labels and plans are matched by
 * index, so the two lists must stay in the same order. Nothing is kept between calls.
 */
#include "catalog/recommend.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "catalog/local.hpp"


namespace sx {
namespace {

constexpr std::uint32_t kRecommendCtx = 8192;
constexpr double kGiB = 1073741824.0;
constexpr double kDefaultBits = 4.85;

struct BitsRow {
  std::string_view label;
  double bits;
};

// Searched in this order by substring. Where one label holds another
// ("Q6_K_XL" holds "Q6_K"), the longer one must come first or it never wins.
constexpr BitsRow kBits[] = {
    {"IQ1_S", 1.6},   {"IQ1_M", 1.8},   {"IQ2_XXS", 2.1}, {"IQ2_XS", 2.4},  {"IQ2_S", 2.5},
    {"IQ2_M", 2.7},   {"Q2_K_XL", 3.0}, {"Q2_K", 3.0},    {"IQ3_XXS", 3.1}, {"IQ3_XS", 3.3},
    {"IQ3_S", 3.5},   {"IQ3_M", 3.7},   {"Q3_K_S", 3.5},  {"Q3_K_M", 3.9},  {"Q3_K_L", 4.3},
    {"Q3_K_XL", 4.0}, {"IQ4_XS", 4.3},  {"IQ4_NL", 4.5},  {"MXFP4", 4.25},  {"Q4_0", 4.5},
    {"Q4_K_S", 4.6},  {"Q4_K_M", 4.85}, {"Q4_K_XL", 4.9}, {"Q4_1", 5.0},    {"Q5_K_S", 5.5},
    {"Q5_K_M", 5.7},  {"Q5_K_XL", 5.8}, {"Q6_K_XL", 6.9}, {"Q6_K", 6.6},    {"Q8_0", 8.5},
    {"Q8_K_XL", 9.0}, {"BF16", 16.0},   {"F16", 16.0},    {"F32", 32.0},
};

// "ok" at a good speed counts as much as "fast" for the order.
int order_rank(const Plan& p) {
  if (p.tier == "fast") return 3;
  // 15.0 itself counts as quick; 14.9 ranks below the fast plans.
  if (p.tier == "ok") return p.est_tps >= 15.0 ? 3 : 2;
  if (p.tier == "slow") return 1;
  return 0;
}

std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

FitInput fit_input(const CatalogModel& m, std::uint64_t bytes) {
  FitInput in;
  in.bytes = bytes;
  in.params_b = m.params_b;
  in.active_b = m.active_b;
  in.layers = m.layers;
  in.kv_layers = m.kv_layers;
  in.kv_heads = m.kv_heads;
  in.head_dim = m.head_dim;
  in.experts = m.experts;
  in.experts_used = m.experts_used;
  return in;
}

}  // namespace

// "ud-q4_k_m" is raised to upper case and found by its "Q4_K_M" part, giving 4.85; a label with no
// row gets the same 4.85 by default.
double bits_per_weight(std::string_view label) {
  std::string up(label);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const auto& row : kBits)
    if (up.find(row.label) != std::string::npos) return row.bits;
  return kDefaultBits;
}

// A listed 4.7 becomes 4.7 * 1073741824, cut to 5046586572 bytes. Without an entry, 8 billion
// parameters at Q4_K_M give 8e9 * 4.85 / 8 = 4.85e9 bytes.
std::uint64_t quant_size_bytes(const CatalogModel& m, const std::string& quant) {
  if (auto it = m.size_gb.find(quant); it != m.size_gb.end()) return to_u64(it->second * kGiB);
  return to_u64(m.params_b * 1000000000.0 * bits_per_weight(quant) * 0.125);
}

// Later labels win: plans fast, fast, ok give index 1. When nothing is fast, Q4_K_M is preferred
// if it is "ok", then the last "ok" label. Index 0 is also the answer for empty lists, so the
// caller must rule those out before using it.
std::size_t pick_quant(const std::vector<std::string>& labels, const std::vector<Plan>& plans) {
  const std::size_t n = std::min(labels.size(), plans.size());
  for (std::size_t i = n; i-- > 0;)
    if (plans[i].tier == "fast") return i;
  for (std::size_t i = 0; i < n; ++i)
    if (labels[i] == "Q4_K_M" && plans[i].tier == "ok") return i;
  for (std::size_t i = n; i-- > 0;)
    if (plans[i].tier == "ok") return i;
  return 0;
}

void order_recs(std::vector<CatalogRec>& recs) {
  std::stable_sort(recs.begin(), recs.end(), [](const CatalogRec& a, const CatalogRec& b) {
    if (int x = order_rank(a.plan), y = order_rank(b.plan); x != y) return x > y;
    if (a.model.release != b.model.release) return a.model.release > b.model.release;
    // Tells fast from quick "ok" plans, which the first test treats as equal.
    if (int x = tier_rank(a.plan.tier), y = tier_rank(b.plan.tier); x != y) return x > y;
    return a.model.params_b > b.model.params_b;
  });
}

std::vector<CatalogRec> catalog_fit(const Hardware& hw, const std::vector<CatalogModel>& models) {
  std::vector<CatalogRec> out;
  out.reserve(models.size());
  for (const auto& m : models) {
    // With no labels the pick below would be 0 and index an empty list.
    if (m.quants.empty()) throw std::logic_error("模型至少要有一个量化");
    std::vector<Plan> plans;
    plans.reserve(m.quants.size());
    for (const auto& q : m.quants) plans.push_back(estimate_fit(hw, fit_input(m, quant_size_bytes(m, q)), kRecommendCtx));
    const std::size_t pick = pick_quant(m.quants, plans);
    // The chosen plan is moved out, so nothing may read it from the list after this.
    out.push_back({m, m.quants[pick], quant_size_bytes(m, m.quants[pick]), std::move(plans[pick])});
  }
  order_recs(out);
  return out;
}

std::vector<CatalogRec> catalog_fit(const Hardware& hw) { return catalog_fit(hw, catalog_models()); }

nlohmann::ordered_json catalog_recs_json(const std::vector<std::pair<CatalogRec, std::optional<std::string>>>& recs) {
  using OJ = nlohmann::ordered_json;
  OJ arr = OJ::array();
  for (const auto& [r, installed] : recs) {
    OJ rec;
    rec["model"] = catalog_model_json(r.model);
    rec["quant"] = r.quant;
    rec["bytes"] = r.bytes;
    rec["plan"] = plan_json(r.plan);
    OJ e;
    e["rec"] = std::move(rec);
    // The key stays in place with null when no installed path was found.
    e["installed_path"] = installed ? OJ(*installed) : OJ(nullptr);
    arr.push_back(std::move(e));
  }
  return arr;
}

}  // namespace sx
