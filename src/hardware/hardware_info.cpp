#include "hardware/hardware_info.hpp"

#include <algorithm>
#include <mutex>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "hardware/gpu_rules.hpp"
#include "server/server_proc.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

constexpr double kGiB = 1073741824.0;

std::mutex g_baseline_mu;
std::optional<std::uint64_t> g_baseline;

}  // namespace

std::optional<std::uint64_t> vram_baseline() {
  std::lock_guard lk(g_baseline_mu);
  return g_baseline;
}

void set_vram_baseline(std::uint64_t bytes) {
  std::lock_guard lk(g_baseline_mu);
  g_baseline = bytes;
}

void apply_vram_baseline(ServerSlot& slot, Hardware& hw) {
  // The slot's lock is released before the baseline's is taken.
  if (!slot.holds_child()) return;
  std::lock_guard lk(g_baseline_mu);
  if (!g_baseline || !hw.primary_gpu || *hw.primary_gpu >= hw.gpus.size()) return;
  GpuInfo& g = hw.gpus[*hw.primary_gpu];
  if (g.vendor != "nvidia") return;
  g.vram_used_bytes = std::min(*g_baseline, g.vram_bytes);
}

void apply_gpu_override(Hardware& hw, const std::optional<GpuOverride>& ov) {
  if (!ov || !(ov->vram_gb > 0)) return;
  const std::string& v = ov->vendor;
  std::string vendor = (v == "amd" || v == "intel" || v == "apple" || v == "nvidia") ? v : "amd";
  std::string name = trim_unicode(ov->name);
  if (name.empty()) name = "手动指定的显卡";
  std::uint64_t bytes = saturating_u64(ov->vram_gb * kGiB);

  auto it = std::find_if(hw.gpus.begin(), hw.gpus.end(),
                         [&](const GpuInfo& g) { return gpu_name_matches(g.name, name); });
  size_t i = static_cast<size_t>(it - hw.gpus.begin());
  if (it == hw.gpus.end()) {
    GpuInfo g;
    g.name = name;
    g.vendor = vendor;
    g.vram_bytes = bytes;
    g.integrated = false;
    g.bandwidth_gbs = gpu_bandwidth_gbs(vendor, name);
    hw.gpus.push_back(std::move(g));
  }
  GpuInfo& g = hw.gpus[i];
  g.vram_bytes = bytes;
  // A declared size on an integrated GPU that is not worth using means the
  // user has a real card there.
  if (g.integrated) g.integrated = is_usable_igpu(g.vendor, g.name);
  g.vendor = vendor;
  hw.primary_gpu = i;
  hw.backend = vendor == "apple" ? "metal" : vendor == "nvidia" ? "cuda" : "vulkan";
}

std::expected<Hardware, std::string> hardware_info(AppState& st, Runtime& rt, bool refresh,
                                                   std::stop_token stop,
                                                   const HardwareOptions& opt) {
  if (!refresh) {
    std::optional<Hardware> cached;
    {
      std::lock_guard lk(st.hardware_mu);
      cached = st.hardware_cache;
    }
    if (cached) {
      apply_vram_baseline(*st.server_slot, *cached);
      return std::move(*cached);
    }
  }

  // The runtime's stop reaches the outside programs, so a shutdown does not
  // wait for a hanging nvidia-smi.
  std::stop_token rt_stop = rt.stop_token();
  auto job = rt.blocking([env = opt.env, rt_stop] { return detect_hardware(env, rt_stop); });
  std::optional<Hardware> hw = job.wait(stop, opt.detect_limit);
  if (!hw) {
    if (job.failed()) return std::unexpected(job.error_text());
    if (stop.stop_requested()) return std::unexpected("已取消");
    return std::unexpected("硬件检测超时");
  }
  // A detection cut short by the shutdown is incomplete: never cache it.
  if (rt_stop.stop_requested()) return std::unexpected("已取消");

  apply_gpu_override(*hw, settings_snapshot(st).gpu_override);
  apply_vram_baseline(*st.server_slot, *hw);
  {
    std::lock_guard lk(st.hardware_mu);
    st.hardware_cache = *hw;
  }
  apply_vram_baseline(*st.server_slot, *hw);
  return std::move(*hw);
}

std::expected<Hardware, std::string> hardware_info(App& app, bool refresh, std::stop_token stop,
                                                   const HardwareOptions& opt) {
  return hardware_info(app.state, app.rt, refresh, std::move(stop), opt);
}

std::optional<std::size_t> primary_nvidia_row(const Hardware& hw,
                                              const std::vector<NvidiaRow>& rows) {
  if (!hw.primary_gpu || *hw.primary_gpu >= hw.gpus.size()) return std::nullopt;
  const size_t i = *hw.primary_gpu;
  const GpuInfo& g = hw.gpus[i];
  if (g.vendor != "nvidia") return std::nullopt;

  // Two cards of one model are told apart by their order, which nvidia-smi keeps.
  size_t before = 0;
  for (size_t j = 0; j < i; ++j)
    if (hw.gpus[j].name == g.name) ++before;
  for (size_t r = 0, seen = 0; r < rows.size(); ++r)
    if (rows[r].name == g.name && seen++ == before) return r;

  // A GPU declared by hand under a shorter name.
  std::optional<size_t> match;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (!gpu_name_matches(rows[r].name, g.name)) continue;
    if (match) return std::nullopt;  // ambiguous
    match = r;
  }
  if (match) return match;
  // With one NVIDIA card in the machine, that card is the one.
  if (rows.size() == 1) return 0;
  return std::nullopt;
}

LiveReading live_reading(const Hardware& hw, const HwEnv& env, std::stop_token stop) {
  LiveReading out;
  SysMemory mem = read_memory(env);
  out.ram_total = mem.total_bytes;
  out.ram_available = mem.available_bytes;
  std::vector<NvidiaRow> rows = query_nvidia_smi(env, stop);
  if (auto r = primary_nvidia_row(hw, rows)) out.vram_used = rows[*r].used_bytes;
  return out;
}

}  // namespace sx
