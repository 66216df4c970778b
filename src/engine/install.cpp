/*
 * Brings a llama-server package from the release sources onto disk and records it as the chat
 * engine. install_engine takes the chat lock, gathers hardware, settings and network state and
 * hands them to install_llama_engine, which picks a release and ends early when the recorded
 * engine already matches. Otherwise install_engine_package downloads, unpacks, looks for the
 * server and writes the record, in that order, since each step works on what the one before left
 * on disk. Failures travel up as text for the user, gathered per source while listing and
 * downloading. The lock is held until install_engine returns.
 */
#include "engine/install.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "app/app.hpp"
#include "app/settings_store.hpp"
#include "download/lines.hpp"
#include "engine/extract.hpp"
#include "hardware/hardware_info.hpp"
#include "network/net_status.hpp"
#include "util/digest.hpp"
#include "util/paths.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

// Ties the cancel flag, the download progress and the final status together: all of them must use
// this one id.
constexpr const char* kProgressId = "engine";
constexpr std::uint16_t kExpectedMachine = 0x8664;

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (auto& s : v) {
    // The test looks at the text so far, not at the index, so empty leading elements add no
    // separator: {"", "a"} gives "a".
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

bool contains_all(const std::string& s, const std::vector<std::string>& pats) {
  for (auto& p : pats)
    if (s.find(p) == std::string::npos) return false;
  return true;
}

// Lists the host's IPv4 and IPv6 addresses as text, in resolver order. A failed lookup gives an
// empty list, which expand_source_servers treats like a host with a single address.
std::vector<std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may return the same address once per type; asking for
  // streams avoids those repeats.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), "443", &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (::inet_ntop(a->ai_family, src, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}


std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift: p[3] << 24 in plain int would reach the sign
// bit for bytes of 0x80 and above.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Function-local statics give one mutex per engine kind for the whole process, so a chat install
// and an image install don't block each other.
std::mutex& engine_folders_mutex(EngineFolder which) {
  static std::mutex chat, image;
  return which == EngineFolder::Image ? image : chat;
}

}  // namespace

std::unique_lock<std::mutex> try_lock_engine_folders(EngineFolder which) {
  return std::unique_lock<std::mutex>(engine_folders_mutex(which), std::try_to_lock);
}

// Returns the first archive in listing order whose lower-cased name contains every pattern. The
// patterns must be lower case themselves, and their order in the name doesn't matter.
std::optional<Asset> find_asset(const std::vector<Asset>& assets,
                                const std::vector<std::string>& patterns) {
  for (auto& a : assets) {
    std::string n = to_lower_ascii(a.name);
    if (n.empty() || n.starts_with("cudart")) continue;
    if (!n.ends_with(".tar.gz") && !n.ends_with(".zip")) continue;
    // The name becomes the package's file name under downloads/.
    if (!safe_asset_name(a.name)) continue;
    if (contains_all(n, patterns)) return a;
  }
  return std::nullopt;
}

// Walks the releases in the given order and stops at the first one with a fitting package, so a
// release that lacks one falls through to the next. An empty list would give an empty error text;
// install_llama_engine rejects such a list beforehand.
std::expected<EnginePackage, std::string> choose_engine_package(const std::vector<Release>& releases,
                                                                const std::string& backend) {
  std::string last;
  for (auto& r : releases) {
    if (safe_release_tag(r.tag_name)) {
      if (backend != "cpu")
        if (auto a = find_asset(r.assets, {"bin-ubuntu-vulkan", "x64"}))
          return EnginePackage{r.tag_name, *a, "vulkan"};
      // These two patterns also fit a Vulkan name. If "bin-ubuntu-vulkan-x64" is listed before
      // "bin-ubuntu-x64", this lookup returns the Vulkan asset and the name test turns it down;
      // the next lookup, with the joined pattern, then reaches the plain package.
      if (auto a = find_asset(r.assets, {"bin-ubuntu", "x64"});
          a && to_lower_ascii(a->name).find("vulkan") == std::string::npos)
        return EnginePackage{r.tag_name, *a, "cpu"};
      if (auto a = find_asset(r.assets, {"bin-ubuntu-x64"})) return EnginePackage{r.tag_name, *a, "cpu"};
    }
    // Reached when this release gave nothing, also when its tag was refused. The text names its
    // Ubuntu assets and overwrites that of the release before.
    std::vector<std::string> ubuntu;
    for (auto& a : r.assets)
      if (a.name.find("ubuntu") != std::string::npos) ubuntu.push_back(a.name);
    last = "在 llama.cpp 的发布页里没找到 Linux 版引擎包（" + utf8_lossy(r.tag_name) + " 里对应本系统的包：" +
           (ubuntu.empty() ? std::string("无") : utf8_lossy(join(ubuntu, "、"))) + "）";
  }
  return std::unexpected(last);
}

