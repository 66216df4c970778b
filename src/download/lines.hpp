#pragma once
// Download lines: the addresses of a repository's files on every line, and
// the driver that fetches one job's files over the lines in order, passing
// over them again a few times before it gives up.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.hpp"
#include "download/downloader.hpp"
#include "download/progress.hpp"
#include "hardware/sysinfo.hpp"
#include "network/net_status.hpp"
#include "util/http.hpp"

namespace sx {

struct App;

// One repository file a job wants on disk.
struct RepoFileTarget {
  std::string repo;  // owner/name, put into addresses as it is
  std::string path;  // path inside the repository, "/"-separated
  std::uint64_t size = 0;  // expected bytes; 0 = unknown
  std::filesystem::path dest;
  std::string sha256;  // the content digest the listing gives; empty when none
};

// Maps (repository id, file path) to the file's address on one line.
using UrlBuilder = std::function<std::string(const std::string& repo, const std::string& path)>;

// One candidate line of a job.
struct DownloadLine {
  std::optional<double> min_speed;  // bytes/s; a slower line is given up
  std::string label;
  HttpHeaders headers;
  UrlBuilder build_url;
  std::optional<RoutePin> pin;
};

// Labels of the lines.
inline constexpr const char* kLineOfficial = "官方源";
inline constexpr const char* kLineMirror = "加速服务";
inline constexpr const char* kLineModelScope = "加速服务 2";

// The time constants of the driver, shrunk by tests.
struct LineDriverTiming {
  unsigned passes = 4;
  unsigned pause_steps = 10;  // before every pass but the first
  std::chrono::milliseconds pause_step{1000};
  std::chrono::milliseconds probe_connect{4000};  // the ModelScope probe
  std::chrono::milliseconds probe_total{8000};
  DownloadTiming download;  // handed to every download_files call
};

// The mounted disks the free-space check looks at; nothing = the system's.
using DiskLister = std::function<std::vector<SysDisk>()>;

// Fetches every target over the lines that suit the network status and the
// settings, in up to four passes. Blocking: run it on a task thread. The
// error is the user's text ("已取消" after a cancel).
std::expected<void, std::string> download_files_any_line(
    App& app, const std::string& id, const std::vector<RepoFileTarget>& targets,
    const Settings& settings, const NetStatus& net, const CancelFlag& cancel,
    const LineDriverTiming& timing = {}, const DiskLister& disks = {});

// The ordered lines of a job, as the driver builds them. The ModelScope
// line is added only when `modelscope_has_all` (asked only where that line
// could come in) says every target is there.
std::vector<DownloadLine> build_download_lines(
    const Settings& settings, const NetStatus& net,
    const std::function<bool()>& modelscope_has_all);

// Connections of a line by its label: nodes 6, the two mirror lines 4, else 8.
unsigned line_connections(std::string_view label);

// The HuggingFace base address from the custom_mirror setting.
std::string hf_endpoint(std::string_view custom_mirror);
std::string hf_file_url(std::string_view custom_mirror, const std::string& repo,
                        const std::string& path);
std::string hf_mirror_file_url(const std::string& repo, const std::string& path);
std::string modelscope_file_url(const std::string& repo, const std::string& path);
std::string node_file_url(std::string_view node_url, const std::string& repo,
                          const std::string& path);
// Every "/"-separated segment percent-encoded, empty segments kept.
std::string encode_repo_path(std::string_view path);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string encode_path_segment(std::string_view text);
// The host of an address, or nothing.
std::optional<std::string> url_host(std::string_view url);
// The port a connection to the address goes to: its explicit port, else 443
// for https and 80 for http; nothing for other schemes or a bad port.
std::optional<unsigned> url_effective_port(std::string_view url);
// True for 127.0.0.0/8, ::1 and "localhost": traffic that never leaves the
// machine.
bool is_loopback_host(std::string_view host);

// The address is on the public mirror's server: same scheme, host (in any
// letter case) and port.
bool is_hf_mirror_address(std::string_view url);
// The address is on the hub's own server (the default HuggingFace endpoint),
// in any spelling of scheme, host and port.
bool is_hf_hub_address(std::string_view url);

// The Authorization header of the hf_token setting for requests to `base`;
// empty when the token is blank, when the base is not the hub's own server
// (a custom or the public mirror), or when it would carry it in the clear.
HttpHeaders hf_auth_headers(const Settings& settings, std::string_view base);

// True when the address serves a file of that size (0: any size): one
// ranged request for the first byte.
bool probe_ranged_file(const HttpClient& client, const std::string& url, std::uint64_t size);

}  // namespace sx
