// Saving what the page shows to a place the user picks: a text (a code block,
// an exported chat) or a picture (copied from its own file, or decoded from
// its data URL).
#include <filesystem>
#include <system_error>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/export.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/paths.hpp"

namespace sx {

namespace fs = std::filesystem;

namespace {

bool is_regular_file(const std::string& p) {
  std::error_code ec;
  // The error code overload makes a missing or unreadable path false instead of throwing.
  return !p.empty() && fs::is_regular_file(fs::path(p), ec);
}

// The extension of a path's last component: a "." after its first character.
std::string extension_of(const fs::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  // A name such as .png has no extension, while a.tar.gz gives gz.
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Drops folders and the last extension: pics/cat.png gives cat, and .png stays whole. A name
// ending in a slash gives an empty stem.
std::string stem_of(const std::string& file_name) {
  std::string name = fs::path(file_name).filename().string();
  if (name.empty()) return {};
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

// With cat.png from the page and a source ending in .webp, the proposal is cat.webp, since the
// copy keeps the source's format. Without a usable source or extension, the page's name stands.
std::string suggested_image_name(const std::string& file_name, const std::string& src_path) {
  if (!is_regular_file(src_path)) return file_name;
  std::string ext = extension_of(fs::path(src_path));
  if (ext.empty()) return file_name;
  std::string stem = stem_of(file_name);
  return (stem.empty() ? std::string("image") : stem) + "." + ext;
}

CmdResult save_image_file_with(Dialogs& dialogs, const std::string& file_name, const std::string& data_url,
                               const std::optional<std::string>& src_path, std::stop_token stop) {
  // A source that is gone or is no regular file counts as none, and the picture then comes from
  // the data URL.
  std::string src = src_path && is_regular_file(*src_path) ? *src_path : std::string();
  auto chosen = dialogs.save_file("保存图片", suggested_image_name(file_name, src), stop);
  // Cancelling is a success with a null value, so the page can tell it from an error.
  if (!chosen) return nullptr;
  if (!src.empty()) {
    std::error_code ec;
    // Copies the file's bytes unchanged, without touching the data URL.
    fs::copy_file(src, *chosen, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("保存失败：" + ec.message());
    return OJson(path_text(fs::path(*chosen)));
  }
  auto comma = data_url.find(',');
  if (comma == std::string::npos) return std::unexpected(std::string("图片数据不完整"));
  // Everything after the first comma is the payload: for data:image/png;base64,AAAA that is AAAA.
  // The part before it is not checked.
  auto bytes = base64_decode(std::string_view(data_url).substr(comma + 1));
  if (!bytes) return std::unexpected("图片数据不完整：" + bytes.error());
  if (auto w = write_file_direct(*chosen, *bytes); !w) return std::unexpected("保存失败：" + w.error());
  return OJson(path_text(fs::path(*chosen)));
}

CmdResult save_text_file_with(Dialogs& dialogs, const std::string& file_name, const std::string& content,
                              std::stop_token stop, const std::optional<std::string>& title) {
  // An empty title counts as none and gets the default.
  auto chosen = dialogs.save_file(title && !title->empty() ? *title : std::string("保存代码"), file_name, stop);
  if (!chosen) return nullptr;
  if (auto w = write_file_direct(*chosen, content); !w) return std::unexpected("保存失败：" + w.error());
  return OJson(path_text(fs::path(*chosen)));
}

namespace {

CmdResult save_image_file(CallContext& c, Args& a) {
  auto name = a.str("fileName");
  // Required even when a source path is given, because it is the fallback if that file is gone.
  auto data = a.str("dataUrl");
  auto src = a.opt_str("srcPath");
  if (!a.ok()) return args_failed(a);
  return save_image_file_with(c.app.dialogs, name, data, src, c.stop);
}

CmdResult save_text_file(CallContext& c, Args& a) {
  auto name = a.str("fileName");
  auto content = a.str("content");
  // An exported chat is no code: the page names its own dialog.
  auto title = a.opt_str("title");
  if (!a.ok()) return args_failed(a);
  return save_text_file_with(c.app.dialogs, name, content, c.stop, title);
}

}  // namespace

void register_export_commands(CommandTable& t) {
  // Both run as tasks because they wait for the user's choice in the dialog, which would hold up
  // the UI thread.
  t.add("save_image_file", RunKind::Task, save_image_file);
  t.add("save_text_file", RunKind::Task, save_text_file);
}

}  // namespace sx
