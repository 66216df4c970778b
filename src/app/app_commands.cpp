// Commands the dispatcher carries out itself.
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/mcp_config.hpp"
#include "imagegen/lora_dir.hpp"
#include "imagegen/works_dir.hpp"
#include "util/atomic_file.hpp"
#include "util/hosts.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {

// A file that cannot be read and one that is not UTF-8 both give an empty string, so callers
// cannot tell these cases from an empty file.
std::string read_mcp_config() {
  auto t = read_file(data_dir() / "mcp.json");
  if (!t || !is_valid_utf8(*t)) return {};
  return *t;
}

namespace {

// Only handed to the page as a starting text; nothing here writes it to disk.
const char* kDefaultMcpConfig = "{\n  \"mcpServers\": {\n  }\n}";

// The theme is used only after a.ok() confirms the arguments, and the window is checked before its
// theme is set.
CmdResult set_window_theme(CallContext& c, Args& a) {
  auto theme = a.str("theme");
  if (!a.ok()) return args_failed(a);
  if (!c.window.is_webview_window) return std::unexpected("current webview is not a WebviewWindow");
  c.app.windows.set_theme(c.window, theme);
  return nullptr;
}

// Answers with a two-element array, the text first and the file's path second. A blank file gets
// the default, while text that is not valid JSON goes back unchanged, since nothing here parses
// it.
CmdResult mcp_config(CallContext&, Args&) {
  std::string text = read_mcp_config();
  if (trim_unicode(text).empty()) text = kDefaultMcpConfig;
  OJson out = OJson::array();
  out.push_back(text);
  out.push_back(path_text(data_dir() / "mcp.json"));
  return out;
}

// The folder depends on the settings, so each call takes a fresh snapshot.
CmdResult lora_dir_path(CallContext& c, Args&) {
  return OJson(path_text(lora_dir(settings_snapshot(c.app.state))));
}

CmdResult images_dir_path(CallContext&, Args&) { return OJson(path_text(works_dir())); }

// The product's web site, a build setting; empty when the build names none.
CmdResult website_url(CallContext&, Args&) { return OJson(host_website()); }

}  // namespace

void register_app_commands(CommandTable& t) {
  t.add("set_window_theme", RunKind::Immediate, set_window_theme);
  t.add("mcp_config", RunKind::Immediate, mcp_config);
  t.add("lora_dir_path", RunKind::Immediate, lora_dir_path);
  t.add("images_dir_path", RunKind::Immediate, images_dir_path);
  t.add("website_url", RunKind::Immediate, website_url);
  register_open_commands(t);
  register_autostart_commands(t);
}

}  // namespace sx
