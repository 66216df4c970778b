/*
 * Puts companion files chosen by the user where the engine expects them, and deletes one
 * quantisation of a model. import_image_parts() shows the dialog and passes the picked paths to
 * place_image_parts(), which matches them by file name alone and links or copies each into place.
 * delete_image_model() goes the other way: it stops the engine if that quantisation is loaded,
 * refuses files in the ComfyUI folder, then removes the high-noise file and the main one.
 */
#include "imagegen/part_files.hpp"

#include <system_error>

#include "app/app.hpp"
#include "gguf/diagnose.hpp"
#include "imagegen/blocking.hpp"
#include "imagegen/comfy_index.hpp"
#include "imagegen/engine_slot.hpp"
#include "imagegen/model_files.hpp"
#include "imagegen/place_file.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

struct Needed {
  std::string name;
  fs::path dest;
};

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

}  // namespace

// Files are handled one after another, and the first failure ends the call. Files placed before it
// stay in place, and repeating the call with the same files is possible because placing replaces
// what is there.
std::expected<std::vector<std::string>, std::string> place_image_parts(const std::string& models_dir,
                                                                       const std::string& id,
                                                                       const std::vector<fs::path>& chosen) {
  const ImageModelSpec* m = find_image_model(id);
  if (!m) return std::unexpected("找不到这个画图模型");
  std::vector<Needed> needed;
  for (const auto& p : m->parts) needed.push_back({base_name(p.file), shared_part_path(models_dir, p.file)});
  for (const auto& q : m->quants)
    if (auto hp = high_noise_file_path(models_dir, m->id, q.high_noise_file))
      needed.push_back({base_name(q.high_noise_file), *hp});
  std::vector<std::string> placed, unmatched;
  for (const auto& src : chosen) {
    std::string name = utf8_lossy(src.filename().native());
    const Needed* hit = nullptr;
    // Names match without regard to ASCII letter case, so "AE.safetensors" fits "ae.safetensors".
    // Comparing lengths first avoids most of the lowercasing.
    for (const auto& n : needed)
      if (n.name.size() == name.size() && to_lower_ascii(n.name) == to_lower_ascii(name)) {
        hit = &n;
        break;
      }
    if (!hit) {
      unmatched.push_back(name);
      continue;
    }
    if (auto why = non_gguf_reason(src)) return std::unexpected(name + "：" + *why);
    std::error_code ec;
    fs::create_directories(hit->dest.parent_path(), ec);
    if (ec) return std::unexpected("创建文件夹失败：" + ec.message());
    // A file picked from its own destination counts as placed without being touched. Replacing it
    // would link it to a temporary name first, and a POSIX rename between two links to one file
    // does nothing, so the temporary name would remain.
    if (!same_path(src, hit->dest))
      if (auto r = place_replacing(src, hit->dest); !r) return std::unexpected(r.error());
    placed.push_back(name);
  }
  // An error is returned only when files were chosen and none matched. With a mix, the matched
  // names are returned and the others are dropped silently.
  if (unmatched.empty() || !placed.empty()) return placed;
  std::vector<std::string> wanted;
  for (const auto& p : m->parts) wanted.push_back(base_name(p.file));
  return std::unexpected("这些文件不是 " + m->name + " 需要的组件：" + join(unmatched, "、") + "。需要的文件名是：" +
                         join(wanted, "、") + "（可以点「补齐缺少的组件」自动下载）");
}

std::expected<std::vector<std::string>, std::string> import_image_parts(App& app, const std::string& id,
                                                                        std::stop_token stop) {
  auto picked = run_blocking(app, stop, [&app, stop] {
    // The bracket pairs make the patterns match either letter case.
    return app.dialogs.pick_files("选择缺少的组件文件（文本编码器、VAE 等，可多选）",
                                  {FileFilter{"模型文件", {"*.[gG][gG][uU][fF]", "*.[sS][aA][fF][eE][tT][eE][nN][sS][oO][rR][sS]"}}},
                                  stop);
  });
  if (!picked) return std::unexpected(picked.error());
  std::vector<fs::path> chosen;
  // Only absolute paths go on; an empty selection then ends as a success with no names.
  for (const auto& p : *picked)
    if (!p.empty() && p.front() == '/') chosen.emplace_back(p);
  if (chosen.empty()) return std::vector<std::string>{};
  // Taken after the dialog closes, so a models folder changed while it was open is respected.
  Settings s = settings_snapshot(app.state);
  auto r = run_blocking(app, stop, [&] { return place_image_parts(s.models_dir, id, chosen); });
  if (!r) return std::unexpected(r.error());
  return *r;
}

std::expected<void, std::string> delete_image_model(App& app, const std::string& id, const std::string& quant) {
  const ImageModelSpec* m = find_image_model(id);
  if (!m) return std::unexpected("找不到这个画图模型");
  auto q = find_quant(settings_snapshot(app.state), *m, quant);
  if (!q) return std::unexpected("找不到这个量化版本");
  bool serving = false;
  {
    // The lock covers just the comparison and is released before stop_image_engine() is called.
    std::lock_guard lk(image_engine_slot().mu);
    auto& proc = image_engine_slot().proc;
    serving = proc && proc->model_id == m->id && proc->quant == q->label;
  }
  if (serving) stop_image_engine();
  Settings s = settings_snapshot(app.state);
  fs::path main = resolve_model_file(s, m->id, q->file);
  auto root = comfy_models_root(s.comfy_dir);
  if (root && path_is_below(main, *root))
    return std::unexpected("这个模型文件在 ComfyUI 文件夹里，Sarvenix 不会删除它。需要的话请到 ComfyUI 的文件夹里手动删除");
  // Removing the high-noise file is best effort: its error is dropped, and the main file decides
  // the result.
  if (auto hn = resolve_high_noise_file(s, m->id, q->high_noise_file); hn && !(root && path_is_below(*hn, *root))) {
    std::error_code ec;
    fs::remove(*hn, ec);
  }
  std::error_code ec;
  // remove() returns false without an error code when the file does not exist, so that case gets
  // its own message.
  if (!fs::remove(main, ec)) return std::unexpected("删除失败：" + (ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message()));
  return {};
}

}  // namespace sx
