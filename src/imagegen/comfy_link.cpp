/*
 * Links a ComfyUI folder through the settings and counts what the index finds in it. Picking runs
 * the dialog on the blocking pool, checks the folder, stores its path under the settings lock and
 * returns a fresh summary, while clearing empties both the stored path and the index. The counts
 * start by forgetting the index, so files added a moment ago are seen.
 */
#include "imagegen/comfy_link.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "app/app.hpp"
#include "app/settings_store.hpp"
#include "imagegen/blocking.hpp"
#include "imagegen/comfy_index.hpp"
#include "imagegen/model_table.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;

namespace sx {

// One of these sub-folders is enough, as an installation need not have them all.
bool looks_like_comfy_models(const fs::path& folder) {
  for (const char* sub : {"diffusion_models", "unet", "checkpoints", "text_encoders", "vae", "loras"}) {
    std::error_code ec;
    if (fs::is_directory(folder / sub, ec)) return true;
  }
  return false;
}

ComfySummary scan_comfy_summary(const std::string& comfy_dir) {
  forget_comfy_index();
  ComfySummary out{comfy_dir};
  auto root = comfy_models_root(comfy_dir);
  if (!root) return out;
  out.ok = true;
  for (const auto& m : image_models()) {
    out.mains += comfy_model_files(comfy_dir, m.id).size();
    for (const auto& q : m.quants)
      if (find_in_comfy(comfy_dir, {base_name(q.file)})) ++out.mains;
  }
  std::set<std::string> seen;
  // The insert comes first, so a part shared by several models is looked up and counted once.
  for (const auto& m : image_models())
    for (const auto& p : m.parts)
      if (seen.insert(p.file).second && find_part_in_comfy(comfy_dir, p.file)) ++out.parts;
  std::error_code ec;
  // Counts the regular files directly in loras, whatever their extension; the index is not used
  // here.
  fs::directory_iterator it(*root / "loras", ec);
  if (!ec)
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      if (fs::is_regular_file(it->path(), e2)) ++out.loras;
    }
  return out;
}

nlohmann::ordered_json comfy_summary_json(const ComfySummary& s) {
  return {{"dir", s.dir}, {"ok", s.ok}, {"mains", s.mains}, {"parts", s.parts}, {"loras", s.loras}};
}

ComfySummary comfy_summary(App& app, std::stop_token stop) {
  std::string dir = settings_snapshot(app.state).comfy_dir;
  auto r = run_blocking(app, stop, [dir] { return scan_comfy_summary(dir); });
  // A stopped or failed job gives the folder with ok false and zero counts rather than an error.
  return r ? *r : ComfySummary{dir};
}

std::expected<ComfySummary, std::string> pick_comfy_dir(App& app, std::stop_token stop) {
  auto picked = run_blocking(app, stop, [&app, stop] {
    return app.dialogs.pick_folder("选择 ComfyUI 文件夹（ComfyUI 根目录或它的 models 文件夹）", stop);
  });
  if (!picked) return std::unexpected(picked.error());
  // A cancelled dialog leaves the link alone and reports the present one.
  if (!*picked) return comfy_summary(app, stop);
  fs::path f(**picked);
  if (!looks_like_comfy_models(f) && !looks_like_comfy_models(f / "models"))
    return std::unexpected(
        "这个文件夹里没找到 ComfyUI 的模型文件夹（diffusion_models、unet、checkpoints、text_encoders、vae、loras）。请选 ComfyUI 的根目录或它的 models 文件夹");
  {
    // The lock ends with this block, so it is not held during the walk that follows.
    std::lock_guard lk(app.state.settings_mu);
    app.state.settings.comfy_dir = path_text(f);
    // The link is in effect either way; a failed save is still the user's to know.
    if (auto w = persist_settings(app.state.settings); !w) return std::unexpected(w.error());
  }
  return comfy_summary(app, stop);
}

std::expected<void, std::string> clear_comfy_dir(App& app) {
  std::lock_guard lk(app.state.settings_mu);
  app.state.settings.comfy_dir.clear();
  // This takes the cache's mutex while settings_mu is held, so code holding the cache's mutex must
  // not take settings_mu.
  forget_comfy_index();
  return persist_settings(app.state.settings);
}

}  // namespace sx
