/*
 * Works out how a model divides between GPU memory, main memory and disk, how many tokens per
 * second that should give, and which server arguments go with it. estimate_fit runs strictly
 * downwards: the KV cache comes off usable GPU memory first, weights fill what remains, main
 * memory takes the overflow and the disk the rest. Speed, tier, texts and arguments are then
 * derived from those byte counts, with write_plan_texts doing only the wording. speed_calibration
 * stands apart from the estimate: it reads the shared table of measured speeds under that table's
 * mutex.
 */
#include "fit/fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "fit/tps_table.hpp"
#include "util/text.hpp"

namespace sx {
namespace {

constexpr double kGiB = 1073741824.0;
constexpr double kAssumedVramUse = 0.6 * kGiB;
constexpr double kVramHeldBack = 0.4 * kGiB;
// Bytes per cached value under the q8_0 cache types. The arguments ask for those types under the
// same head_dim test that selects this figure, so the two conditions must change together.
constexpr double kKvBytes8Bit = 1.0625;
constexpr double kKvBytes16Bit = 2.0;
constexpr double kDefaultExpertShare = 0.9;
constexpr double kExpertOffloadFrom = 6 * kGiB;
constexpr double kComputeReserve = kGiB;
constexpr int kSystemReserveGiB = 4;
constexpr std::uint32_t kAllLayers = 999;
constexpr double kGpuEfficiency = 0.7;
constexpr double kMemoryEfficiency = 0.55;
constexpr double kSsdGbs = 1.5;
constexpr double kHddGbs = 0.12;
constexpr double kDiskExpertShare = 0.1;
constexpr double kFixedSecs = 0.003;
constexpr double kSpeedCap = 250;

// floor(v) as a 32-bit count, saturating at both ends (NaN gives 0).
std::uint32_t floor_u32(double v) {
  if (!(v > 0)) return 0;
  // Casting a double outside the 32-bit range is undefined behaviour, so this clamp has to come
  // before the cast.
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::floor(v));
}

// Seconds to stream `bytes` at `gbs`. Nothing to read takes no time, even
// where the bandwidth is unknown (0), instead of 0 ÷ 0.
double read_secs(double bytes, double gbs) {
  if (!(bytes > 0)) return 0;
  return bytes / kGiB / gbs;
}

// What the page says about a placement (steps 13-17 of the estimate).
struct PlacementFigures {
  double G, Rm, Dk;
  std::uint32_t ngl, M, Lu;
  bool moe;
};

void write_plan_texts(Plan& p, const GpuInfo* gpu, const PlacementFigures& f, std::uint32_t ctx) {
  const double G = f.G, Rm = f.Rm, Dk = f.Dk;
  const std::uint32_t ngl = f.ngl, M = f.M, Lu = f.Lu;
  std::string gpu_label = !gpu ? "无独立显卡" : gpu->integrated ? "核显 " + gpu->name : gpu->name;
  const std::string ctx_k = std::to_string(ctx / 1024);
  if (G <= 0) {
    p.gpu_note = "没有放进显卡";
  } else if (f.moe && ngl == kAllLayers) {
    p.gpu_note = "全部 " + std::to_string(Lu) + " 层的注意力和共享部分 · " +
                 std::to_string(Lu - M) + " 层专家 · KV 缓存（" + ctx_k + "K 上下文）";
  } else if (ngl == kAllLayers) {
    p.gpu_note = "全部 " + std::to_string(Lu) + " 层 · KV 缓存（" + ctx_k + "K 上下文）";
  } else {
    p.gpu_note = "前 " + std::to_string(ngl) + " 层（共 " + std::to_string(Lu) + " 层）· KV 缓存";
  }
  const std::string reserve = std::to_string(kSystemReserveGiB);
  if (Rm <= 0) {
    p.ram_note = "不需要";
  } else if (f.moe && M != 0) {
    p.ram_note = std::to_string(M) + " 层的 MoE 专家 · 保留 " + reserve + " GB 给系统";
  } else {
    // ngl may hold 999, so it is clamped to Lu to keep the unsigned subtraction from wrapping.
    p.ram_note = "剩下的 " + std::to_string(Lu - std::min(ngl, Lu)) + " 层 · 保留 " + reserve +
                 " GB 给系统";
  }
  p.disk_note = Dk <= 0 ? "不需要" : "内存放不下的部分，内存映射，用到才读（会明显变慢）";

  // 17. Summary. Nothing on a GPU (none there, or no room on it): the model
  // runs from memory on the CPU, and "0.0 GB 放显卡" would say nothing.
  const std::string cpu_only = (!gpu ? "没有显卡，" : "显存不够用，") + std::string("模型在 CPU 上运行，");
  if (p.tier == "fast") {
    p.summary = "整个模型都能放进 " + gpu_label + "，速度最快";
  } else if (p.tier == "ok" && G <= 0) {
    p.summary = cpu_only + size_text(Rm) + " 放内存，不用你调参数";
  } else if (p.tier == "ok") {
    p.summary = "显存放不下，" + size_text(G) + " 放显卡、" + size_text(Rm) + " 放内存，不用你调参数";
  } else if (p.tier == "slow" && Dk > 0) {
    p.summary = (!gpu ? "没有显卡，内存也不够，" : "显存和内存都不够，") + size_text(Dk) +
                " 要从硬盘按需读取，能跑但很慢";
  } else if (p.tier == "slow") {
    // Slow only for speed: everything fits in GPU and main memory, so the
    // disk sentence (which would name 0.0 GB) does not apply.
    p.summary = (G <= 0 ? cpu_only : std::string("显存放不下，")) + size_text(Rm) +
                " 放内存，不用从硬盘读取，但速度偏慢";
  } else {
    p.summary = "这台电脑跑这个模型太慢了，建议换小一号的模型或更低的量化";
  }

}

}  // namespace

