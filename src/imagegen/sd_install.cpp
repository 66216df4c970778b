/*
 * Picks a package from a release listing and hands it to the shared engine installer. The command
 * body takes the folder lock and gathers hardware, settings, network state and a cancel flag. The
 * install proper then lists releases, chooses a package, compares it with the record and checks
 * the names before anything is downloaded. The lock lives until the command returns, so it covers
 * the reading of the old record as well as the unpacking.
 */
#include "imagegen/sd_install.hpp"

#include "app/app.hpp"
#include "download/progress.hpp"
#include "hardware/hardware_info.hpp"
#include "network/net_status.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Decides whether a source's listing is usable. It looks at the prefix alone, so an accepted
// listing may still hold no Linux package and fail in choose_sd_package.
bool has_sd_asset(const std::vector<Release>& releases) {
  for (auto& r : releases)
    for (auto& a : r.assets)
      if (a.name.starts_with("sd-")) return true;
  return false;
}

}  // namespace

std::optional<Asset> find_sd_asset(const std::vector<Asset>& assets, const std::vector<std::string>& required,
                                   const std::vector<std::string>& excluded) {
  for (auto& a : assets) {
    std::string n = to_lower_ascii(a.name);
    if (n.size() <= 3 || !n.starts_with("sd-") || !n.ends_with(".zip")) continue;
    bool ok = true;
    // The name was lower-cased but these words are not, so callers must pass them in lower case.
    // An empty list rules nothing out.
    for (auto& w : required) ok = ok && n.find(w) != std::string::npos;
    for (auto& w : excluded) ok = ok && n.find(w) == std::string::npos;
    if (ok) return a;
  }
  return std::nullopt;
}

std::expected<EnginePackage, std::string> choose_sd_package(const std::vector<Release>& releases,
                                                            const std::string& backend) {
  for (auto& r : releases) {
    // Any backend but "cpu", "cuda" included, asks for Vulkan. Both builds are tried before moving
    // to the next release: if the first has only the CPU zip and the second has Vulkan, the first
    // one's CPU build is taken.
    if (backend != "cpu")
      if (auto a = find_sd_asset(r.assets, {"linux", "vulkan"}, {"arm64", "aarch64"}))
        return EnginePackage{r.tag_name, *a, "vulkan"};
    // GPU packages can carry "x86_64" in their names too, hence the excluded words.
    if (auto a = find_sd_asset(r.assets, {"linux", "x86_64"}, {"vulkan", "rocm"}))
      return EnginePackage{r.tag_name, *a, "cpu"};
  }
  return std::unexpected(std::string("发布页里没找到 Linux 版画图引擎"));
}

std::expected<ImgEngine, std::string> install_sd_engine(App& app, const Settings& s, const NetStatus& net,
                                                        const Hardware& hw, const CancelFlag& cancel,
                                                        std::stop_token stop, EngineInstallOptions opt) {
  opt.repo = kSdRepo;
  auto sources = release_sources(s, net.gh_ok, opt.repo);

  auto listed = first_release_list(sources, opt.fetch, has_sd_asset, "没有画图引擎的版本信息（镜像服务可能需要更新）");
  if (!listed) return std::unexpected("获取画图引擎版本失败（" + join(listed.error(), "；") + "）");
  const std::vector<Release>& releases = *listed;

  auto pkg = choose_sd_package(releases, hw.backend);
  if (!pkg) return std::unexpected(pkg.error());

  // read_image_engine yields nothing when the recorded server is gone, so a deleted build is
  // installed again rather than reported as current.
  if (auto cur = read_image_engine(); cur && cur->tag == pkg->tag && cur->variant == pkg->variant) return *cur;

  // The tag and the asset name come from a remote listing and become a
  // folder that is emptied and a file that is written: each must be one
  // plain path component right inside the engine folder.
  const fs::path base = image_engine_dir();
  const fs::path install_dir = base / (pkg->tag + "-" + pkg->variant);
  const fs::path downloads = base / "downloads";
  const fs::path package = downloads / pkg->asset.name;
  // Joining an absolute name drops the left side, and a name like "a/b" adds a level; either way
  // the parent no longer equals the expected folder.
  if (!safe_release_tag(pkg->tag) || install_dir.parent_path() != base)
    return std::unexpected("画图引擎版本名称不安全：" + utf8_lossy(pkg->tag));
  if (!safe_asset_name(pkg->asset.name) || package.parent_path() != downloads)
    return std::unexpected("画图引擎包名称不安全：" + utf8_lossy(pkg->asset.name));

  PackageInstall how;
  how.progress_id = kSdProgressId;
  how.server_name = "sd-server";
  how.download_failed = [](const std::string& notes) { return "画图引擎下载失败（" + notes + "）"; };
  how.write = write_image_engine;
  return install_engine_package(app, sources, *pkg, install_dir, package, cancel, stop, opt, how);
}

std::expected<ImgEngine, std::string> install_image_engine(App& app, std::stop_token stop,
                                                           const EngineInstallOptions& opt) {
  // Refused, not queued: a second writer would unpack into the same folder.
  auto lock = try_lock_engine_folders(EngineFolder::Image);
  if (!lock) return std::unexpected(std::string(kEngineBusyText));
  auto hw = hardware_info(app, false, stop);
  if (!hw) return std::unexpected(hw.error());
  Settings s = settings_snapshot(app.state);
  NetStatus net = cached_network_status(app.state);
  // The same id is used for the installer's progress and the error status below, so the flag and
  // the events belong to one download entry.
  CancelFlag cancel = register_download(app.state, kSdProgressId);
  auto r = install_sd_engine(app, s, net, *hw, cancel, stop, opt);
  // A cancel is recognised by its exact error text and sends no "error" status; changing that text
  // means changing this comparison.
  if (!r && r.error() != "已取消") emit_download_status(app, kSdProgressId, "error", r.error());
  return r;
}

}  // namespace sx