// An invalid address, a failed or overdue lookup and a host with fewer than two addresses all end
// in the single unpinned attempt, so the download is still tried with ordinary resolution.
std::vector<ServerAttempt> expand_source_servers(Runtime& rt, const std::string& url,
                                                 const EngineInstallOptions& opt,
                                                 std::stop_token stop) {
  const std::vector<ServerAttempt> single{{std::nullopt, ""}};
  auto host = url_host(url);
  if (!host) return single;
  // The job gets its own copies of the resolver and the host, because it may still be running
  // after this function has returned.
  auto resolve = opt.resolve ? opt.resolve : system_resolve;
  // The resolver has no time limit of its own: it runs as a job, and a job
  // that overruns is left to finish on its own.
  auto job = rt.blocking([resolve, h = *host] { return resolve(h); });
  auto addrs = job.wait(stop, opt.resolve_limit);
  if (!addrs) return single;
  // Only neighbouring repeats are dropped: A, A, B becomes A, B, while A, B, A stays at three
  // attempts. The resolver's order is kept.
  std::vector<std::string> uniq;
  for (auto& a : *addrs)
    if (uniq.empty() || uniq.back() != a) uniq.push_back(a);
  if (uniq.size() < 2) return single;
  std::vector<ServerAttempt> out;
  for (std::size_t i = 0; i < uniq.size(); ++i)
    out.push_back({RoutePin{*host, uniq[i]}, " · 服务器" + std::to_string(i + 1)});
  return out;
}

// Yields text only for a readable PE file built for another machine. Nothing is returned for an
// x86-64 file, and equally for one that is too short, can't be opened or isn't PE, so an empty
// result doesn't prove a match.
std::optional<std::string> pe_machine_arch(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char head[64];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
  if (le16(head) != 0x5A4D) return std::nullopt;
  // The DOS header holds the offset of the PE header at byte 60. An offset past the end of the
  // file makes the next read fail. The six bytes read there are the four of the signature and the
  // two of the machine field.
  in.seekg(le32(head + 60));
  unsigned char pe[6];
  if (!in.read(reinterpret_cast<char*>(pe), sizeof pe)) return std::nullopt;
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return std::nullopt;
  std::uint16_t machine = le16(pe + 4);
  if (machine == kExpectedMachine) return std::nullopt;
  const char* arch = machine == 0x014C ? "x86" : machine == 0xAA64 ? "ARM64" : "其他架构";
  return path_text(file.filename()) + "（" + arch + "）";
}

