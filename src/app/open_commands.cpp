// Handing links, files and update packages to the desktop, and the
// client-configuration feed.
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "util/hosts.hpp"
#include "util/http.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

// Only addresses a browser or mail program should see; anything else
// (file:, javascript:, a desktop entry) could run something.
bool openable_link(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = to_lower_ascii(url.substr(0, colon));
  if (scheme == "mailto") return colon + 1 < url.size();
  if (scheme != "http" && scheme != "https") return false;
  return url.compare(colon, 3, "://") == 0 && url.size() > colon + 3;
}

// A file the desktop would run rather than show: a desktop entry or
// anything with an execute bit.
bool would_launch(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ends_with(to_lower_ascii(p.filename().string()), ".desktop") || (st.st_mode & 0111) != 0;
}

CmdResult from_error(const std::optional<std::string>& e) {
  if (e) return std::unexpected(*e);
  return nullptr;
}

CmdResult open_url(CallContext& c, Args& a) {
  std::string url = a.str("url");
  if (!a.ok()) return args_failed(a);
  if (!openable_link(url)) return std::unexpected("只能打开网页或邮件链接（http、https、mailto）");
  return from_error(c.app.opener.open(url));
}

CmdResult open_path(CallContext& c, Args& a) {
  std::string path = a.str("path");
  if (!a.ok()) return args_failed(a);
  // Only a path: the opener would take an address (and its handler) too.
  if (path.empty() || path[0] != '/') return std::unexpected("只能打开本机上的文件或文件夹：" + path);
  if (would_launch(path)) return from_error(c.app.opener.reveal(path));
  return from_error(c.app.opener.open(path));
}

CmdResult install_update(CallContext& c, Args& a) {
  std::string path = a.str("path");
  if (!a.ok()) return args_failed(a);
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return std::unexpected("安装包不见了，请重新下载");
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".dmg") == 0)
    return from_error(c.app.opener.open(path));
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  return from_error(c.app.opener.reveal(real.string()));
}

// The feed is read here rather than by the page: the configuration service
// is another origin, and the page's policy only lets it reach the local
// engines.
CmdResult client_config(CallContext& c, Args&) {
  auto bases = config_service_bases();
  if (bases.empty()) return std::unexpected("没有配置服务");
  HttpClientOptions o;
  o.connect_timeout = std::chrono::milliseconds(8000);
  o.total_timeout = std::chrono::milliseconds(8000);
  auto client = HttpClient::create(o);
  if (!client) return std::unexpected(client.error());
  std::string last = "没有配置服务";
  for (const auto& b : bases) {
    HttpRequest rq;
    rq.url = b + "/api.php?act=client_config";
    rq.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
    auto r = client->fetch(rq, 1u << 20, [&] { return c.stop.stop_requested(); });
    if (!r) {
      last = http_error_text(r.error());
      continue;
    }
    auto j = OJson::parse(r->body, nullptr, false);
    if (j.is_discarded()) {
      last = "配置内容不是 JSON";
      continue;
    }
    return j;
  }
  return std::unexpected(last);
}

}  // namespace

void register_open_commands(CommandTable& t) {
  t.add("open_url", RunKind::Immediate, open_url);
  // These two may wait on the session bus for the file manager: never on
  // the window's thread.
  t.add("open_path", RunKind::Task, open_path);
  t.add("install_update", RunKind::Task, install_update);
  t.add("client_config", RunKind::Task, client_config);
}

}  // namespace sx
