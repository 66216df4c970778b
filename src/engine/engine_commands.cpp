// The engine commands of the page.
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "engine/engine_info.hpp"

namespace sx {

namespace {

CmdResult engine_status(CallContext&, Args&) { return engine_info_json(read_engine_info()); }

}  // namespace

void register_engine_commands(CommandTable& t) {
  t.add("engine_status", RunKind::Immediate, engine_status);
}

}  // namespace sx
