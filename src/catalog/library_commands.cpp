// The Overview's verdict and hardware report, import and removal, the folder
// pickers and the vision projector download.
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "catalog/library_edit.hpp"
#include "catalog/mmproj_fetch.hpp"
#include "catalog/overview.hpp"
#include "hardware/hardware_info.hpp"

namespace sx {

namespace {

CmdResult get_overview_cmd(CallContext& c, Args& a) {
  bool refresh = a.boolean("refresh");
  // The reads come first and one a.ok() check follows them, before any value is used; the handlers
  // below that take arguments keep this order.
  if (!a.ok()) return args_failed(a);
  return get_overview(c.app, refresh, c.stop);
}

CmdResult get_hardware_cmd(CallContext& c, Args& a) {
  bool refresh = a.boolean("refresh");
  if (!a.ok()) return args_failed(a);
  auto hw = hardware_info(c.app, refresh, c.stop);
  if (!hw) return std::unexpected(hw.error());
  return hardware_json(*hw);
}

CmdResult import_path_cmd(CallContext& c, Args& a) {
  auto path = a.str("path");
  if (!a.ok()) return args_failed(a);
  // Success means the path is already in the saved settings, so the reply describes a model the
  // library holds from now on.
  auto m = import_model(c.app, path, c.stop);
  if (!m) return std::unexpected(m.error());
  return local_model_json(*m);
}

CmdResult remove_local_cmd(CallContext& c, Args& a) {
  auto path = a.str("path");
  bool del = a.boolean("deleteFiles");
  // Both arguments are checked before remove_model runs, so a bad `deleteFiles` stops the command
  // while the settings and the files are still untouched.
  if (!a.ok()) return args_failed(a);
  if (auto r = remove_model(c.app, path, del, c.stop); !r) return std::unexpected(r.error());
  return nullptr;
}

// Folds a picker's three outcomes into one reply: a failure stays an error, a cancelled dialog
// becomes JSON null and a chosen path becomes a JSON string. The page can therefore tell a cancel
// from a failure.
CmdResult chosen_json(const std::expected<std::optional<std::string>, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  if (!*r) return nullptr;
  return OJson(**r);
}

CmdResult pick_gguf_cmd(CallContext& c, Args&) { return chosen_json(pick_gguf_file(c.app, c.stop)); }
CmdResult pick_folder_cmd(CallContext& c, Args&) { return chosen_json(pick_models_folder(c.app, c.stop)); }

CmdResult fetch_mmproj_cmd(CallContext& c, Args& a) {
  auto path = a.str("path");
  if (!a.ok()) return args_failed(a);
  auto r = fetch_mmproj(c.app, path, c.stop);
  if (!r) return std::unexpected(r.error());
  return OJson(*r);
}

}  // namespace

// Each handler passes c.stop on, because several of them wait for a job or for an open dialog and
// need a way to end early.
void register_library_commands(CommandTable& t) {
  t.add("get_overview", RunKind::Task, get_overview_cmd);
  t.add("get_hardware", RunKind::Task, get_hardware_cmd);
  t.add("import_path", RunKind::Task, import_path_cmd);
  t.add("remove_local", RunKind::Task, remove_local_cmd);
  t.add("pick_gguf", RunKind::Task, pick_gguf_cmd);
  t.add("pick_folder", RunKind::Task, pick_folder_cmd);
  t.add("fetch_mmproj", RunKind::Task, fetch_mmproj_cmd);
}

}  // namespace sx