Plan estimate_fit(const Hardware& hw, const FitInput& in, std::uint32_t ctx) {
  const double S = static_cast<double>(in.bytes);
  const double P = in.params_b, A = in.active_b;
  const std::uint32_t N = in.layers;
  const double K = in.kv_heads, H = in.head_dim;
  const std::uint32_t E = in.experts, U = in.experts_used;
  // A layer count of 0 is taken as 1, because the placement divides by L.
  const std::uint32_t Lu = std::max<std::uint32_t>(N, 1);
  const double L = Lu;

  // 1-2. KV cache.
  const double kv_layers = (in.kv_layers != 0 && in.kv_layers < N) ? in.kv_layers : N;
  const double b = in.head_dim == 128 ? kKvBytes8Bit : kKvBytes16Bit;
  // The 2 covers keys and values. With ctx 8192, H 128, K 8, 32 layers and b 1.0625 this gives
  // 570425344 bytes, about 0.53 GiB.
  const double KV = double(ctx) * H * K * kv_layers * 2 * b;

  // 3. Usable GPU memory.
  const GpuInfo* gpu = nullptr;
  // An index past the end of the GPU list is treated as having no GPU.
  if (hw.primary_gpu && *hw.primary_gpu < hw.gpus.size()) gpu = &hw.gpus[*hw.primary_gpu];
  double V = 0;
  if (gpu) {
    double used = gpu->vram_used_bytes ? double(*gpu->vram_used_bytes) : kAssumedVramUse;
    // When usage is unknown, 0.6 GiB is assumed and 0.4 GiB more is held back, so an 8 GiB card
    // yields V = 7 GiB. The floor at 0 covers cards that are already full.
    V = std::fmax(double(gpu->vram_bytes) - used - kVramHeldBack, 0);
  }

  // 4. Share of the file that is expert weights.
  double x = 0;
  if (E != 0) {
    x = kDefaultExpertShare;
    if (P > 0 && A > 0 && U != 0) {
      // P - A is the expert weight left idle per token, which is the fraction 1 - U/E of all
      // expert weight, so the division recovers the whole. P 30, A 3, U 8, E 128 gives 27 / 0.9375
      // = 28.8, so x = 0.96. If U equals E the divisor is 0, and the clamp on the next line turns
      // the infinity or NaN into 0.98 or 0.5.
      x = ((P - A) / (1 - double(U) / double(E))) / P;
      x = std::fmin(std::fmax(x, 0.5), 0.98);
    }
  }
  const double D = (1 - x) * S;

  // 5-6. Expert offload mode and the budget for weights.
  const bool offload = E != 0 && gpu && V >= kExpertOffloadFrom && KV + S + kGiB > V;
  double B = V - KV - kComputeReserve;
  if (offload) B -= kComputeReserve;

  // 7. Placement.
  double G = 0, C = S;
  std::uint32_t ngl = 0, M = 0;
  // The cache and reserves have already been deducted, so a budget of 0 or less means no weights
  // go on the GPU.
  if (!gpu || B <= 0) {
    G = 0, C = S, ngl = 0, M = 0;
  } else if (E != 0 && B >= D) {
    // The non-expert part D goes on the GPU whole, then experts follow layer by layer. With S 20
    // GiB, x 0.9, L 40 and B 11.2 GiB: D is 2, e is 0.45, n is 20, so M = 20, G = 11 and C = 9
    // GiB. If D does not fit, the plain layer split below is used instead.
    const double e = x * S / L;
    std::uint32_t n = std::min(floor_u32((B - D) / e), Lu);
    M = Lu - n;
    ngl = kAllLayers;
    G = n * e + D;
    C = M * e;
  } else {
    // Whole layers only: S 10 GiB over 32 layers is 0.3125 GiB each, so B = 6 GiB holds 19 of them
    // and leaves C = 4.0625 GiB.
    const double s = S / L;
    std::uint32_t n = floor_u32(B / s);
    if (n >= Lu) {
      // C is set to exactly 0 rather than computed, since rounding residue would defeat the C <= 0
      // test for the "fast" tier.
      ngl = kAllLayers, G = S, C = 0;
    } else {
      ngl = n, G = n * s, C = S - G;
    }
    M = 0;
  }

  // 8. Main memory, and what is left for the disk.
  double Rb = std::fmax(double(hw.memory.available_bytes) - kSystemReserveGiB * kGiB, 0);
  // An integrated GPU draws on the same main memory, so what it was given cannot be handed out
  // twice.
  if (gpu && gpu->integrated) Rb = std::fmax(Rb - G, 0);
  const double Rm = std::fmin(C, Rb);
  const double Dk = std::fmax(C - Rm, 0);

  // 9. Bytes read per generated token.
  double g, c, d;
  if (E == 0) {
    g = G, c = Rm, d = Dk;
  } else {
    const double X = x * S;
    // Expert bytes touched per token: U of E experts, with a U of 0 counted as 1. They are then
    // shared out in proportion to where the expert weights lie. X 18 GiB with U 8 and E 128 gives
    // 1.125 GiB; if half the experts are on the GPU, g is D plus 0.5625 GiB.
    const double a = X * std::max<std::uint32_t>(U, 1) / E;
    double fg = 0, fr = 0, fd = 0;
    if (X > 0) fg = std::fmax(G - D, 0) / X, fr = Rm / X, fd = Dk / X;
    // The non-expert part is charged to the GPU only if G can hold all of it, otherwise entirely
    // to main memory.
    const double Dg = D <= G ? D : 0, Dc = D <= G ? 0 : D;
    g = Dg + a * fg;
    c = a * fr + Dc;
    d = kDiskExpertShare * a * fd;
  }

  // 10-11. Speed.
  const double gpu_bw = kGpuEfficiency * (gpu ? gpu->bandwidth_gbs : 1.0);
  const double mem_bw = kMemoryEfficiency * hw.memory.bandwidth_gbs;
  const bool ssd = std::any_of(hw.disks.begin(), hw.disks.end(), [](auto& k) { return k.is_ssd; });
  const double disk_bw = ssd ? kSsdGbs : kHddGbs;
  // An unknown bandwidth of 0 with bytes to read makes the time infinite, so tps becomes 0 and the
  // tier "no".
  double t = read_secs(c, mem_bw);
  t += read_secs(g, gpu_bw);
  t += read_secs(d, disk_bw);
  t += kFixedSecs;
  const double tps = std::fmin(1 / t, kSpeedCap);

  // Speed is tested first, so even a model wholly on the GPU is "no" below 1 token per second.
  // "ok" is reached only with nothing on disk.
  Plan p;
  // 12. Tier.
  if (tps < 1) p.tier = "no", p.tier_label = "跑不动";
  else if (C <= 0) p.tier = "fast", p.tier_label = "流畅";
  else if (tps < 5 || Dk > 0) p.tier = "slow", p.tier_label = "勉强";
  else p.tier = "ok", p.tier_label = "能跑";

  write_plan_texts(p, gpu, PlacementFigures{G, Rm, Dk, ngl, M, Lu, E != 0}, ctx);

  // 18. Server arguments.
  auto& a = p.args;
  a = {"-ngl", std::to_string(ngl)};
  if (M != 0) a.insert(a.end(), {"--n-cpu-moe", std::to_string(M)});
  a.insert(a.end(), {"-c", std::to_string(ctx), "-np", "1", "-fa", "on", "--jinja"});
  if (in.head_dim == 128)
    a.insert(a.end(), {"--cache-type-k", "q8_0", "--cache-type-v", "q8_0"});
  if (M != 0 && offload) a.insert(a.end(), {"-b", "2048", "-ub", "2048"});
  // With a disk share, memory mapping must stay on, since that share is read on demand through it.
  if (Dk <= 0) a.push_back("--no-mmap");

  // 19.
  p.ctx = ctx;
  p.gpu_bytes = G;
  p.ram_bytes = Rm;
  p.disk_bytes = Dk;
  p.kv_bytes = KV;
  p.vram_budget = V;
  p.ngl = ngl;
  p.n_cpu_moe = M;
  p.is_moe = E != 0;
  p.est_tps = tps;
  return p;
}