// Looks at the folder's direct entries only. A folder that can't be listed gives an empty result,
// the same as one without mismatches. Sorting makes the result independent of the directory order.
std::vector<std::string> check_exe_architecture(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string ext = to_lower_ascii(it->path().extension().string());
    if (ext != ".exe" && ext != ".dll") continue;
    if (auto t = pe_machine_arch(it->path())) out.push_back(std::move(*t));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool engine_download_allowed(const std::string& url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = std::string_view(url).substr(7);
  // The order of the cuts matters: the path goes first, so an '@' inside it isn't taken for the
  // end of the user info; the user info goes next, since it may hold a ':' that would otherwise be
  // read as the start of the port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with("[::1]")) return rest.size() == 5 || rest[5] == ':';
  std::string_view host = rest.substr(0, rest.find(':'));
  if (host == "localhost") return true;
  in_addr a{};
  std::string h(host);
  // inet_pton takes only full dotted IPv4 text, so a host name that merely starts with "127."
  // fails. The usual loopback is 0x7F000001 in host order, and shifted by 24 that leaves 127; the
  // rest of the 127 block passes too.
  return ::inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// `usable` is called only for a list that was fetched and parsed. The notes of earlier sources are
// dropped as soon as one source succeeds.
std::expected<std::vector<Release>, std::vector<std::string>> first_release_list(
    const std::vector<ReleaseSource>& sources, const ReleaseFetchOptions& fetch,
    const std::function<bool(const std::vector<Release>&)>& usable, const std::string& unusable_note) {
  std::vector<std::string> notes;
  for (auto& src : sources) {
    auto r = fetch_releases(src.url, fetch);
    if (!r) notes.push_back(src.label + "：" + r.error());
    else if (!usable(*r)) notes.push_back(src.label + "：" + unusable_note);
    else return std::move(*r);
  }
  return std::unexpected(std::move(notes));
}

// Two nested loops: sources outside, the servers of one source inside. A failed attempt adds a
// note and moves on, cancelling ends both loops, and the first complete file whose digest matches,
// or that has none listed, ends the function.
std::expected<void, PackageFetchFailure> download_engine_package(
    App& app, const std::vector<ReleaseSource>& sources, const Asset& asset, const fs::path& package,
    const std::string& progress_id, const CancelFlag& cancel, std::stop_token stop,
    const EngineInstallOptions& opt) {
  PackageFetchFailure fail;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto& src = sources[i];
    DownloadFile file{src.rewrite(asset.browser_download_url), package, asset.size};
    if (!engine_download_allowed(file.url)) {
      fail.notes.push_back(src.label + "：只接受 https 下载地址");
      continue;
    }
    // Only the download nodes, whose labels release_sources_with starts with this word, are split
    // by server. Changing that label there would quietly turn the splitting off.
    std::vector<ServerAttempt> attempts = src.label.starts_with("镜像")
                                              ? expand_source_servers(app.rt, file.url, opt, stop)
                                              : std::vector<ServerAttempt>{{std::nullopt, ""}};
    for (auto& at : attempts) {
      DownloadRoute route;
      route.label = src.label + at.suffix;
      route.pin = at.pin;
      route.connections = 1;
      route.timeout_secs = opt.timeout_secs;
      // With three sources, the first and second must keep the minimum speed. The last is exempt,
      // because giving up on a slow transfer there would leave nothing to switch to.
      if (i + 1 < sources.size()) route.min_speed = opt.min_speed;
      auto r = download_files(app, progress_id, {file}, route, cancel, opt.timing);
      if (!r) {
        if (r.error().kind == DownloadError::Kind::Cancelled) {
          fail.cancelled = true;
          return std::unexpected(std::move(fail));
        }
        fail.notes.push_back(route.label + "：" + r.error().message);
        continue;
      }
      // A package is run as soon as it is unpacked: when the listing states
      // its digest, the bytes must match it.
      if (asset.sha256) {
        auto got = file_sha256(package);
        // The file is deleted at once so that the wrong bytes don't stay under the package's name.
        if (got != asset.sha256) {
          std::error_code ec;
          fs::remove(package, ec);
          fail.notes.push_back(route.label + "：文件校验失败（SHA-256 不符）");
          break;  // this source serves other bytes; the next one may not
        }
      }
      return {};
    }
  }
  return std::unexpected(std::move(fail));
}

// Replaces the whole folder rather than merging into it, so no files of an earlier install mix
// with the new ones. If extraction fails, the package stays on disk.
std::expected<void, std::string> unpack_engine_package(App& app, const fs::path& package,
                                                       const fs::path& install_dir, std::stop_token stop) {
  // The paths are captured by value because the job can outlive this call when the wait ends
  // early.
  auto job = app.rt.blocking([install_dir, package]() -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove_all(install_dir, ec);
    auto r = extract_archive(package, install_dir);
    if (!r) return r;
    fs::remove(package, ec);
    return {};
  });
  // Unpacking an engine takes seconds; the bound only guards a stuck disk.
  auto unpacked = job.wait(stop, std::chrono::minutes(30));
  // Two layers of result: the outer one is empty when the wait brought no result, the inner one
  // carries the extraction's own error. A failed job is told apart first, then a timeout from a
  // requested stop.
  if (!unpacked) {
    if (job.failed()) return std::unexpected("解压任务异常结束：" + job.error_text());
    if (!stop.stop_requested()) return std::unexpected(std::string("解压超时"));
    return std::unexpected(std::string("解压任务被中止"));
  }
  return *unpacked;
}

// The steps shared by the engines; `how` supplies their names, texts and record writer.
std::expected<EngineInfo, std::string> install_engine_package(
    App& app, const std::vector<ReleaseSource>& sources, const EnginePackage& pkg, const fs::path& install_dir,
    const fs::path& package, const CancelFlag& cancel, std::stop_token stop, const EngineInstallOptions& opt,
    const PackageInstall& how) {
  auto fetched = download_engine_package(app, sources, pkg.asset, package, how.progress_id, cancel, stop, opt);
  if (!fetched) {
    if (fetched.error().cancelled) return std::unexpected(std::string("已取消"));
    return std::unexpected(how.download_failed(join(fetched.error().notes, "；")));
  }
  if (auto u = unpack_engine_package(app, package, install_dir, stop); !u) return std::unexpected(u.error());
  auto server = find_engine_binary(install_dir, how.server_name);
  if (!server) return std::unexpected("解压后没找到 " + how.server_name);
  EngineInfo info{pkg.tag, pkg.variant, path_text(*server)};
  // The record comes last, so it names a server that was really found in the unpacked tree. If
  // writing it fails, the unpacked files stay but the install counts as failed.
  if (auto w = how.write(info); !w) return std::unexpected(w.error());
  return info;
}

