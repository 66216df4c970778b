/*
 * Puts together the JSON answer about this machine: its hardware, a headline and a detail
 * sentence, up to three recommended models, the engine and the disk of the models folder. Hardware
 * detection comes first, because the verdict and the recommendations are both computed from it.
 * The verdict asks the fit estimate about imaginary models on a ladder of sizes, while the
 * recommendations come ranked from the catalog. Settings are read once as a snapshot, so the whole
 * answer uses one models folder.
 */
#include "catalog/overview.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "catalog/local.hpp"
#include "catalog/recommend.hpp"
#include "engine/engine_info.hpp"
#include "hardware/hardware_info.hpp"
#include "hardware/sysinfo.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

constexpr double kLadder[] = {70, 32, 27, 14, 8, 4, 1.5};  // largest first
constexpr std::uint32_t kProbeCtx = 8192;
constexpr double kReservedRam = 4294967296.0;  // left to the system and the page
constexpr std::size_t kMaxRecs = 3;

// The negated test also catches NaN. Converting a double outside the range of the integer type is
// undefined, so large values are clamped before the cast.
std::uint64_t to_u64_saturated(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Reading the mounts waits on each file system; a hung network mount must
// not hold the overview.
constexpr std::chrono::seconds kDiskLimit{10};

// The file system the models folder is on, found as the download's space
// check finds it. The hardware list leaves out removable and in-memory file
// systems, so a mount prefix there can name another disk.
nlohmann::ordered_json models_disk_json(App& app, const std::string& models_dir, std::stop_token stop) {
  if (models_dir.empty()) return nullptr;
  // The folder text is copied in, since the job may still be running after the wait below has
  // given up.
  auto job = app.rt.blocking([dir = models_dir]() -> std::optional<SysDisk> {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path folder = fs::absolute(fs::path(dir), ec);
    if (ec) return std::nullopt;
    folder = folder.lexically_normal();
    // Resolves links so that the disk is the one the folder really lies on; the folder itself need
    // not exist yet.
    if (fs::path real = fs::weakly_canonical(folder, ec); !ec) folder = real;
    return disk_of(read_disks(HwEnv{}), folder);
  });
  auto d = job.wait(stop, kDiskLimit);
  if (!d || !*d) return nullptr;
  nlohmann::ordered_json j;
  // A mount point may hold bytes that are not UTF-8, which the JSON library by default refuses to
  // write out.
  j["mount"] = utf8_lossy((*d)->mount);
  j["total_bytes"] = (*d)->total_bytes;
  j["available_bytes"] = (*d)->available_bytes;
  j["is_ssd"] = (*d)->kind != DiskKind::Rotational;
  return j;
}

std::string fill(const char* tmpl, const std::string& v) {
  std::string s = tmpl;
  if (auto at = s.find("{}"); at != std::string::npos) s.replace(at, 2, v);
  return s;
}

}  // namespace

// For 8 billion parameters, 8e9 * 4.85 / 8 gives 4.85e9 bytes, with 40 layers. Sizes 27 and 32 get
// 64 layers, and 70 gets 80.
FitInput probe_shape(double size_b) {
  FitInput in;
  in.bytes = to_u64_saturated(size_b * 1e9 * bits_per_weight("Q4_K_M") / 8);
  in.params_b = size_b;
  in.active_b = 0.0;
  in.layers = size_b > 40 ? 80 : size_b > 20 ? 64 : 40;
  in.kv_layers = 0;
  in.kv_heads = 8;
  in.head_dim = 128;
  in.experts = 0;
  in.experts_used = 0;
  return in;
}

std::string size_label(double size_b) {
  char buf[64];
  if (std::floor(size_b) == size_b && std::fabs(size_b) < 1e15)
    std::snprintf(buf, sizeof buf, "%.0fB", size_b);
  else
    std::snprintf(buf, sizeof buf, "%.1fB", size_b);
  return buf;
}

