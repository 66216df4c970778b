/*
 * Works out the plan and command line that a start would use, then turns them into JSON for the
 * page. The model file is evaluated first, the fit is estimated for the wanted context, and a
 * first attempt is built from settings and engine facts. Speculative flags are probed before the
 * arguments are assembled, because the assembly reads them. Without an installed engine the probes
 * and help text are skipped, yet a preview still results.
 */
#include "launch/plan_preview.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "launch/start.hpp"
#include "server/launch_args.hpp"
#include "server/spawn.hpp"
#include "engine/engine_info.hpp"
#include "util/paths.hpp"

namespace sx {

std::expected<PlanPreview, std::string> build_plan_preview(const Settings& s, const Hardware& hw,
                                                           const std::string& path,
                                                           std::optional<std::uint32_t> ctx,
                                                           std::optional<std::uint16_t> running_port) {
  bool imported = std::find(s.imported.begin(), s.imported.end(), path) != s.imported.end();
  auto m = evaluate_model_file(hw, path, imported);
  if (!m) return std::unexpected(m.error());
  PlanPreview out;
  out.model = std::move(*m);
  out.model.plan.est_tps = calibrated_tps(out.model.plan.est_tps, path);
  // This plan follows the requested context, while the one inside the model keeps its own; both
  // speeds are therefore calibrated separately.
  out.plan = estimate_fit(hw, model_geometry(path, out.model.info), ctx.value_or(out.model.best_ctx));
  out.plan.est_tps = calibrated_tps(out.plan.est_tps, path);
  auto it = s.custom_args.find(path);
  out.custom_args = it == s.custom_args.end() ? std::string() : it->second;

  // The same decisions, in the same functions, as the start makes: the
  // stored compatibility level, the engine's fitting, speculative decoding,
  // the chosen devices and the engine's own help filtering what it lacks.
  auto lv = s.safe_levels.find(path);
  // A stored level above 5 is treated as 5, as in a real start; a model with no entry gets 0.
  const std::uint8_t level = lv == s.safe_levels.end() ? 0 : std::min<std::uint8_t>(lv->second, 5);
  const EngineInfo engine = read_engine_info().value_or(EngineInfo{});
  const bool has_engine = !engine.server_path.empty();
  StartAttempt a = first_attempt(s, hw, out.model, out.plan, path, level, engine, [&](const std::string& p) {
    return has_engine && fit_support_probe(p);
  });
  if (has_engine) {
    // This must precede attempt_plan_args, which appends spec_args and raises the fit target when
    // the kind is "mtp".
    SpecFlags sf = spec_flags_probe(engine.server_path, a.spec_wanted, a.mtp_heads, a.mtp_backend);
    a.spec_args = sf.args;
    a.speculative = sf.kind;
  }
  SpawnRequest sr;
  sr.engine_path = engine.server_path;
  sr.model_path = path;
  sr.mmproj = a.mmproj;
  sr.plan_args = attempt_plan_args(a, out.model, ctx.has_value(), known_gpu_devices(s.gpu_devices, nullptr));
  sr.custom_args = a.custom_argv;
  sr.lan_access = s.lan_access;
  // The running engine's port counts as free, otherwise the preview would show the next port up
  // although the start reuses this one.
  sr.port = choose_port(s.port, s.lan_access ? "0.0.0.0" : "127.0.0.1", running_port);
  const std::string help = has_engine ? llama_help_text(engine.server_path) : std::string();
  std::string cmd = llama_command(sr, help, "******", data_dir()).command;
  out.command = std::move(cmd);
  return out;
}

nlohmann::ordered_json plan_preview_json(const PlanPreview& p) {
  nlohmann::ordered_json j;
  j["model"] = local_model_json(p.model);
  j["plan"] = plan_json(p.plan);
  j["command"] = p.command;
  j["custom_args"] = p.custom_args;
  return j;
}

}  // namespace sx
