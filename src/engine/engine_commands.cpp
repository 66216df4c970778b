// The engine commands of the page.
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "engine/engine_info.hpp"
#include "engine/install.hpp"

namespace sx {

namespace {

CmdResult engine_status(CallContext&, Args&) { return engine_info_json(read_engine_info()); }

CmdResult install_engine_cmd(CallContext& c, Args& a) {
  bool force = a.boolean("force");
  if (!a.ok()) return args_failed(a);
  auto r = install_engine(c.app, force, c.stop);
  if (!r) return std::unexpected(r.error());
  return engine_info_json(*r);
}

}  // namespace

void register_engine_commands(CommandTable& t) {
  t.add("engine_status", RunKind::Immediate, engine_status);
  t.add("install_engine", RunKind::Task, install_engine_cmd);
}

}  // namespace sx