std::expected<EngineInfo, std::string> install_llama_engine(App& app, const Settings& s,
                                                            const NetStatus& net, const Hardware& hw,
                                                            const CancelFlag& cancel, bool force,
                                                            std::stop_token stop,
                                                            const EngineInstallOptions& opt) {
  auto sources = release_sources(s, net.gh_ok, opt.repo);

  auto listed = first_release_list(
      sources, opt.fetch, [](const std::vector<Release>& r) { return !r.empty(); }, "没有版本信息");
  if (!listed)
    return std::unexpected("获取 llama.cpp 版本失败（" + join(listed.error(), "；") +
                           "）。可以稍后再试，也可以用「用已有的 llama.cpp」或「手动导入 zip」导入引擎");
  const std::vector<Release>& releases = *listed;

  auto pkg = choose_engine_package(releases, hw.backend);
  if (!pkg) return std::unexpected(pkg.error());

  // Without `force`, a record with the same tag and variant is returned without a download, unless
  // the server's folder holds executables for another machine. A server path without a folder part
  // skips that check.
  if (auto cur = read_engine_info(); cur && !force && cur->tag == pkg->tag && cur->variant == pkg->variant) {
    fs::path dir = fs::path(cur->server_path).parent_path();
    if (!fs::path(cur->server_path).has_parent_path() || check_exe_architecture(dir).empty()) return *cur;
  }

  const fs::path engines = engines_dir();
  // Tag and variant both go into the folder name, for example "b100-vulkan" beside "b100-cpu", so
  // the two variants of a release don't overwrite each other.
  const fs::path install_dir = engines / (pkg->tag + "-" + pkg->variant);
  const fs::path package = engines / "downloads" / pkg->asset.name;
  // Both names come from a remote listing: make sure neither leads out.
  if (install_dir.parent_path() != engines || package.parent_path() != engines / "downloads")
    return std::unexpected("引擎包名称不安全：" + utf8_lossy(pkg->asset.name));

  PackageInstall how;
  how.progress_id = kProgressId;
  how.server_name = "llama-server";
  how.download_failed = [](const std::string& notes) {
    return "引擎下载失败（" + notes + "）。可以用「用已有的 llama.cpp」或「手动导入 zip」导入引擎";
  };
  how.write = write_engine_info;
  return install_engine_package(app, sources, *pkg, install_dir, package, cancel, stop, opt, how);
}

// Takes the lock before anything else. Errors up to the hardware query are only returned; later
// ones are also sent to the page as a status.
std::expected<EngineInfo, std::string> install_engine(App& app, bool force, std::stop_token stop,
                                                      const EngineInstallOptions& opt) {
  // Refused, not queued: the page starts one install at a time, so a second
  // one is a stray call and must not write the folder the first one unpacks.
  auto lock = try_lock_engine_folders();
  if (!lock) return std::unexpected(std::string(kEngineBusyText));
  auto hw = hardware_info(app, false, stop);
  if (!hw) return std::unexpected(hw.error());
  Settings s = settings_snapshot(app.state);
  NetStatus net = cached_network_status(app.state);
  CancelFlag cancel = register_download(app.state, kProgressId);
  // The user's setting overrides the detected hardware, and must do so before the package is
  // chosen from the backend.
  if (s.engine_cpu) hw->backend = "cpu";
  auto r = install_llama_engine(app, s, net, *hw, cancel, force, stop, opt);
  if (!r) {
    // Compared with the exact text install_engine_package returns for a cancelled download; the
    // two must stay identical, or a cancel would be shown as an error.
    if (r.error() != "已取消") emit_download_status(app, kProgressId, "error", r.error());
    return r;
  }
  // Also runs when the recorded engine was kept, so the status of an earlier failed attempt is
  // cleared then too.
  engine_recorded(app);
  return r;
}

void engine_recorded(App& app) {
  reset_model_compat_records(app.state);
  emit_download_status(app, kProgressId, "reset", "");
}

}  // namespace sx
