/*
 * Turns hand-picked release archives into the recorded image engine. The command body shows the
 * file dialog, stops the running engine, takes the folder lock and passes the paths to a blocking
 * job. That job derives a build folder from the main archive's name, unpacks into it, finds
 * sd-server and writes the record last, so a failed unpack leaves engine.json untouched.
 */
#include "imagegen/sd_import.hpp"

#include "app/app.hpp"
#include "engine/extract.hpp"
#include "engine/install.hpp"
#include "imagegen/engine_slot.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

std::string lower_name(const fs::path& p) { return to_lower_ascii(p.filename().string()); }

// These names also contain "cuda", so they have to be told apart here before a name is read for
// its variant.
bool is_runtime_archive(const fs::path& p) { return lower_name(p).starts_with("cudart"); }

}  // namespace

SdArchiveName sd_archive_name(const fs::path& archive) {
  std::string n = lower_name(archive);
  SdArchiveName out;
  // The first match wins, and a name without a known word counts as "cpu".
  if (n.find("cuda") != std::string::npos) out.variant = "cuda";
  else if (n.find("vulkan") != std::string::npos) out.variant = "vulkan";
  else if (n.find("rocm") != std::string::npos || n.find("hip") != std::string::npos) out.variant = "rocm";
  else if (n.find("macos") != std::string::npos || n.find("darwin") != std::string::npos) out.variant = "metal";
  else out.variant = "cpu";
  out.tag = "manual";
  // "sd-master-abc-bin-linux.zip" gives "sd-master-abc"; without "-bin" the piece runs to the end,
  // extension included. Over 39 characters the tag stays "manual".
  if (auto at = n.find("sd-"); at != std::string::npos) {
    auto end = n.find("-bin", at);
    std::string piece = n.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!piece.empty() && piece.size() <= 39) out.tag = std::move(piece);
  }
  return out;
}

std::expected<ImgEngine, std::string> import_image_engine_files(const std::vector<fs::path>& paths) {
  const fs::path* main = nullptr;
  for (auto& p : paths)
    if (!is_runtime_archive(p)) {
      main = &p;
      break;
    }
  if (!main) return std::unexpected(std::string("请选择 stable-diffusion.cpp 的发布包（文件名以 sd- 开头的 zip）"));
  auto name = sd_archive_name(*main);
  const fs::path base = image_engine_dir();
  const fs::path dest = base / (name.tag + "-" + name.variant);
  // The folder is emptied below: it must be a build folder right inside
  // engines/sd, whatever the file was called.
  if (dest.parent_path() != base || name.tag == "." || name.tag == "..")
    return std::unexpected("发布包文件名不安全：" + path_text(main->filename()));
  std::error_code ec;
  // Archives with the same tag and variant share this folder, so leftovers of an earlier import
  // would mix with the new files.
  fs::remove_all(dest, ec);
  if (auto r = extract_archive(*main, dest); !r) return std::unexpected(r.error());
  auto server = find_engine_binary(dest, "sd-server");
  if (!server)
    return std::unexpected(std::string(
        "这个压缩包里没有 sd-server，请确认下载的是 stable-diffusion.cpp 对应系统的发布包（sd-…-bin-…zip）"));
  // The server may sit in a subfolder of the archive; the runtime libraries must land next to it,
  // not at the top.
  fs::path server_dir = server->has_parent_path() ? server->parent_path() : dest;
  for (auto& p : paths)
    if (is_runtime_archive(p))
      if (auto r = extract_archive(p, server_dir); !r) return std::unexpected(r.error());
  ImgEngine rec{name.tag, name.variant, path_text(*server)};
  if (auto w = write_image_engine(rec); !w) return std::unexpected(w.error());
  return rec;
}

std::expected<std::optional<ImgEngine>, std::string> import_image_engine_zip(App& app, std::stop_token stop) {
  auto dialog = app.rt.blocking([&app, stop] {
    return app.dialogs.pick_files(
        "选择从 GitHub 下载的 stable-diffusion.cpp 发布包（sd-…zip，CUDA 版可同时选 cudart 包）",
        {FileFilter{"stable-diffusion.cpp 发布包", {"*.zip", "*.gz", "*.tgz"}}}, stop);
  });
  auto chosen = dialog.wait(stop);
  // A cancelled dialog returns before the running engine is stopped.
  if (!chosen || chosen->empty()) return std::optional<ImgEngine>();
  stop_image_engine();
  std::vector<fs::path> paths(chosen->begin(), chosen->end());
  auto lock = try_lock_engine_folders(EngineFolder::Image);
  if (!lock) return std::unexpected(std::string(kEngineBusyText));
  auto job = app.rt.blocking([paths] { return import_image_engine_files(paths); });
  auto done = job.wait(stop);
  // No result means the job itself threw or was stopped; an import that ran and failed carries its
  // error inside the result, checked next.
  if (!done) {
    if (job.failed()) return std::unexpected("导入任务异常结束：" + job.error_text());
    return std::unexpected(std::string("导入任务被中止"));
  }
  if (!*done) return std::unexpected(done->error());
  return std::optional<ImgEngine>(**done);
}

}  // namespace sx
