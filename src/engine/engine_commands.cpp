// The engine commands of the page.
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "engine/engine_check.hpp"
#include "engine/engine_info.hpp"
#include "engine/import.hpp"
#include "engine/install.hpp"

namespace sx {

namespace {

// Reads the record from disk at each call, so a server file deleted since the last call gives null
// here rather than a stale engine.
CmdResult engine_status(CallContext&, Args&) { return engine_info_json(read_engine_info()); }

CmdResult install_engine_cmd(CallContext& c, Args& a) {
  bool force = a.boolean("force");
  // Tested before the install starts, so a call with a bad "force" changes nothing.
  if (!a.ok()) return args_failed(a);
  auto r = install_engine(c.app, force, c.stop);
  if (!r) return std::unexpected(r.error());
  return engine_info_json(*r);
}

CmdResult import_engine_zip_cmd(CallContext& c, Args&) {
  auto r = import_engine_zip(c.app, c.stop);
  if (!r) return std::unexpected(r.error());
  return engine_info_json(*r);
}

CmdResult import_engine_dir_cmd(CallContext& c, Args&) {
  auto r = import_engine_dir(c.app, c.stop);
  if (!r) return std::unexpected(r.error());
  return engine_info_json(*r);
}

CmdResult engine_check_cmd(CallContext& c, Args&) {
  auto r = engine_check(c.app, c.stop);
  // Null means no engine or a broken job. An engine that ran but failed or timed out still gives
  // an object, with "unknown" true and no devices.
  if (!r) return OJson(nullptr);
  return engine_check_json(*r);
}

}  // namespace

void register_engine_commands(CommandTable& t) {
  // The status reads one small record, while the others take the call's stop token and run as
  // tasks.
  t.add("engine_status", RunKind::Immediate, engine_status);
  t.add("install_engine", RunKind::Task, install_engine_cmd);
  t.add("import_engine_zip", RunKind::Task, import_engine_zip_cmd);
  t.add("import_engine_dir", RunKind::Task, import_engine_dir_cmd);
  t.add("engine_check", RunKind::Task, engine_check_cmd);
}

}  // namespace sx
