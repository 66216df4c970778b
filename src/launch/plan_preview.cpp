#include "launch/plan_preview.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "launch/start.hpp"
#include "server/launch_args.hpp"
#include "server/spawn.hpp"

namespace sx {

std::expected<PlanPreview, std::string> build_plan_preview(const Settings& s, const Hardware& hw,
                                                           const std::string& path,
                                                           std::optional<std::uint32_t> ctx) {
  bool imported = std::find(s.imported.begin(), s.imported.end(), path) != s.imported.end();
  auto m = evaluate_model_file(hw, path, imported);
  if (!m) return std::unexpected(m.error());
  PlanPreview out;
  out.model = std::move(*m);
  out.model.plan.est_tps = calibrated_tps(out.model.plan.est_tps, path);
  out.plan = estimate_fit(hw, model_geometry(path, out.model.info), ctx.value_or(out.model.best_ctx));
  out.plan.est_tps = calibrated_tps(out.plan.est_tps, path);
  auto it = s.custom_args.find(path);
  out.custom_args = it == s.custom_args.end() ? std::string() : it->second;
  ArgList custom = split_custom_args(out.custom_args).args;

  std::string cmd = "llama-server -m " + quote_for_display(path);
  if (out.model.mmproj) cmd += " --mmproj " + quote_for_display(*out.model.mmproj);
  for (const auto& e : merge_custom_args(out.plan.args, custom)) cmd += " " + quote_for_display(e);
  // What the start always adds around the model's own arguments: the key of
  // a server open to the network (never shown) and our page's origin.
  if (s.lan_access) cmd += " --api-key ******";
  cmd += std::string(" --cors-origins ") + kPageOrigin;
  cmd += std::string(" --host ") + (s.lan_access ? "0.0.0.0" : "127.0.0.1");
  cmd += " --port " + std::to_string(s.port);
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
