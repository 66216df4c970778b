#include "app/autostart.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

// A desktop entry's string value: backslash, line breaks and tabs escaped,
// and a leading space kept.
std::string escape_string_value(const std::string& v) {
  std::string out;
  for (char ch : v) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '\n') out += "\\n";
    else if (ch == '\t') out += "\\t";
    else if (ch == '\r') out += "\\r";
    else if (ch == ' ' && out.empty()) out += "\\s";
    else out += ch;
  }
  return out;
}

// A desktop entry's Exec value is read twice: first as a string value
// (where "\\" stands for one backslash), then as a command line (where
// inside double quotes ", `, $ and \ need a backslash, and % starts a field
// code). Escape for the second reading, then for the first.
std::string escape_exec_argument(const std::string& p) {
  std::string quoted;
  for (char ch : p) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += '\\';
    if (ch == '%') quoted += '%';
    quoted += ch;
  }
  return escape_string_value(quoted);
}

}  // namespace

fs::path autostart_icon_path() { return data_dir() / "sarvenix.png"; }

std::optional<fs::path> autostart_entry_path() {
  auto c = xdg_config_home();
  if (!c) return std::nullopt;
  return *c / "autostart" / "sarvenix.desktop";
}

std::expected<std::string, std::string> autostart_program_path() {
  const char* ai = std::getenv("APPIMAGE");
  if (ai && *ai && is_valid_utf8(ai)) return std::string(ai);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("找不到程序路径：" + ec.message());
  return exe.string();
}

std::string autostart_entry_text(const std::string& program, const std::string& icon) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Sarvenix\n"
         "Exec=\"" + escape_exec_argument(program) + "\" --autostart\n" +
         (icon.empty() ? std::string() : "Icon=" + escape_string_value(icon) + "\n") +
         "X-GNOME-Autostart-enabled=true\n"
         "Terminal=false\n";
}

std::expected<void, std::string> write_autostart_entry(bool on) {
  auto program = autostart_program_path();
  if (!program) return std::unexpected(program.error());
  auto file = autostart_entry_path();
  if (!file) return std::unexpected("找不到配置目录");
  std::error_code ec;
  if (!on) {
    // unlink, not remove: a folder that happens to carry the entry's name
    // is not ours to delete.
    (void)::unlink(file->c_str());
    return {};
  }
  fs::create_directories(file->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // The icon only once the window has written it, and only a path the
  // entry can hold as text.
  std::string icon;
  if (auto i = autostart_icon_path(); i.is_absolute() && fs::is_regular_file(i, ec) && is_valid_utf8(i.native()))
    icon = i.native();
  if (auto r = write_file_atomic(*file, autostart_entry_text(*program, icon)); !r)
    return std::unexpected("写入开机启动项失败：" + r.error());
  return {};
}

bool autostart_entry_exists() {
  auto file = autostart_entry_path();
  if (!file) return false;
  std::error_code ec;
  return fs::is_regular_file(*file, ec);
}

void refresh_autostart_entry() {
  if (autostart_entry_exists()) (void)write_autostart_entry(true);
}

}  // namespace sx
