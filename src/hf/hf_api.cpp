/*
 * Sends HuggingFace API requests to a list of base addresses, one after another, until one gives
 * an acceptable answer, and turns a listing's JSON into RepoInfo. The network status decides only
 * the order of the bases, not which of them are tried. hf_api_get hands back an answer such as 404
 * as a result, so its caller has to look at the status before trusting the body. Parsing runs from
 * read_repo_info down to read_lfs, and a failure at a lower level is passed up as the error of the
 * whole listing.
 */
#include "hf/hf_api.hpp"

#include <mutex>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "download/downloader.hpp"
#include "download/lines.hpp"
#include "network/net_status.hpp"
#include "network/nodes.hpp"
#include "util/digest.hpp"
#include "util/json_strict.hpp"
#include "util/text.hpp"

namespace sx {
namespace js = jstrict;

NetStatus pick_hf_endpoint(AppState& st) { return cached_network_status(st); }

NetStatus download_network_status(App& app) {
  NetStatus n = cached_network_status(app.state);
  // Only a finished check that failed is repeated. While checked is false the cached status is
  // returned as it is.
  if (n.checked && !n.hf_ok) n = publish_network_status(app);
  return n;
}

namespace {

struct ApiBase {
  std::string url;  // ends in "/"
  bool official = false;
};

std::vector<ApiBase> api_bases(const Settings& s, const NetStatus& net) {
  std::vector<ApiBase> nodes;
  for (auto& n : ordered_download_lines(s)) nodes.push_back(ApiBase{n.url + "/api/hf/", false});
  ApiBase official{hf_endpoint(s.custom_mirror) + "/api/", true};
  std::vector<ApiBase> out;
  if (net.hf_ok) out.push_back(official);
  out.insert(out.end(), nodes.begin(), nodes.end());
  // The official base is added exactly once, either here or ahead of the nodes, so the list holds
  // an entry even when no nodes are configured.
  if (!net.hf_ok) out.push_back(official);
  return out;
}

js::Read<Lfs> read_lfs(const js::Value& v) {
  Lfs l;
  js::Fields f(v, "struct Lfs");
  f.required("size", l.size, js::read_int<std::uint64_t>);
  // Only a digest that can be checked counts; anything else in its place
  // leaves the file unchecked rather than the listing unread.
  f.optional("sha256", l.sha256, [](const js::Value& x) -> js::Read<std::string> {
    auto t = js::read_string(x);
    return t && is_sha256_hex(*t) ? to_lower_ascii(*t) : std::string();
  });
  if (!f.ok()) return std::unexpected(f.error());
  return l;
}

js::Read<Sibling> read_sibling(const js::Value& v) {
  Sibling s;
  js::Fields f(v, "struct Sibling");
  f.required("rfilename", s.rfilename, js::read_string);
  f.optional("size", s.size, [](const js::Value& x) { return js::read_nullable(x, js::read_int<std::uint64_t>); });
  f.optional("lfs", s.lfs, [](const js::Value& x) { return js::read_nullable(x, read_lfs); });
  if (!f.ok()) return std::unexpected(f.error());
  return s;
}

js::Read<std::vector<Sibling>> read_siblings(const js::Value& v) { return js::read_array(v, read_sibling); }

js::Read<RepoInfo> read_repo_info(const js::Value& v) {
  RepoInfo info;
  // An array gives the struct's fields by position: [] is an empty listing, [[...]] holds the
  // siblings, and two elements are refused.
  if (v.is_array()) {
    auto& items = v.items();
    if (items.size() > 1)
      return std::unexpected(js::ReadError{"", "invalid length " + std::to_string(items.size()) +
                                                   ", expected struct RepoInfo with 1 element"});
    if (items.empty()) return info;
    auto s = read_siblings(items[0]);
    if (!s) return std::unexpected(std::move(s.error()).within("[0]"));
    info.siblings = std::move(*s);
    return info;
  }
  js::Fields f(v, "struct RepoInfo");
  f.optional("siblings", info.siblings, read_siblings);
  if (!f.ok()) return std::unexpected(f.error());
  return info;
}

}  // namespace

std::expected<HttpResponse, std::string> hf_api_get(const Settings& settings, const NetStatus& net,
                                                    std::string_view path, const HfApiTiming& timing) {
  auto bases = api_bases(settings, net);
  if (bases.empty()) return std::unexpected("没有可用线路");
  std::string_view rel = path;
  while (rel.starts_with("/")) rel.remove_prefix(1);
  std::string last;
  for (auto& b : bases) {
    HttpClientOptions o;
    o.user_agent = "Sarvenix/0.1";
    o.connect_timeout = timing.connect;
    o.total_timeout = timing.total;
    auto client = HttpClient::create(o);
    if (!client) client = download_client(std::nullopt);
    if (!client) {
      last = client.error();
      continue;
    }
    HttpRequest req;
    req.url = b.url + std::string(rel);
    // Set on the request as well, because a client from download_client was not built with the
    // options above.
    req.total_timeout = timing.total;
    bool is_mirror = is_hf_mirror_address(b.url);
    // Relay nodes get no authorization headers. The address is passed along because the official
    // entry is itself built from custom_mirror.
    if (b.official) req.headers = hf_auth_headers(settings, b.url);
    auto r = client->fetch(req);
    if (!r) {
      last = http_error_text(r.error());
      continue;
    }
    long st = r->head.status;
    // A 503 from the first base and a 404 from the second end the loop with the 404. A 401 moves
    // on only when it comes from the public mirror; from another base it is the result.
    if (st == 429 || (st >= 500 && st <= 599) || (is_mirror && (st == 401 || st == 403 || st == 451))) {
      last = "HTTP " + std::to_string(st);
      continue;
    }
    return std::move(*r);
  }
  // Only the last base's failure is named, since each one overwrites the text before it.
  return std::unexpected("网络连接失败（" + last + "），请检查网络后重试");
}

std::expected<RepoInfo, std::string> parse_repo_siblings(std::string_view body) {
  return js::read_text(body, read_repo_info);
}

std::expected<RepoInfo, std::string> parse_repo_siblings(const HttpResponse& resp) {
  return parse_repo_siblings(std::string_view(resp.body));
}

}  // namespace sx
