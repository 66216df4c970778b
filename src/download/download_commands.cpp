// The download commands of the page.
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "download/progress.hpp"

namespace sx {

namespace {

CmdResult cancel_download_cmd(CallContext& c, Args& a) {
  auto id = a.str("id");
  if (!a.ok()) return args_failed(a);
  cancel_download(c.app.state, id);
  return nullptr;
}

}  // namespace

void register_download_commands(CommandTable& t) {
  t.add("cancel_download", RunKind::Immediate, cancel_download_cmd);
}

}  // namespace sx
