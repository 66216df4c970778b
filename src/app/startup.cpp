#include "app/startup.hpp"

#include <algorithm>

#include "fit/tps_table.hpp"
#include "imagegen/engine_slot.hpp"
#include "mcp/registry.hpp"
#include "server/launch_args.hpp"
#include "util/group_watch.hpp"
#include "util/paths.hpp"

namespace sx {

WindowSize compute_window_size(double phys_w, double phys_h, double scale) {
  double s = std::max(scale, 0.5);
  double lw = phys_w / s, lh = phys_h / s;
  auto clamp = [](double v, double a, double b) { return std::min(std::max(v, a), b); };
  return {std::min(clamp(0.78 * lw, 860, 1240), lw), std::min(clamp(0.82 * lh, 560, 800), lh)};
}

bool started_with_autostart(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--autostart") != args.end();
}

void seed_process_values(const Settings& s) {
  set_works_dir_override(s.images_dir);
  // What the installed engine said about itself outlives this run, so a
  // start after the next launch asks an unchanged engine nothing.
  keep_engine_help_in(data_dir() / "engines" / kEngineHelpFile);
  auto& t = tps_table();
  std::lock_guard lk(t.mu);
  t.records = s.tps_records;
}

void app_exit_cleanup(AppState& st) {
  // MCP servers first: each gets its moment to end on its own (its input
  // closed, then asked to end), which the watcher's kill of every group
  // below would take from it; all together, a couple of seconds at most.
  mcp_close_all();
  // Shell commands still running (and whatever they started) end next: the
  // engines below are stopped one by one in their order.
  end_watched_groups();
  kill_server_child(*st.server_slot);
  stop_image_engine();
}

}  // namespace sx

#include "app/app.hpp"
#include "catalog/refresh.hpp"
#include "server/engine_pidfile.hpp"
#include "util/paths.hpp"

namespace sx {

void start_background_tasks(App& app) {
  // The start-at-login entry belongs to a module that does not exist yet; it
  // adds its call here.
  app.rt.spawn([&app](std::stop_token stop) { catalog_refresh_task(app, stop); });
  // An engine an earlier run left behind (that run was killed or crashed)
  // still holds the model's memory and its port.
  (void)app.rt.blocking([] { return end_orphaned_engine(data_dir()); });
  mcp_bind_runtime(&app.rt);
  app.rt.spawn([](std::stop_token) { mcp_startup(); });
}

}  // namespace sx
