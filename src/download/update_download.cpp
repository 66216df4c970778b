#include "download/update_download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "download/lines.hpp"
#include "download/side_files.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {

namespace fs = std::filesystem;

std::string update_file_name(const std::string& url) {
  std::string s = url.substr(0, url.find('?'));
  auto slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  // "." and ".." would name the folder itself or its parent.
  if (name.empty() || name == "." || name == "..") return "Sarvenix-update.exe";
  return name;
}

bool update_url_allowed(const std::string& url) {
  if (starts_with(url, "https://")) return true;
  if (!starts_with(url, "http://")) return false;
  // Plain http only to this machine (tests stand in for the release host);
  // anywhere else a package could be swapped on the way.
  std::string_view rest = std::string_view(url).substr(7);
  if (rest.starts_with("[::1]")) return rest.size() == 5 || rest[5] == ':' || rest[5] == '/';
  auto host = url_host(url);
  return host && host->find('@') == std::string::npos && is_loopback_host(*host);
}

// The package waits in this account's own cache folder (the data folder of a
// portable copy, or when no home is known): one fixed name in the shared
// temporary folder belonged to whichever account made it first, and nobody
// else could update.
std::expected<fs::path, std::string> update_folder() {
  auto cache = xdg_cache_home();
  fs::path base = portable_base() || !cache ? data_dir() : *cache / "Sarvenix";
  std::error_code ec;
  fs::create_directories(base, ec);
  fs::path dir = base / "update";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("无法创建更新文件夹 " + path_text(dir) + "：" + errno_text(errno));
  struct stat st{};
  // lstat: a link planted under this name must not redirect the package.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected("无法读取更新文件夹 " + path_text(dir) + "：" + errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected("更新文件夹 " + path_text(dir) + " 不属于当前用户，请删除它后再试");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected("无法设置更新文件夹的权限：" + errno_text(errno));
  return dir;
}

namespace {

fs::path noted_sha256_path(const fs::path& part) { return fs::path(path_text(part) + ".sha256"); }

// What is kept in the folder belongs to the package whose checksum was noted
// beside it. Another package behind the same address (a newer release) can
// never be finished from those bytes, and with one server and no listed size
// nothing else would ever tell: it starts from zero. The very package, found
// whole, is handed out as it is.
std::expected<bool, std::string> prepare_for_package(const fs::path& target, const std::string& want) {
  const fs::path part = part_path(target), noted = noted_sha256_path(part);
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(target, ec)) && file_sha256(target) == want) return true;
  auto kept_for = read_file(noted);
  std::string kept = kept_for ? to_lower_ascii(trim_ascii(*kept_for)) : std::string();
  if (kept != want) {
    for (const fs::path& p : {target, part, seg_state_path(part), part_meta_path(part)}) fs::remove(p, ec);
    if (auto w = write_file_atomic(noted, want, {.mode = 0600}); !w) return std::unexpected(w.error());
  }
  return false;
}

// The download; with `want` (a checksum) for that package only.
std::expected<std::string, std::string> fetch_update(App& app, const std::string& url,
                                                     const DownloadTiming& timing, const std::string& want) {
  if (!update_url_allowed(url)) return std::unexpected("更新地址不对");
  auto dir = update_folder();
  if (!dir) return std::unexpected("下载新版本失败：" + dir.error());
  fs::path target = *dir / update_file_name(url);
  // Names inside the folder are ours; a link under one of them is removed
  // rather than written through.
  fs::path part = part_path(target);
  for (const fs::path& p : {target, part, seg_state_path(part), part_meta_path(part), noted_sha256_path(part)}) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(p, ec))) fs::remove(p, ec);
  }
  auto job = begin_download_job(app.state, "update", timing.claim_wait);
  if (!job) return std::unexpected("下载新版本失败：" + std::string(kDownloadBusyText));
  const CancelFlag& cancel = job->cancel();
  // Only once the job is ours: a running download's part is never touched.
  if (!want.empty()) {
    auto whole = prepare_for_package(target, want);
    if (!whole) return std::unexpected("下载新版本失败：" + whole.error());
    if (*whole) return path_text(target);
  }
  DownloadRoute route;
  route.label = "更新";
  route.connections = 1;
  route.timeout_secs = 45;
  route.sole_line = true;
  auto r = download_files(app, "update", {DownloadFile{url, target, 0}}, route, cancel, timing);
  if (!r) {
    const auto& e = r.error();
    return std::unexpected("下载新版本失败：" +
                           (e.kind == DownloadError::Kind::Cancelled ? std::string("已取消")
                                                                     : e.message));
  }
  std::error_code ec;
  fs::remove(noted_sha256_path(part), ec);
  return path_text(target);
}

}  // namespace

std::expected<std::string, std::string> download_update(App& app, const std::string& url,
                                                        const DownloadTiming& timing) {
  return fetch_update(app, url, timing, "");
}

std::expected<std::string, std::string> download_update_checked(App& app, const std::string& url,
                                                                const std::string& sha256,
                                                                const DownloadTiming& timing) {
  std::string want = to_lower_ascii(sha256);
  bool hex = want.size() == 64 && want.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex) return std::unexpected("这个更新没有附带安装包的校验值，无法确认安装包完整，请去下载页手动下载");
  auto r = fetch_update(app, url, timing, want);
  if (!r) return r;
  auto got = file_sha256(fs::path(*r));
  if (got != want) {
    std::error_code ec;
    fs::remove(fs::path(*r), ec);
    return std::unexpected("下载的安装包校验不通过（可能被篡改或下载出错），已删除，请重试或去下载页手动下载");
  }
  return r;
}

namespace {

CmdResult download_update_cmd(CallContext& c, Args& a) {
  auto url = a.str("url");
  auto sha = a.opt_str("sha256");
  if (!a.ok()) return args_failed(a);
  auto r = download_update_checked(c.app, url, sha.value_or(""));
  if (!r) return std::unexpected(r.error());
  return *r;
}

}  // namespace

void register_update_commands(CommandTable& t) {
  t.add("download_update", RunKind::Task, download_update_cmd);
}

}  // namespace sx