std::optional<double> speed_calibration(std::optional<std::string_view> model_path) {
  TpsTable& table = tps_table();
  // Held to the end of the function, because both the lookup and the loop below use entries inside
  // the map.
  std::lock_guard lk(table.mu);
  // Requiring both numbers to be positive also rules out division by zero and NaN ratios.
  auto usable = [](const TpsRecord& r) { return r.first > 0 && r.second > 0; };
  if (model_path) {
    auto it = table.records.find(std::string(*model_path));
    if (it != table.records.end() && usable(it->second))
      return std::fmin(std::fmax(it->second.first / it->second.second, 0.1), 20.0);
  }
  std::vector<double> ratios;
  for (const auto& [path, r] : table.records)
    if (usable(r)) ratios.push_back(r.first / r.second);
  if (ratios.empty()) return std::nullopt;
  std::sort(ratios.begin(), ratios.end());
  // For an even count this takes the upper middle: 0.8, 1.2, 1.6, 3 gives 1.6. The clamp is
  // tighter than for the model's own record, as other models' ratios say less about this one.
  return std::fmin(std::fmax(ratios[ratios.size() / 2], 0.5), 10.0);
}

// ordered_json keeps insertion order, so reordering these assignments reorders the output.
nlohmann::ordered_json plan_json(const Plan& p) {
  auto num = [](double v) -> nlohmann::ordered_json {
    if (!std::isfinite(v)) return nullptr;
    return v;
  };
  nlohmann::ordered_json j;
  j["tier"] = p.tier;
  j["tier_label"] = p.tier_label;
  j["ctx"] = p.ctx;
  j["gpu_bytes"] = num(p.gpu_bytes);
  j["ram_bytes"] = num(p.ram_bytes);
  j["disk_bytes"] = num(p.disk_bytes);
  j["kv_bytes"] = num(p.kv_bytes);
  j["vram_budget"] = num(p.vram_budget);
  j["ngl"] = p.ngl;
  j["n_cpu_moe"] = p.n_cpu_moe;
  j["is_moe"] = p.is_moe;
  j["est_tps"] = num(p.est_tps);
  j["summary"] = p.summary;
  j["gpu_note"] = p.gpu_note;
  j["ram_note"] = p.ram_note;
  j["disk_note"] = p.disk_note;
  j["args"] = p.args;
  return j;
}

}  // namespace sx
