#include "download/lines.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "app/app.hpp"
#include "download/segmented.hpp"
#include "download/side_files.hpp"
#include "network/nodes.hpp"
#include "util/hosts.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {
namespace fs = std::filesystem;

namespace {

constexpr double kLineMinSpeed = 1048576.0;

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string resolve_main(std::string_view base, const std::string& repo, const std::string& path) {
  return std::string(base) + "/" + repo + "/resolve/main/" + encode_repo_path(path);
}

bool visible_ascii(const std::string& v) {
  return std::ranges::all_of(v, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

bool parses_as_ip(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::optional<RoutePin> node_pin(const AccelNode& node, const std::string& ip) {
  if (!parses_as_ip(ip)) return std::nullopt;
  auto host = url_host(node.url);
  auto port = url_effective_port(node.url);
  if (!host || !port) return std::nullopt;
  return RoutePin{*host, ip, *port};
}

DownloadLine node_line(const AccelNode& node, std::string label, std::optional<RoutePin> pin) {
  DownloadLine l;
  l.label = std::move(label);
  std::string base = node.url;
  l.build_url = [base](const std::string& repo, const std::string& path) {
    return node_file_url(base, repo, path);
  };
  l.pin = std::move(pin);
  return l;
}

DownloadLine official_line(const Settings& s, std::optional<double> min_speed) {
  DownloadLine l;
  l.min_speed = min_speed;
  l.label = kLineOfficial;
  l.headers = hf_auth_headers(s, hf_endpoint(s.custom_mirror));
  std::string mirror = s.custom_mirror;
  l.build_url = [mirror](const std::string& repo, const std::string& path) {
    return hf_file_url(mirror, repo, path);
  };
  return l;
}

// What the targets still have to bring onto the disk: a whole file already
// in place needs nothing, a partial one only its missing bytes.
std::uint64_t bytes_needed(const std::vector<RepoFileTarget>& targets) {
  std::uint64_t need = 0;
  for (auto& t : targets) {
    std::error_code ec;
    auto st = fs::status(t.dest, ec);
    if (!ec && fs::is_regular_file(st)) {
      auto len = fs::file_size(t.dest, ec);
      if (!ec && len == t.size) continue;
    }
    need += t.size - std::min(t.size, part_bytes_kept(part_path(t.dest)));
  }
  return need;
}

// One decimal, in GB from 1 GB on and in MB below. The need is rounded up and
// the free space down, so a refusal never reads as two equal numbers.
std::string space_text(std::uint64_t bytes, bool round_up) {
  const bool gb = bytes >= (1ull << 30);
  double v = static_cast<double>(bytes) / (gb ? 1073741824.0 : 1048576.0) * 10.0;
  v = round_up ? std::ceil(v - 1e-9) : std::floor(v + 1e-9);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v / 10.0, gb ? "GB" : "MB");
  return buf;
}

bool modelscope_has_every_file(const std::vector<RepoFileTarget>& targets,
                               const LineDriverTiming& tm) {
  HttpClientOptions o;
  o.user_agent = "Sarvenix/0.1";
  o.connect_timeout = tm.probe_connect;
  o.total_timeout = tm.probe_total;
  auto client = HttpClient::create(o);
  if (!client) return false;
  std::vector<char> ok(targets.size(), 0);
  {
    std::vector<std::jthread> probes;
    probes.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i)
      probes.emplace_back([&, i] {
        ok[i] = probe_ranged_file(*client, modelscope_file_url(targets[i].repo, targets[i].path),
                                  targets[i].size);
      });
  }
  return std::ranges::all_of(ok, [](char v) { return v != 0; });
}

// What the targets hold on disk now: whole files, and the partial data of
// the others.
struct OnDisk {
  std::uint64_t whole = 0, parts = 0;
};
OnDisk bytes_on_disk(const std::vector<RepoFileTarget>& targets) {
  OnDisk on;
  for (auto& t : targets) {
    std::error_code ec;
    auto len = fs::file_size(t.dest, ec);
    if (!ec && (t.size == 0 || len == t.size)) {
      on.whole += len;
      continue;
    }
    on.parts += part_bytes_kept(part_path(t.dest));
  }
  return on;
}

bool is_mirror_label(const std::string& label) {
  return label == kLineMirror || label == kLineModelScope;
}

}  // namespace

// ---- addresses -------------------------------------------------------------

std::string encode_path_segment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string encode_repo_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out += encode_path_segment(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::string hf_endpoint(std::string_view custom_mirror) {
  std::string v = strip_trailing_slashes(trim_unicode(custom_mirror));
  if (v.empty()) return host_hf_endpoint();
  // The scheme as typed, in any letter case ("HTTPS://..."), written the
  // way every part of the program compares it.
  std::string head = to_lower_ascii(std::string_view(v).substr(0, 8));
  if (head.starts_with("http://")) return "http://" + v.substr(7);
  if (head.starts_with("https://")) return "https://" + v.substr(8);
  return "https://" + v;
}

std::string hf_file_url(std::string_view custom_mirror, const std::string& repo,
                        const std::string& path) {
  return resolve_main(hf_endpoint(custom_mirror), repo, path);
}

std::string hf_mirror_file_url(const std::string& repo, const std::string& path) {
  return resolve_main(host_hf_mirror(), repo, path);
}

std::string modelscope_file_url(const std::string& repo, const std::string& path) {
  return host_modelscope() + "/models/" + repo + "/resolve/master/" + encode_repo_path(path);
}

std::string node_file_url(std::string_view node_url, const std::string& repo,
                          const std::string& path) {
  return std::string(node_url) + "/hf/" + repo + "/resolve/main/" + encode_repo_path(path);
}

std::optional<std::string> url_host(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  if (auto again = rest.find("://"); again != std::string_view::npos) rest = rest.substr(0, again);
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<unsigned> url_effective_port(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = to_lower_ascii(url.substr(0, sep));
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::size_t colon = std::string_view::npos;
  if (auth.starts_with("[")) {
    auto close = auth.find(']');
    if (close != std::string_view::npos && close + 1 < auth.size() && auth[close + 1] == ':')
      colon = close + 1;
  } else {
    colon = auth.find(':');
  }
  if (colon != std::string_view::npos) {
    auto p = parse_u64(auth.substr(colon + 1));
    if (!p || *p == 0 || *p > 65535 || auth.substr(colon + 1).starts_with("+")) return std::nullopt;
    return static_cast<unsigned>(*p);
  }
  if (scheme == "https") return 443u;
  if (scheme == "http") return 80u;
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  std::string h = to_lower_ascii(host);
  if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  unsigned char b[16];
  if (::inet_pton(AF_INET, h.c_str(), b) == 1) return b[0] == 127;
  if (::inet_pton(AF_INET6, h.c_str(), b) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(b, b + 16, one);
  }
  return false;
}

bool is_hf_mirror_address(std::string_view url) {
  std::string mirror = host_hf_mirror();
  if (mirror.empty()) return false;
  auto a = server_origin(std::string(url)), m = server_origin(mirror);
  if (a && m) return *a == *m;
  auto a2 = url_origin(std::string(url)), m2 = url_origin(mirror);
  return a2 && m2 && *a2 == *m2;
}

bool is_hf_hub_address(std::string_view url) {
  auto a = server_origin(std::string(url)), hub = server_origin(host_hf_endpoint());
  return a && hub && *a == *hub;
}

HttpHeaders hf_auth_headers(const Settings& settings, std::string_view base) {
  std::string token = trim_unicode(settings.hf_token);
  if (token.empty()) return {};
  // The token is the user's key to the hub: it goes to the hub's own server
  // and nowhere else, however an address is spelled. Mirrors, the public one
  // and any the user typed, are somebody else's servers.
  if (!is_hf_hub_address(base) || is_hf_mirror_address(base)) return {};
  // Judged on the host libcurl connects to. A user name in front of it
  // ("http://localhost:1@elsewhere") is refused outright: it only serves to
  // make the address read as another host. Over plain http the token would
  // cross the network readable by anyone on the way; only traffic that stays
  // on this machine may go without TLS.
  auto url = parse_url(base);
  if (!url || url->has_userinfo) return {};
  if (url->scheme != "https" && !(url->scheme == "http" && is_loopback_host(url->host))) return {};
  return {{"Authorization", "Bearer " + token}};
}

bool probe_ranged_file(const HttpClient& client, const std::string& url, std::uint64_t size) {
  HttpRequest req;
  req.url = url;
  req.headers = {{"Range", "bytes=0-0"}};
  std::optional<HttpResponseHead> head;
  HttpHandlers h;
  // The verdict comes from the head alone; a server that ignores the range
  // must not send us the whole file.
  h.on_head = [&](const HttpResponseHead& hd) {
    head = hd;
    return false;
  };
  h.on_data = [](const char*, std::size_t) { return true; };
  (void)client.stream(req, h);
  if (!head) return false;
  // An error page or an API answer in place of the file.
  if (is_html_response(head->headers)) return false;
  if (const std::string* ct = head->header("content-type"); ct && visible_ascii(*ct)) {
    if (to_lower_ascii(*ct).find("json") != std::string::npos) return false;
  }
  if (head->status == 206) {
    auto total = content_range_total(head->headers);
    if (!total) return false;
    return size == 0 || *total == size;
  }
  if (head->status == 200) {
    if (!head->content_length) return false;
    return size == 0 || *head->content_length == size;
  }
  return false;
}

unsigned line_connections(std::string_view label) {
  if (label.starts_with("高速下载")) return 6;
  if (label == kLineMirror || label == kLineModelScope) return 4;
  return 8;
}

// ---- the line list -----------------------------------------------------------

std::vector<DownloadLine> build_download_lines(const Settings& s, const NetStatus& net,
                                               const std::function<bool()>& modelscope_has_all) {
  std::vector<DownloadLine> lines;
  bool hf_reachable_checked = net.checked && net.hf_ok;
  bool mirrors_allowed = s.hf_mirror != "off" && trim_unicode(s.custom_mirror).empty();

  if (hf_reachable_checked) lines.push_back(official_line(s, kLineMinSpeed));

  if (mirrors_allowed && !hf_reachable_checked && modelscope_has_all && modelscope_has_all()) {
    DownloadLine l;
    l.min_speed = kLineMinSpeed;
    l.label = kLineModelScope;
    l.build_url = modelscope_file_url;
    lines.push_back(std::move(l));
  }
  if (mirrors_allowed && (!net.checked || (!net.hf_ok && net.mirror_ok))) {
    DownloadLine l;
    l.min_speed = kLineMinSpeed;
    l.label = kLineMirror;
    l.build_url = hf_mirror_file_url;
    lines.push_back(std::move(l));
  }

  std::optional<AccelNode> retry_node;
  for (auto& node : ordered_download_lines(s)) {
    std::optional<RoutePin> pin;
    if (!s.preferred_line.empty() && node.url == s.preferred_line)
      pin = node_pin(node, s.preferred_ip);
    if (pin) {
      lines.push_back(node_line(node, "高速下载 · " + node.name + " · 指定服务器", std::move(pin)));
      retry_node = node;
    } else {
      lines.push_back(node_line(node, "高速下载 · " + node.name, std::nullopt));
    }
  }
  if (retry_node) lines.push_back(node_line(*retry_node, "高速下载 · " + retry_node->name, std::nullopt));

  if (net.hf_ok && !net.checked) lines.push_back(official_line(s, std::nullopt));
  return lines;
}

// ---- the driver --------------------------------------------------------------

std::expected<void, std::string> download_files_any_line(
    App& app, const std::string& id, const std::vector<RepoFileTarget>& targets,
    const Settings& settings, const NetStatus& net, const CancelFlag& cancel,
    const LineDriverTiming& timing, const DiskLister& disks) {
  if (targets.empty()) return {};

  std::uint64_t need = bytes_needed(targets);
  fs::path folder = targets.front().dest.parent_path();
  {
    std::error_code ec;
    if (!folder.empty()) fs::create_directories(folder, ec);
    fs::path abs = fs::absolute(folder.empty() ? fs::path(".") : folder, ec);
    if (!ec) folder = abs.lexically_normal();
    // The disk is the one of the folder a link leads to, not of the link.
    if (fs::path real = fs::weakly_canonical(folder, ec); !ec) folder = real;
  }
  std::vector<SysDisk> list = disks ? disks() : read_disks(HwEnv{});
  if (auto d = disk_of(list, folder); d && d->available_bytes < need) {
    return std::unexpected("硬盘空间不够：需要 " + space_text(need, true) + "，模型目录所在盘只剩 " +
                           space_text(d->available_bytes, false) + "。可以在设置里换一个模型目录。");
  }

  auto lines = build_download_lines(settings, net, [&] {
    return modelscope_has_every_file(targets, timing);
  });

  // Passes over no line at all would only wait, and end without a reason.
  if (lines.empty())
    return std::unexpected(
        "现在没有能用的下载线路（连不上 HuggingFace，也没有可用的加速服务或下载服务器），请检查网络后再点下载");

  auto cancelled = [&] { return cancel && cancel->load(); };
  std::vector<std::string> failures;
  // The failure of each line given up for the job, which stands for it in
  // every later pass.
  std::vector<std::optional<std::string>> given_up(lines.size());
  for (unsigned pass = 0; pass < timing.passes; ++pass) {
    if (pass > 0) {
      // With every line given up, more passes would only wait.
      if (std::ranges::all_of(given_up, [](const auto& g) { return g.has_value(); })) break;
      for (unsigned step = 0; step < timing.pause_steps; ++step) {
        if (cancelled()) {
          // No transfer runs to say so, and the page still shows the last
          // line's progress.
          std::uint64_t total = 0;
          for (auto& t : targets) total += t.size;
          ProgressContext ctx{id, static_cast<unsigned>(targets.size()), {}};
          const OnDisk held = bytes_on_disk(targets);
          emit_download_progress(app, make_progress(ctx, "cancelled", held.whole + held.parts, total, 0, 0,
                                                    "已暂停，下次点下载会接着下"));
          return std::unexpected("已取消");
        }
        std::this_thread::sleep_for(timing.pause_step);
      }
      failures.clear();
    }
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const DownloadLine& line = lines[k];
      if (given_up[k]) {
        failures.push_back(*given_up[k]);
        continue;
      }
      DownloadRoute route;
      route.label = line.label;
      route.headers = line.headers;
      route.min_speed = line.min_speed;
      route.pin = line.pin;
      route.connections = line_connections(line.label);
      route.timeout_secs = 45;
      route.sole_line = lines.size() == 1;
      // Reading a whole file past what is kept costs as much as the part
      // holds; in the first pass a line that serves the range may follow.
      route.ranges_elsewhere = pass == 0 && &line != &lines.back();
      std::vector<DownloadFile> files;
      files.reserve(targets.size());
      for (auto& t : targets) files.push_back(DownloadFile{line.build_url(t.repo, t.path), t.dest, t.size, t.sha256});

      auto r = download_files(app, id, files, route, cancel, timing.download);
      if (r) return {};
      const DownloadError& e = r.error();
      switch (e.kind) {
        case DownloadError::Kind::Cancelled:
          return std::unexpected("已取消");
        case DownloadError::Kind::LineFailed:
          failures.push_back(line.label + "：" + e.message);
          if (e.give_line_up) given_up[k] = failures.back();
          break;
        case DownloadError::Kind::Denied:
          // One server's refusal: another line may hand the file out.
          failures.push_back(line.label + "：" + e.message);
          break;
        case DownloadError::Kind::Fatal:
          // The final text below says the part is kept; a failure that ends
          // the call at once says so itself.
          if (!is_mirror_label(line.label))
            return std::unexpected(e.part_kept ? e.message + "。已下载的部分会保留，稍后再点下载会接着下" : e.message);
          failures.push_back(line.label + "：" + e.message);
          break;
      }
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) joined += "；";
    joined += failures[i];
  }
  // Only where a part is left is the user told it is kept.
  if (bytes_on_disk(targets).parts == 0) return std::unexpected("所有线路都下载失败：" + joined + "。请稍后再点下载重试");
  return std::unexpected("所有线路都下载失败：" + joined + "。已下载的部分会保留，稍后再点下载会接着下");
}

}  // namespace sx
