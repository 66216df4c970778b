// The catalog, local library and speed-record commands of the page.
#include "catalog/catalog_commands.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_store.hpp"
#include "catalog/local.hpp"
#include "catalog/recommend.hpp"
#include "fit/tps_table.hpp"
#include "hardware/hardware_info.hpp"

namespace sx {

namespace {

// Speeds must be strictly above this to be recorded; exactly 0.3 is ignored.
constexpr double kMinRecordedTps = 0.3;
constexpr double kKeepShare = 0.6;

CmdResult get_catalog_cmd(CallContext& c, Args&) {
  auto hw = hardware_info(c.app, false, c.stop);
  if (!hw) return std::unexpected(hw.error());
  const Settings s = settings_snapshot(c.app.state);
  std::vector<CatalogRec> recs;
  try {
    recs = catalog_fit(*hw);
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
  std::vector<std::pair<CatalogRec, std::optional<std::string>>> out;
  out.reserve(recs.size());
  for (auto& r : recs) {
    r.plan.est_tps = calibrated_tps(r.plan.est_tps, std::nullopt);
    // Must come before the move below, which empties `r`.
    auto installed = find_installed_path(s.models_dir, r.model.repo);
    out.emplace_back(std::move(r), std::move(installed));
  }
  return catalog_recs_json(out);
}

CmdResult list_local_cmd(CallContext& c, Args&) {
  auto hw = hardware_info(c.app, false, c.stop);
  if (!hw) return std::unexpected(hw.error());
  Settings s = settings_snapshot(c.app.state);
  // The job owns its hardware data and settings, so it does not depend on this stack frame if the
  // wait below ends early through a stop request or the time limit.
  auto job = c.app.rt.blocking([hw = std::move(*hw), s = std::move(s)] { return list_local_models(hw, s); });
  auto models = job.wait(c.stop, LibraryLimits{}.job_limit);
  if (!models) return std::unexpected(job_failure(job, c.stop, "读取本地模型超时"));
  OJson arr = OJson::array();
  for (const auto& m : *models) arr.push_back(local_model_json(m));
  return arr;
}

// Separates "no speed" from a wrong type: null gives an empty optional and no error, while a value
// that is not a number is an error.
std::expected<std::optional<double>, std::string> read_tps_arg(const Json& v) {
  if (v.is_null()) return std::optional<double>{};
  auto d = Args::as_f64(v);
  if (!d) return std::unexpected(d.error());
  return std::optional<double>(*d);
}

CmdResult record_tps_cmd(CallContext& c, Args& a) {
  auto path = a.str("path");
  auto tps = a.custom<std::optional<double>>("tps", read_tps_arg);
  auto ctx = a.opt_i64("ctx");
  if (!a.ok()) return args_failed(a);
  // Checked before the narrowing cast, where 4294967296 would turn into 0. A bad ctx is reported
  // even when tps is null.
  if (ctx && (*ctx < 0 || *ctx > std::numeric_limits<std::uint32_t>::max()))
    return std::unexpected("invalid value: integer `" + std::to_string(*ctx) + "`, expected u32");
  if (!tps) return nullptr;
  std::optional<std::uint32_t> c32;
  if (ctx) c32 = static_cast<std::uint32_t>(*ctx);
  if (auto r = record_tps(c.app, path, *tps, c32, c.stop); !r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace

// Works in two phases: the slow estimate runs in a blocking job without the settings lock, then
// the record is blended, stored and persisted under it. The estimate uses the given context, or
// the model's best_ctx when there is none.
std::expected<void, std::string> record_tps(App& app, const std::string& path, double tps,
                                            std::optional<std::uint32_t> ctx, std::stop_token stop,
                                            const LibraryLimits& lim) {
  // Unusable measurements count as success, so a caller need not filter them. isfinite is needed
  // because infinity would pass the comparison.
  if (!std::isfinite(tps) || !(tps > kMinRecordedTps) || path.empty()) return {};
  auto hw = hardware_info(app, false, stop);
  if (!hw) return std::unexpected(hw.error());
  bool imported = false;
  for (const auto& p : settings_snapshot(app.state).imported) imported = imported || p == path;

  auto job = app.rt.blocking([hw = std::move(*hw), path, imported, ctx]() -> std::optional<double> {
    auto m = evaluate_model_file(hw, path, imported);
    if (!m) return std::nullopt;
    const FitInput in = local_fit_input(m->info, catalog_match(path));
    return estimate_fit(hw, in, ctx.value_or(m->best_ctx)).est_tps;
  });
  auto est = job.wait(stop, lim.job_limit);
  // The outer level of `est` tells whether the job finished in time, the inner one whether the
  // model could be read.
  if (!est) return std::unexpected(job_failure(job, stop, "测速记录超时"));
  if (!*est || !(**est > 0)) return {};

  AppState& st = app.state;
  // Held from reading the old record until the settings are persisted, so two measurements
  // finishing together are blended one after the other and neither is lost.
  std::lock_guard lk(st.settings_mu);
  TpsRecords& recs = st.settings.tps_records;
  double measured = tps;
  if (auto it = recs.find(path); it != recs.end() && it->second.first > 0)
    measured = kKeepShare * it->second.first + (1 - kKeepShare) * tps;
  // Written records go last, so the first one is the oldest and never the
  // one just measured.
  recs.write(path, {measured, **est});
  // A call adds at most one record, so removing one is enough to return to the limit.
  if (recs.size() > kMaxTpsRecords) recs.erase(recs.begin());
  {
    // The speed table keeps its own copy under its own lock. That lock is taken inside settings_mu
    // here; code needing both must use the same order to avoid a deadlock.
    std::lock_guard tl(tps_table().mu);
    tps_table().records = recs;
  }
  // The records in memory are already updated at this point, so a failed write is reported but the
  // new speed stays in use for this run.
  return persist_settings(st.settings);
}

void register_catalog_commands(CommandTable& t) {
  t.add("get_catalog", RunKind::Task, get_catalog_cmd);
  t.add("list_local", RunKind::Task, list_local_cmd);
  t.add("record_tps", RunKind::Task, record_tps_cmd);
}

}  // namespace sx
