/*
 * Lets the page read and switch starting at login. Both commands answer from the entry on disk,
 * which is looked up again after a change; the stored setting only follows it.
 */
#include "app/autostart.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_store.hpp"

namespace sx {

namespace {

CmdResult get_autostart(CallContext&, Args&) { return OJson(autostart_entry_exists()); }

CmdResult set_autostart(CallContext& c, Args& a) {
  bool on = a.boolean("on");
  if (!a.ok()) return args_failed(a);
  // The entry goes first: if it fails, the setting stays as it was.
  if (auto r = write_autostart_entry(on); !r) return std::unexpected(r.error());
  AppState& st = c.app.state;
  std::lock_guard lk(st.settings_mu);
  st.settings.autostart = on;
  (void)persist_settings(st.settings);
  return OJson(autostart_entry_exists());
}

}  // namespace

void register_autostart_commands(CommandTable& t) {
  t.add("get_autostart", RunKind::Immediate, get_autostart);
  t.add("set_autostart", RunKind::Immediate, set_autostart);
}

}  // namespace sx
