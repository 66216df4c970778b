// The page's access to the settings record and the storage mode.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_store.hpp"
#include "fit/tps_table.hpp"
#include "imagegen/engine_slot.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {
namespace {

bool gpu_override_changed(const std::optional<GpuOverride>& a, const std::optional<GpuOverride>& b) {
  if (!a && !b) return false;
  if (!a || !b) return true;
  return a->vendor != b->vendor || a->name != b->name ||
         std::bit_cast<std::uint64_t>(a->vram_gb) != std::bit_cast<std::uint64_t>(b->vram_gb);
}

bool ascii_alnum(const std::string& s) {
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

void normalise(std::string& v, std::initializer_list<const char*> accepted, const char* fallback) {
  for (const char* a : accepted)
    if (v == a) return;
  v = fallback;
}

// The page's edits on top of the live record: the keys that native commands
// maintain always come from the live record, so an older page copy can't undo
// an import, a speed record or a node list made since.
void merge_page_record(Settings& n, const Settings& c) {
  if (is_blank(n.models_dir)) n.models_dir = c.models_dir;
  n.autostart = c.autostart;
  n.comfy_dir = c.comfy_dir;
  n.imported = c.imported;
  n.safe_levels = c.safe_levels;
  n.no_fit = c.no_fit;
  n.no_spec = c.no_spec;
  n.accel_nodes = c.accel_nodes;
  n.preferred_line = c.preferred_line;
  n.preferred_ip = c.preferred_ip;
  n.custom_args = c.custom_args;
  n.hf_mirror = c.hf_mirror;
  n.tps_records = c.tps_records;

  std::erase_if(n.gpu_devices, [](const std::string& d) { return !ascii_alnum(d); });
  normalise(n.perf_fa, {"on", "off"}, "on");
  normalise(n.perf_kv, {"f16", "q8_0", "q4_0"}, "q8_0");
  normalise(n.perf_spec, {"off", "auto"}, "auto");
  if (n.perf_spec == "auto" && c.perf_spec == "off") n.no_spec.clear();
}

CmdResult get_settings(CallContext& c, Args&) { return settings_to_json(settings_snapshot(c.app.state)); }

CmdResult save_settings(CallContext& c, Args& a) {
  Settings n = a.custom<Settings>("settings", [](const Json& v) { return deserialize_settings(v); });
  if (!a.ok()) return args_failed(a);
  AppState& st = c.app.state;
  bool gpu_changed = false;
  {
    std::lock_guard lk(st.settings_mu);
    const Settings& cur = st.settings;
    merge_page_record(n, cur);
    gpu_changed = gpu_override_changed(cur.gpu_override, n.gpu_override);
    if (gpu_changed) n.tps_records.clear();
    // The process-wide values follow the record only once it is stored, so
    // a failed save leaves everything as it was.
    if (auto r = persist_settings(n); !r) return std::unexpected(r.error());
    set_works_dir_override(n.images_dir);
    if (gpu_changed) {
      std::lock_guard tl(tps_table().mu);
      tps_table().records.clear();
    }
    st.settings = std::move(n);
  }
  if (gpu_changed) {
    // Detected afresh on the next request, with the new override applied.
    std::lock_guard hl(st.hardware_mu);
    st.hardware_cache.reset();
  }
  return nullptr;
}

CmdResult set_hf_mirror(CallContext& c, Args& a) {
  std::string mode = a.str("mode");
  if (!a.ok()) return args_failed(a);
  std::string v = mode == "off" ? "off" : "all";
  AppState& st = c.app.state;
  std::lock_guard lk(st.settings_mu);
  if (st.settings.hf_mirror == v) return nullptr;
  st.settings.hf_mirror = v;
  if (auto r = persist_settings(st.settings); !r) return std::unexpected(r.error());
  return nullptr;
}

CmdResult is_portable(CallContext&, Args&) { return OJson(portable_base().has_value()); }

}  // namespace

void register_settings_commands(CommandTable& t) {
  t.add("get_settings", RunKind::Immediate, get_settings);
  t.add("save_settings", RunKind::Immediate, save_settings);
  t.add("set_hf_mirror", RunKind::Immediate, set_hf_mirror);
  t.add("is_portable", RunKind::Immediate, is_portable);
}

}  // namespace sx