std::string headline_from_tiers(bool gpu, const std::function<std::string(double)>& tier_of) {
  for (double s : kLadder) {
    if (tier_of(s) != "fast") continue;
    return fill(gpu ? "流畅运行 {} 以内的模型" : "用 CPU 能跑 {} 以内的小模型", size_label(s));
  }
  if (gpu) return "显存较小，推荐 4B 以内的模型";
  // Going up: the size before the first one that cannot run at all.
  std::optional<double> before;
  // If 1.5 and 4 can run and 8 is "no", the headline names 4B.
  for (auto it = std::rbegin(kLadder); it != std::rend(kLadder); ++it) {
    if (tier_of(*it) == "no") {
      if (!before) return "这台电脑配置偏低，建议从最小的模型试起";
      return fill("没有独立显卡，用 CPU 能跑 {} 左右的模型", size_label(*before));
    }
    before = *it;
  }
  // No size was "no" and none was fast, so the largest is named.
  return fill("没有独立显卡，用 CPU 能跑 {} 左右的模型", size_label(kLadder[0]));
}

std::string detail_sentence(const Hardware& hw) {
  const bool gpu = hw.primary_gpu.has_value();
  if (!gpu)
    return "没检测到能用的独立显卡，模型会在 CPU 和内存上跑。推荐选 MoE 模型（如 30B-A3B），CPU 上也有不错的速度。";
  double gpu_part = 0;
  if (*hw.primary_gpu < hw.gpus.size())
    gpu_part = static_cast<double>(hw.gpus[*hw.primary_gpu].vram_bytes) * 0.9;
  const double ram_part = std::fmax(static_cast<double>(hw.memory.available_bytes) - kReservedRam, 0.0);
  // Memory over bytes per weight, in billions of parameters: 21.6e9 from video and 20e9 from main
  // memory over 0.60625 give 68.6, shown as 60B after rounding down to tens.
  const double g = (gpu_part + ram_part) / (bits_per_weight("Q4_K_M") / 8) / 1e9;
  if (g > 30)
    return fill(
        "显存不够时，模型会自动分到内存和硬盘继续跑 —— 专家放内存的 MoE 模型最大能跑约 {}（4bit 量化），只是更慢。",
        size_label(std::floor(g / 10) * 10));
  return "显存不够时，模型会自动分到内存和硬盘继续跑，只是更慢。";
}

Conclusion overview_conclusion(const Hardware& hw) {
  auto tier_of = [&](double s) { return estimate_fit(hw, probe_shape(s), kProbeCtx).tier; };
  return {headline_from_tiers(hw.primary_gpu.has_value(), tier_of), detail_sentence(hw)};
}

std::expected<nlohmann::ordered_json, std::string> get_overview(App& app, bool refresh,
                                                                std::stop_token stop) {
  auto hw = hardware_info(app, refresh, stop);
  if (!hw) return std::unexpected(hw.error());
  const Settings s = settings_snapshot(app.state);
  const Conclusion c = overview_conclusion(*hw);

  std::vector<std::pair<CatalogRec, std::optional<std::string>>> recs;
  std::vector<CatalogRec> all;
  try {
    all = catalog_fit(*hw);
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
  for (auto& r : all) {
    // The list is already ranked, so the first three that can run are the best three. Speed
    // calibration comes after the ranking and does not change the order.
    if (recs.size() == kMaxRecs) break;
    if (r.plan.tier == "no") continue;
    r.plan.est_tps = calibrated_tps(r.plan.est_tps, std::nullopt);
    // The lookup reads the record, so it must come before the move below.
    auto installed = find_installed_path(s.models_dir, r.model.repo);
    recs.emplace_back(std::move(r), std::move(installed));
  }

  nlohmann::ordered_json out;
  try {
    nlohmann::ordered_json conclusion;
    conclusion["headline"] = c.headline;
    conclusion["detail"] = c.detail;
    out["hardware"] = hardware_json(*hw);
    out["conclusion"] = std::move(conclusion);
    out["recs"] = catalog_recs_json(recs);
    out["engine"] = engine_info_json(read_engine_info());
    out["models_dir"] = s.models_dir;
    out["models_disk"] = models_disk_json(app, s.models_dir, stop);
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
  return out;
}

}  // namespace sx
