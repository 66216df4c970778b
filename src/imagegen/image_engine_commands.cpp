// The image engine commands of the page: install, import, start, stop,
// status and log of sd-server.
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "imagegen/engine_slot.hpp"
#include "imagegen/sd_import.hpp"
#include "imagegen/sd_install.hpp"
#include "imagegen/sd_log.hpp"
#include "imagegen/sd_runtime.hpp"

namespace sx {

namespace {

// Reads the engine's state anew on each call and needs no arguments, so it cannot fail with an
// error of its own.
CmdResult image_engine_status(CallContext&, Args&) { return engine_info_json(read_image_engine()); }

CmdResult install_image_engine_cmd(CallContext& c, Args&) {
  auto r = install_image_engine(c.app, c.stop);
  if (!r) return std::unexpected(r.error());
  return engine_info_json(*r);
}

CmdResult import_image_engine_zip_cmd(CallContext& c, Args&) {
  auto r = import_image_engine_zip(c.app, c.stop);
  if (!r) return std::unexpected(r.error());
  return engine_info_json(*r);
}

// Both arguments are checked before start_image is called. Its result goes through the same JSON
// form as image_status, so the page can handle the two replies alike.
CmdResult start_image_cmd(CallContext& c, Args& a) {
  std::string id = a.str("id");
  std::string quant = a.str("quant");
  if (!a.ok()) return args_failed(a);
  auto r = start_image(c.app, id, quant, c.stop);
  if (!r) return std::unexpected(r.error());
  return image_status_json(*r);
}

// Gives null whether or not an engine was running; stop_image_engine reports nothing back here.
CmdResult stop_image(CallContext&, Args&) {
  stop_image_engine();
  return OJson(nullptr);
}

// Runs on the window's thread: it must not wait for the engine's output.
CmdResult image_status(CallContext&, Args&) { return image_status_json(image_engine_snapshot(false)); }

CmdResult image_logs(CallContext&, Args&) { return OJson(image_log_snapshot()); }

}  // namespace

// Immediate handlers only report a state or the log. As image_status runs on the window's thread,
// a handler that waits, such as an install or a start, would hold up the window if it were
// registered that way.
void register_image_engine_commands(CommandTable& t) {
  t.add("image_engine_status", RunKind::Immediate, image_engine_status);
  t.add("install_image_engine", RunKind::Task, install_image_engine_cmd);
  t.add("import_image_engine_zip", RunKind::Task, import_image_engine_zip_cmd);
  t.add("start_image", RunKind::Task, start_image_cmd);
  t.add("stop_image", RunKind::Task, stop_image);
  t.add("image_status", RunKind::Immediate, image_status);
  t.add("image_logs", RunKind::Immediate, image_logs);
}

}  // namespace sx
