/*
 * Edits the list of imported models and deletes model files, with the slow parts (header reads,
 * folder scans, unlinks, dialogs) run as blocking jobs that the caller waits on with a stop token.
 * Import evaluates the file first and writes the settings last, so a refused file leaves no trace.
 * Removal goes the other way: running check, library check, settings, then the files. The settings
 * are shared state, changed and saved under settings_mu, while the jobs work on their own copies.
 * The pickers share one dialog runner and change no settings themselves.
 */
#include "catalog/library_edit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/app.hpp"
#include "app/settings_store.hpp"
#include "catalog/mmproj_fetch.hpp"
#include "catalog/names.hpp"
#include "gguf/diagnose.hpp"
#include "hardware/hardware_info.hpp"
#include "util/paths.hpp"

namespace sx {

namespace fs = std::filesystem;

namespace {

// `open` runs inside the job and gets the stop token, which it needs to close its dialog. The
// outer result carries a failed or stopped wait, the inner optional a cancel.
template <class F>
std::expected<std::optional<std::string>, std::string> run_dialog(App& app, std::stop_token stop, F open) {
  // The user may keep a dialog open as long as they like; only a stop ends
  // the wait early (and closes the dialog).
  auto job = app.rt.blocking([open = std::move(open), stop]() -> std::optional<std::string> {
    auto chosen = open(stop);
    if (!chosen) return std::nullopt;
    return path_text(fs::path(*chosen));
  });
  auto r = job.wait(stop);
  if (!r) return std::unexpected(job_failure(job, stop, "已取消"));
  return *r;
}

// lstat looks at the link itself, so a link whose target is gone still counts as present and can
// be unlinked.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::expected<LocalModel, std::string> import_model(App& app, const std::string& path, std::stop_token stop,
                                                    const LibraryLimits& lim) {
  auto hw = hardware_info(app, false, stop);
  if (!hw) return std::unexpected(hw.error());
  fs::path norm = path;
  // Choosing part 2 of a split set therefore imports part 1, and the set gets one entry whichever
  // part was picked. An empty list means the path is kept as given.
  if (auto parts = split_parts(norm); !parts.empty()) norm = parts.front();

  auto job = app.rt.blocking([hw = std::move(*hw), norm]() -> std::expected<LocalModel, std::string> {
    auto m = evaluate_model_file(hw, norm, true);
    // Advice to download again does not fit a file the user brought.
    if (!m && m.error() == non_gguf_reason(norm))
      if (auto why = diagnose_model_file(norm, path_text(norm.filename()), FileOrigin::kImported))
        return std::unexpected(*why);
    return m;
  });
  auto done = job.wait(stop, lim.job_limit);
  if (!done) return std::unexpected(job_failure(job, stop, "读取模型超时"));
  if (!*done) return std::unexpected(done->error());
  LocalModel m = std::move(**done);
  // evaluate_model_file leaves the speed as estimated; list_local_models applies the same
  // correction, so a model shows the same kind of figure on import and in the list.
  m.plan.est_tps = calibrated_tps(m.plan.est_tps, m.path);

  if (m.info.is_mmproj)
    return std::unexpected(std::string(
        "这是看图组件（mmproj），请选择模型主文件；mmproj 和模型放在同一个文件夹会自动识别"));
  if (m.info.is_diffusion)
    return std::unexpected(std::string(
        "这是画图 / 视频模型，不能在「运行」页用对话引擎启动。请在「运行」页点「移到视频 / 画图模型」，然后到「视频」或「画图」页使用。"));
  // The header was read from the first part alone, so the other parts still have to be looked for.
  // The first one missing is named in the error.
  for (const auto& f : m.info.files) {
    struct stat st {};
    if (::stat(fs::path(f).c_str(), &st) != 0) return std::unexpected("分卷不完整，缺少：" + f);
  }

  const std::string text = path_text(norm);
  {
    AppState& st = app.state;
    std::lock_guard lk(st.settings_mu);
    auto& list = st.settings.imported;
    // Importing the same file again neither adds an entry nor saves, but still returns the
    // evaluated model.
    if (std::find(list.begin(), list.end(), text) == list.end()) {
      list.push_back(text);
      if (auto w = persist_settings(st.settings); !w) return std::unexpected(w.error());
    }
  }
  return m;
}

// The cheap tests come first: the file name, then an exact text match in `imported`. Only a path
// that passes the first and fails the second costs a walk of the models folder.
bool library_lists(const Settings& s, const fs::path& path) {
  if (!is_model_file_name(path)) return false;
  const std::string text = path_text(path);
  if (std::find(s.imported.begin(), s.imported.end(), text) != s.imported.end()) return true;
  // Settings copy with nothing imported: what the scan finds in the models
  // folder alone.
  Settings folder_only = s;
  folder_only.imported.clear();
  const auto listed = scan_models_dir(folder_only);
  return std::any_of(listed.begin(), listed.end(), [&](const ScanEntry& e) { return same_path(e.path, path); });
}

std::expected<void, std::string> remove_model(App& app, const std::string& path, bool delete_files,
                                              std::stop_token stop, const LibraryLimits& lim) {
  // Taken out of the library, a running model would leave the Run page no
  // way to stop it.
  {
    // slot->mu is held for this comparison alone and released before the disk work below.
    auto slot = app.state.server_slot;
    std::lock_guard lk(slot->mu);
    if (slot->proc && same_path(slot->proc->model_path, path))
      return std::unexpected(std::string(kRemoveRunningText));
  }
  // The page names the files to delete; only a model the library lists may
  // go, never whatever path arrives.
  if (delete_files) {
    // The job scans with a snapshot of the settings, so settings_mu is not held while the disk is
    // read.
    auto job = app.rt.blocking([s = settings_snapshot(app.state), path] { return library_lists(s, path); });
    auto listed = job.wait(stop, lim.job_limit);
    if (!listed) return std::unexpected(job_failure(job, stop, "读取本地模型超时"));
    if (!*listed) return std::unexpected("只能删除模型库里的模型文件，这个文件不在模型库中：" + path);
  }
  {
    AppState& st = app.state;
    std::lock_guard lk(st.settings_mu);
    // Erasing a path that is not in the list does nothing, as with a model found only in the
    // models folder: without `delete_files` it stays listed. The save comes before the unlinks, so
    // when it fails no file has been deleted.
    std::erase(st.settings.imported, path);
    if (auto w = persist_settings(st.settings); !w) return std::unexpected(w.error());
  }
  if (!delete_files) return {};
  auto job = app.rt.blocking([path] {
    // unlink never removes a folder; a missing part is skipped.
    for (const auto& part : split_parts(fs::path(path)))
      if (exists_no_follow(part)) (void)::unlink(part.c_str());
    return true;
  });
  if (!job.wait(stop, lim.job_limit)) return std::unexpected(job_failure(job, stop, "删除模型文件超时"));
  return {};
}

std::expected<std::optional<std::string>, std::string> pick_gguf_file(App& app, std::stop_token stop) {
  return run_dialog(app, stop, [&app](std::stop_token st) {
    // The bracket pairs accept either letter case, so MODEL.GGUF is offered as well as model.gguf.
    return app.dialogs.pick_file("选择 GGUF 模型文件", {FileFilter{"GGUF 模型", {"*.[gG][gG][uU][fF]"}}}, st);
  });
}

std::expected<std::optional<std::string>, std::string> pick_models_folder(App& app, std::stop_token stop) {
  const std::string current = path_text(settings_snapshot(app.state).models_dir);
  return run_dialog(app, stop, [&app, current](std::stop_token st) {
    return app.dialogs.pick_folder_in("选择模型存放目录", current, st);
  });
}

std::expected<std::optional<std::string>, std::string> pick_mmproj_path(App& app, std::stop_token stop) {
  return run_dialog(app, stop, [&app](std::stop_token st) { return mmproj_file_dialog(app, st); });
}

}  // namespace sx
