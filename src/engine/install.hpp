#pragma once
// The one-click install of llama-server: the newest Linux package of the
// release sources, downloaded, checked, unpacked and recorded.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "download/downloader.hpp"
#include "engine/engine_info.hpp"
#include "engine/release.hpp"
#include "hardware/hardware.hpp"
#include "network/net_status.hpp"

namespace sx {

struct App;
class Runtime;

// The time constants and stand-ins of an install, shrunk or replaced by tests.
struct EngineInstallOptions {
  std::string repo = "ggml-org/llama.cpp";
  ReleaseFetchOptions fetch;
  std::chrono::milliseconds resolve_limit{8000};
  // Addresses of a host in the resolver's order; empty: the system resolver.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  std::uint64_t timeout_secs = 45;
  double min_speed = 153600;  // bytes/s, on every source but the last
  DownloadTiming timing;
};

// One download attempt of a source: an optional address pin and the text
// added to the source's label.
struct ServerAttempt {
  std::optional<RoutePin> pin;
  std::string suffix;
};

// The package chosen from a release list.
struct EnginePackage {
  std::string tag;
  Asset asset;
  std::string variant;  // "vulkan" or "cpu"
};

std::optional<Asset> find_asset(const std::vector<Asset>& assets,
                                const std::vector<std::string>& patterns);
// The first release with a package for the backend; else the text of the last
// release tried.
std::expected<EnginePackage, std::string> choose_engine_package(const std::vector<Release>& releases,
                                                                const std::string& backend);

// One attempt per resolved address of the address's host when it has two or
// more, else a single unpinned attempt. Resolution is bounded.
std::vector<ServerAttempt> expand_source_servers(Runtime& rt, const std::string& url,
                                                 const EngineInstallOptions& opt = {},
                                                 std::stop_token stop = {});

// Windows executables in the folder built for another machine than x86-64,
// as "name（arch）", sorted.
std::vector<std::string> check_exe_architecture(const std::filesystem::path& folder);
std::optional<std::string> pe_machine_arch(const std::filesystem::path& file);

// Whether an executable may be fetched from this address: https, or plain
// http to this machine's loopback.
bool engine_download_allowed(const std::string& url);

// Installers of engine folders hold this while they write: two at once would
// unpack into the same folder. Empty when another one holds it. The chat
// engine and the image engine (engines/sd) each have their own.
enum class EngineFolder { Chat, Image };
std::unique_lock<std::mutex> try_lock_engine_folders(EngineFolder which = EngineFolder::Chat);
inline constexpr const char* kEngineBusyText = "另一个引擎安装或导入正在进行，请等它结束后再试";

// The release list of the first source that answers one `usable` accepts;
// else one note per source: "{label}：{failure}" or "{label}：{unusable_note}".
std::expected<std::vector<Release>, std::vector<std::string>> first_release_list(
    const std::vector<ReleaseSource>& sources, const ReleaseFetchOptions& fetch,
    const std::function<bool(const std::vector<Release>&)>& usable, const std::string& unusable_note);

// Why no source delivered a package: stopped by the user, or one note per
// line tried ("{label}：{reason}").
struct PackageFetchFailure {
  bool cancelled = false;
  std::vector<std::string> notes;
};

// Downloads one engine package to `package`, trying the sources in order
// (each node's servers one after another), https only (loopback aside), with
// the minimum speed on every source but the last; a listed digest must match.
std::expected<void, PackageFetchFailure> download_engine_package(
    App& app, const std::vector<ReleaseSource>& sources, const Asset& asset,
    const std::filesystem::path& package, const std::string& progress_id, const CancelFlag& cancel,
    std::stop_token stop, const EngineInstallOptions& opt);

// Empties `install_dir`, unpacks the package into it as a blocking job and
// deletes the package when that worked; the error is the user's text.
std::expected<void, std::string> unpack_engine_package(App& app, const std::filesystem::path& package,
                                                       const std::filesystem::path& install_dir,
                                                       std::stop_token stop);

// What differs between the engines once their package is chosen.
struct PackageInstall {
  std::string progress_id;
  std::string server_name;  // the executable to find in the unpacked tree
  std::function<std::string(const std::string& joined_notes)> download_failed;
  std::function<std::expected<void, std::string>(const EngineInfo&)> write;  // the record
};

// Downloads the chosen package, unpacks it into `install_dir`, finds the
// server there and writes the record: the recorded engine, "已取消", or the
// failure text.
std::expected<EngineInfo, std::string> install_engine_package(
    App& app, const std::vector<ReleaseSource>& sources, const EnginePackage& pkg,
    const std::filesystem::path& install_dir, const std::filesystem::path& package, const CancelFlag& cancel,
    std::stop_token stop, const EngineInstallOptions& opt, const PackageInstall& how);

std::expected<EngineInfo, std::string> install_llama_engine(App& app, const Settings& s,
                                                            const NetStatus& net, const Hardware& hw,
                                                            const CancelFlag& cancel, bool force,
                                                            std::stop_token stop,
                                                            const EngineInstallOptions& opt = {});

// After an engine was recorded by any path: the old model records no longer
// hold, and a failed install's box beside the engine is cleared.
void engine_recorded(App& app);

// The body of the install_engine command.
std::expected<EngineInfo, std::string> install_engine(App& app, bool force, std::stop_token stop,
                                                      const EngineInstallOptions& opt = {});

}  // namespace sx
