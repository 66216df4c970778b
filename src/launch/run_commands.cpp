// The page's commands for running a chat model: start, stop, status, log,
// load progress, the launch-plan preview and the vision restore.
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_store.hpp"
#include "catalog/library_edit.hpp"
#include "catalog/mmproj_fetch.hpp"
#include "engine/gpu_selection.hpp"
#include "hardware/hardware_info.hpp"
#include "launch/plan_preview.hpp"
#include "launch/start.hpp"
#include "server/load_progress.hpp"
#include "server/server_proc.hpp"

namespace sx {
namespace {

// The longest that plan_model_cmd waits for its background job.
constexpr std::chrono::minutes kPreviewLimit{5};

// Passes an absent value through and rejects one outside 0..max, so the callers' later narrowing
// casts lose nothing. With max 255 and kind "u8", 256 gives "invalid value: integer `256`,
// expected u8".
std::expected<std::optional<std::int64_t>, std::string> ranged(const std::optional<std::int64_t>& v,
                                                               std::int64_t max, const char* kind) {
  if (v && (*v < 0 || *v > max))
    return std::unexpected("invalid value: integer `" + std::to_string(*v) + "`, expected " + kind);
  return v;
}

// Reads all arguments before testing a.ok(), then checks ranges, and only then hands over to
// run_start_model, which blocks until the engine is ready or the start has failed.
CmdResult start_model_cmd(CallContext& c, Args& a) {
  StartRequest r;
  r.path = a.str("path");
  auto ctx = a.opt_i64("ctx");
  auto safe = a.opt_i64("safe");
  if (!a.ok()) return args_failed(a);
  auto c32 = ranged(ctx, 0xFFFFFFFFll, "u32");
  if (!c32) return std::unexpected(c32.error());
  auto s8 = ranged(safe, 255, "u8");
  if (!s8) return std::unexpected(s8.error());
  if (ctx) r.ctx = static_cast<std::uint32_t>(*ctx);
  // The level stays a wide integer here; raise_safe_level compares it with the stored one and caps
  // it at 5.
  r.safe = safe;
  auto res = run_start_model(c.app, r, c.stop);
  if (!res) return std::unexpected(res.error());
  return start_result_json(*res);
}

// Counts the stop before killing the child, so that a start under way sees a user's stop and not a
// crash that calls for a fallback.
CmdResult stop_model_cmd(CallContext& c, Args&) {
  auto& slot = *c.app.state.server_slot;
  {
    std::lock_guard lk(slot.mu);
    // run_start_model remembers this counter and treats any change as a cancellation, which also
    // catches a stop that arrives while no child is in the slot.
    ++slot.stops;
  }
  kill_server_child(slot);
  emit_server_status(c.app.events, server_status_snapshot(slot));
  return OJson(nullptr);
}

CmdResult server_status_cmd(CallContext& c, Args&) {
  return server_status_json(server_status_snapshot(*c.app.state.server_slot));
}

CmdResult server_logs_cmd(CallContext& c, Args&) { return OJson(c.app.state.server_log->copy()); }

CmdResult load_progress_cmd(CallContext& c, Args&) {
  return load_progress_json(load_progress(*c.app.state.server_slot, *c.app.state.server_log));
}

// Level 3 is the highest at which first_attempt still passes the projector, so 4 and 5 come down
// to 3 while lower levels stay. The settings lock is held through saving, so no other holder of it
// can change them in between.
CmdResult restore_vision_cmd(CallContext& c, Args& a) {
  std::string path = a.str("path");
  if (!a.ok()) return args_failed(a);
  AppState& st = c.app.state;
  std::lock_guard lk(st.settings_mu);
  auto it = st.settings.safe_levels.find(path);
  if (it != st.settings.safe_levels.end() && it->second > 3) it->second = 3;
  if (auto r = persist_settings(st.settings); !r) return std::unexpected(r.error());
  return OJson(nullptr);
}

// Collects hardware, settings and the running port here, then builds the preview in a background
// job, since that reads the model file and may run the engine.
CmdResult plan_model_cmd(CallContext& c, Args& a) {
  std::string path = a.str("path");
  auto ctx = a.opt_i64("ctx");
  if (!a.ok()) return args_failed(a);
  auto c32 = ranged(ctx, 0xFFFFFFFFll, "u32");
  if (!c32) return std::unexpected(c32.error());
  auto hw = hardware_info(c.app, false, c.stop);
  if (!hw) return std::unexpected(hw.error());
  Settings s = settings_snapshot(c.app.state);
  // The plan has to be made for the chosen cards, as run_start_model does, or preview and start
  // would disagree.
  apply_gpu_selection(*hw, s.gpu_devices);
  std::optional<std::uint32_t> want;
  if (ctx) want = static_cast<std::uint32_t>(*ctx);
  std::optional<std::uint16_t> running;
  {
    // The port is copied under the lock, which is released before the long wait below.
    ServerSlot& slot = *c.app.state.server_slot;
    std::lock_guard lk(slot.mu);
    if (slot.proc && slot.proc->child && slot.proc->port != 0) running = slot.proc->port;
  }
  // The job owns copies of its inputs, because the wait can end on a stop or the time limit before
  // the job does.
  auto job = c.app.rt.blocking([s = std::move(s), h = std::move(*hw), path, want, running] {
    return build_plan_preview(s, h, path, want, running);
  });
  auto r = job.wait(c.stop, kPreviewLimit);
  // The outer result tells whether the job delivered at all; the inner one carries the preview's
  // own error.
  if (!r) return std::unexpected(job.failed() ? job.error_text() : std::string("已取消"));
  if (!*r) return std::unexpected(r->error());
  return plan_preview_json(**r);
}

// The projector picked by hand when it cannot be downloaded: checked against
// the model and placed beside it; the answer is the projector now paired.
CmdResult pick_mmproj_file_cmd(CallContext& c, Args& a) {
  std::string path = a.str("path");
  if (!a.ok()) return args_failed(a);
  auto picked = pick_mmproj_path(c.app, c.stop);
  if (!picked) return std::unexpected(picked.error());
  // Choosing no file is answered with null and is not an error.
  if (!*picked) return OJson(nullptr);
  auto job = c.app.rt.blocking([path, chosen = **picked] { return attach_mmproj_file(path, chosen); });
  // Copying a projector of a few hundred megabytes takes seconds, not this long.
  auto placed = job.wait(c.stop, std::chrono::minutes(30));
  if (!placed) return std::unexpected(job_failure(job, c.stop, "复制看图组件失败：超时"));
  if (!*placed) return std::unexpected(placed->error());
  return OJson(**placed);
}

// The key the running server demands when it listens on the network, for
// the page to show and send; null for a server on loopback.
CmdResult server_api_key_cmd(CallContext& c, Args&) {
  auto& slot = *c.app.state.server_slot;
  std::lock_guard lk(slot.mu);
  if (!slot.proc || slot.proc->api_key.empty()) return OJson(nullptr);
  return OJson(slot.proc->api_key);
}

}  // namespace

// Handlers that wait on jobs or on an engine are registered as Task; those that only read or
// change state are Immediate.
void register_run_commands(CommandTable& t) {
  t.add("start_model", RunKind::Task, start_model_cmd);
  t.add("stop_model", RunKind::Task, stop_model_cmd);
  t.add("server_status", RunKind::Immediate, server_status_cmd);
  t.add("server_logs", RunKind::Immediate, server_logs_cmd);
  t.add("load_progress", RunKind::Immediate, load_progress_cmd);
  t.add("restore_vision", RunKind::Immediate, restore_vision_cmd);
  t.add("plan_model", RunKind::Task, plan_model_cmd);
  t.add("server_api_key", RunKind::Immediate, server_api_key_cmd);
  t.add("pick_mmproj_file", RunKind::Task, pick_mmproj_file_cmd);
}

}  // namespace sx
