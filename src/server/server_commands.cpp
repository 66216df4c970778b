// The commands of the model server that need no start: custom launch
// arguments and the last crash record.
#include <mutex>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_store.hpp"
#include "server/launch_args.hpp"
#include "server/server_proc.hpp"
#include "util/text.hpp"

namespace sx {
namespace {

// The text is stored as typed apart from outer white space. Options listed in `dropped` therefore
// stay in the settings; the split here only tells the caller which ones they are.
CmdResult set_custom_args(CallContext& c, Args& a) {
  std::string path = a.str("path");
  std::string args = a.str("args");
  if (!a.ok()) return args_failed(a);
  auto dropped = split_custom_args(args).dropped;
  AppState& st = c.app.state;
  {
    std::lock_guard lk(st.settings_mu);
    std::string text = trim_unicode(args);
    // Blank text removes the model's entry instead of storing an empty one.
    if (!text.empty()) st.settings.custom_args[path] = text;
    else st.settings.custom_args.erase(path);
    if (auto r = persist_settings(st.settings); !r) return std::unexpected(r.error());
  }
  return OJson(dropped);
}

CmdResult last_crash(CallContext&, Args&) {
  std::optional<CrashInfo> taken;
  {
    std::lock_guard lk(last_crash_slot().mu);
    // The swap takes the record out under the lock, so each crash is handed over once and a second
    // call answers null until another crash is recorded.
    taken.swap(last_crash_slot().info);
  }
  if (!taken) return OJson(nullptr);
  return crash_info_json(*taken);
}

}  // namespace

void register_server_commands(CommandTable& t) {
  t.add("set_custom_args", RunKind::Immediate, set_custom_args);
  t.add("last_crash", RunKind::Immediate, last_crash);
}

}  // namespace sx
