// The commands of the image models: catalog, downloads, adoption and
// import, part files and deletion, the ComfyUI link and the LoRA files.
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "hardware/hardware_info.hpp"
#include "imagegen/adopt.hpp"
#include "imagegen/blocking.hpp"
#include "imagegen/comfy_link.hpp"
#include "imagegen/image_catalog.hpp"
#include "imagegen/image_download.hpp"
#include "imagegen/lora_dir.hpp"
#include "imagegen/loras.hpp"
#include "imagegen/part_files.hpp"

namespace sx {

namespace {

// Keeps the order of the input; an empty list becomes an empty array, not null.
OJson names_json(const std::vector<std::string>& v) {
  OJson a = OJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The hardware comes first because the tiers depend on it. A failure there, or in the blocking
// scan, ends the command with that error and no partial catalog.
CmdResult image_catalog_cmd(CallContext& c, Args&) {
  auto hw = hardware_info(c.app, false, c.stop);
  if (!hw) return std::unexpected(hw.error());
  Settings s = settings_snapshot(c.app.state);
  // The settings and the hardware are captured by value, so the scan works on one fixed state even
  // if the settings change meanwhile.
  auto views = run_blocking(c.app, c.stop, [s, h = *hw] { return scan_image_catalog(s, h); });
  if (!views) return std::unexpected(views.error());
  return image_catalog_json(*views);
}

// The pattern of the commands with arguments: read them all, then check ok() once before any value
// is used. Success without data is answered with null.
CmdResult download_image_model_cmd(CallContext& c, Args& a) {
  auto id = a.str("id");
  auto quant = a.str("quant");
  if (!a.ok()) return args_failed(a);
  if (auto r = download_image_model(c.app, id, quant); !r) return std::unexpected(r.error());
  return nullptr;
}

// Here the path is required and the id optional, whereas the import below accepts a call with
// neither.
CmdResult adopt_image_model_cmd(CallContext& c, Args& a) {
  auto path = a.str("path");
  auto id = a.opt_str("id");
  if (!a.ok()) return args_failed(a);
  return adopt_image_model(c.app, path, id, c.stop);
}

CmdResult import_image_file_cmd(CallContext& c, Args& a) {
  auto id = a.opt_str("id");
  auto path = a.opt_str("path");
  if (!a.ok()) return args_failed(a);
  return import_image_file(c.app, id, path, c.stop);
}

// Has no error branch: the caller gets just the names, and an empty array when there are none.
CmdResult auto_adopt_cmd(CallContext& c, Args&) { return names_json(auto_adopt_image_models(c.app, c.stop)); }

CmdResult import_image_parts_cmd(CallContext& c, Args& a) {
  auto id = a.str("id");
  if (!a.ok()) return args_failed(a);
  auto r = import_image_parts(c.app, id, c.stop);
  if (!r) return std::unexpected(r.error());
  return names_json(*r);
}

CmdResult delete_image_model_cmd(CallContext& c, Args& a) {
  auto id = a.str("id");
  auto quant = a.str("quant");
  if (!a.ok()) return args_failed(a);
  if (auto r = delete_image_model(c.app, id, quant); !r) return std::unexpected(r.error());
  return nullptr;
}

// Answers with the summary of the folder just picked, in the same form as comfy_summary, so the
// page can treat both replies alike.
CmdResult pick_comfy_dir_cmd(CallContext& c, Args&) {
  auto r = pick_comfy_dir(c.app, c.stop);
  if (!r) return std::unexpected(r.error());
  return comfy_summary_json(*r);
}

CmdResult clear_comfy_dir_cmd(CallContext& c, Args&) {
  if (auto r = clear_comfy_dir(c.app); !r) return std::unexpected(r.error());
  return nullptr;
}

CmdResult comfy_summary_cmd(CallContext& c, Args&) { return comfy_summary_json(comfy_summary(c.app, c.stop)); }

// lora_dir may create the folder as a side effect of this listing. A folder that cannot be read
// gives an empty array, not an error.
CmdResult list_loras_cmd(CallContext& c, Args&) { return scan_lora_files(lora_dir(settings_snapshot(c.app.state))); }

CmdResult import_lora_cmd(CallContext& c, Args&) {
  auto r = import_lora(c.app, c.stop);
  if (!r) return std::unexpected(r.error());
  return names_json(*r);
}

}  // namespace

// The names are what callers use to reach the handlers, so changing one breaks its callers. The
// three Immediate handlers are given no stop token to pass on; a handler that has to wait for a
// dialog, a scan or a transfer belongs under Task.
void register_imagegen_commands(CommandTable& t) {
  t.add("image_catalog", RunKind::Task, image_catalog_cmd);
  t.add("download_image_model", RunKind::Task, download_image_model_cmd);
  t.add("adopt_image_model", RunKind::Task, adopt_image_model_cmd);
  t.add("import_image_file", RunKind::Task, import_image_file_cmd);
  t.add("auto_adopt_image_models", RunKind::Task, auto_adopt_cmd);
  t.add("import_image_parts", RunKind::Task, import_image_parts_cmd);
  t.add("delete_image_model", RunKind::Immediate, delete_image_model_cmd);
  t.add("pick_comfy_dir", RunKind::Task, pick_comfy_dir_cmd);
  t.add("clear_comfy_dir", RunKind::Immediate, clear_comfy_dir_cmd);
  t.add("comfy_summary", RunKind::Task, comfy_summary_cmd);
  t.add("list_loras", RunKind::Immediate, list_loras_cmd);
  t.add("import_lora", RunKind::Task, import_lora_cmd);
}

}  // namespace sx
