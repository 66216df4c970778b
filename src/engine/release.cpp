/*
 * Builds the ordered list of places that offer a repository's releases, and fetches and parses
 * their release lists. Each source pairs a list address with a function that turns a GitHub asset
 * address into its own, so a list from one source can be downloaded through another.
 * fetch_releases passes the body to parse_releases, whose strict readers accept records as objects
 * or as positional arrays. The name checks at the end serve callers that build file paths from the
 * parsed names.
 */
#include "engine/release.hpp"

#include "download/downloader.hpp"
#include "network/nodes.hpp"
#include "util/digest.hpp"
#include "util/hosts.hpp"
#include "util/json_strict.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

using jstrict::Fields;
using jstrict::Read;
using jstrict::ReadError;
using jstrict::Value;

constexpr const char* kCopyModel = "quillborne/llama.cpp-releases";
// 32 << 20 is 33,554,432 bytes; shifting back by 20 in the error text gives 32 MiB.
constexpr std::size_t kMaxListBody = 32u << 20;

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A positional record must have exactly its members.
std::optional<ReadError> tuple_length(const Value& v, std::size_t n, const char* what) {
  if (v.items().size() == n) return std::nullopt;
  return ReadError{"", "invalid length " + std::to_string(v.items().size()) + ", expected " +
                           what + " with " + std::to_string(n) + " elements"};
}

// Reads element i into `out`, or sets `err` with the index put in front of its path, such as
// "[1]". It returns false only after setting `err`, so callers may dereference it then.
// tuple_length must have checked the length first.
template <class T, class F>
bool take_at(const Value& v, std::size_t i, T& out, F&& rd, std::optional<ReadError>& err) {
  auto r = rd(v.items()[i]);
  if (!r) {
    err = std::move(r.error()).within("[" + std::to_string(i) + "]");
    return false;
  }
  out = std::move(*r);
  return true;
}

// The array form is name, address, size in that order. It has no place for a digest, so such an
// asset is downloaded without a SHA-256 comparison.
Read<Asset> read_asset(const Value& v) {
  Asset a;
  if (v.is_array()) {
    if (auto e = tuple_length(v, 3, "struct Asset")) return std::unexpected(*e);
    std::optional<ReadError> err;
    if (take_at(v, 0, a.name, jstrict::read_string, err) &&
        take_at(v, 1, a.browser_download_url, jstrict::read_string, err) &&
        take_at(v, 2, a.size, jstrict::read_int<std::uint64_t>, err))
      return a;
    return std::unexpected(*err);
  }
  Fields f(v, "struct Asset");
  f.required("name", a.name, jstrict::read_string);
  f.required("browser_download_url", a.browser_download_url, jstrict::read_string);
  f.required("size", a.size, jstrict::read_int<std::uint64_t>);
  if (!f.ok()) return std::unexpected(f.error());
  // GitHub states each asset's digest; copies of its listing carry it along.
  // Anything but a well-formed SHA-256 counts as no digest.
  if (const Value* d = f.find("digest"); d && d->kind() == Value::Kind::String) {
    // The prefix "sha256:" is 7 characters long; the rest must be the hex digest. It is
    // lower-cased because the download compares it as text. A malformed digest doesn't reject the
    // asset.
    std::string_view s = std::get<std::string>(d->data);
    if (s.starts_with("sha256:") && is_sha256_hex(s.substr(7))) a.sha256 = to_lower_ascii(s.substr(7));
  }
  return a;
}

Read<std::vector<Asset>> read_assets(const Value& v) { return jstrict::read_array(v, read_asset); }

Read<Release> read_release(const Value& v) {
  Release r;
  if (v.is_array()) {
    if (auto e = tuple_length(v, 2, "struct Release")) return std::unexpected(*e);
    std::optional<ReadError> err;
    if (take_at(v, 0, r.tag_name, jstrict::read_string, err) &&
        take_at(v, 1, r.assets, read_assets, err))
      return r;
    return std::unexpected(*err);
  }
  Fields f(v, "struct Release");
  f.required("tag_name", r.tag_name, jstrict::read_string);
  f.required("assets", r.assets, read_assets);
  if (!f.ok()) return std::unexpected(f.error());
  return r;
}

Read<std::vector<Release>> read_release_list(const Value& v) {
  return jstrict::read_array(v, read_release);
}

}  // namespace

// Puts the whole address behind the prefix: P and U give "P/U". The prefix must come without a
// trailing slash, which release_sources_with takes care of.
std::string rewrite_prefix_form(const std::string& prefix, const std::string& url) {
  if (prefix.empty()) return url;
  return prefix + "/" + url;
}

// Replaces each occurrence of the GitHub host, not just a leading one. With G for the host and N
// for the node, "G/a" becomes "N/gh/a" and "P/G/a" becomes "P/N/gh/a".
std::string rewrite_node_form(const std::string& node_base, const std::string& url) {
  const std::string from = host_github();
  // An empty search text would match at each position without moving forward, and the loop below
  // would not end.
  if (from.empty()) return url;
  const std::string to = node_base + "/gh";
  std::string out;
  std::size_t i = 0;
  // The search goes on behind the match in the original address, so inserted text is never
  // searched again.
  for (std::size_t j; (j = url.find(from, i)) != std::string::npos; i = j + from.size())
    out.append(url, i, j - i).append(to);
  out.append(url, i);
  return out;
}

// Keeps only what follows the repository's download path: tag "b100" and file "x.zip" become
// "b100/x.zip" under the copy's base. An address of another repository or shape is returned
// unchanged.
std::string rewrite_copy_form(const std::string& repo, const std::string& copy_base,
                              const std::string& url) {
  const std::string prefix = host_github() + "/" + repo + "/releases/download/";
  if (!url.starts_with(prefix)) return url;
  return copy_base + "/" + url.substr(prefix.size());
}

// With gh_ok the order is GitHub, the copy, then the nodes; without it GitHub moves to the end but
// remains as a last resort. The order has a second effect: download_engine_package drops its
// minimum speed for whichever source is last.
std::vector<ReleaseSource> release_sources_with(const std::vector<ReleaseNode>& nodes,
                                               const std::string& github_mirror, bool gh_ok,
                                               const std::string& repo) {
  std::string prefix = strip_trailing_slashes(trim_unicode(github_mirror));
  // The user's prefix applies to package downloads only; the list itself is still requested from
  // the GitHub API host.
  ReleaseSource github{host_github_api() + "/repos/" + repo + "/releases?per_page=8",
                       [prefix](const std::string& u) { return rewrite_prefix_form(prefix, u); },
                       "GitHub 官方"};

  std::vector<ReleaseSource> node_sources;
  for (auto& n : nodes) {
    // The rewrite function outlives this loop, so it holds its own copy of the base instead of a
    // reference to the node.
    std::string base = n.base;
    node_sources.push_back({base + "/api/gh/releases?repo=" + repo,
                            [base](const std::string& u) { return rewrite_node_form(base, u); },
                            "镜像 · " + n.name});
  }

  // The copy's folder is named after the part behind the last slash: "ggml-org/llama.cpp" gives
  // "llama.cpp". A name without a slash is used whole.
  auto slash = repo.rfind('/');
  std::string name = slash == std::string::npos ? repo : repo.substr(slash + 1);
  std::string copy_base = host_modelscope() + "/models/" + kCopyModel + "/resolve/master/" + name;
  ReleaseSource copy{copy_base + "/releases.json",
                     [repo, copy_base](const std::string& u) {
                       return rewrite_copy_form(repo, copy_base, u);
                     },
                     "国内源（免费）"};

  std::vector<ReleaseSource> out;
  if (gh_ok) out.push_back(std::move(github));
  out.push_back(std::move(copy));
  for (auto& s : node_sources) out.push_back(std::move(s));
  if (!gh_ok) out.push_back(std::move(github));
  return out;
}

std::vector<ReleaseSource> release_sources(const Settings& s, bool gh_ok, const std::string& repo) {
  std::vector<ReleaseNode> nodes;
  for (auto& n : ordered_download_lines(s)) nodes.push_back({n.name, n.url});
  return release_sources_with(nodes, s.github_mirror, gh_ok, repo);
}

std::expected<std::vector<Release>, std::string> parse_releases(std::string_view body) {
  return jstrict::read_text(body, read_release_list);
}

// The handlers leave the status and body in locals, which are judged after the stream ends. A
// refused head or an oversized body also ends the stream as an error, so the checks below run from
// the earliest stage to the latest: no head, bad status, broken body, unreadable list.
std::expected<std::vector<Release>, std::string> fetch_releases(const std::string& url,
                                                                const ReleaseFetchOptions& opt) {
  auto client = download_client(std::nullopt);
  if (!client) return std::unexpected("连接失败：" + client.error());
  HttpRequest req;
  req.url = url;
  req.headers = {{"Accept", "application/vnd.github+json"}};
  req.total_timeout = opt.timeout;
  long status = 0;
  std::string body;
  bool too_long = false;
  HttpHandlers h;
  h.on_head = [&](const HttpResponseHead& head) {
    status = head.status;
    return status >= 200 && status <= 299;  // no body is read otherwise
  };
  h.on_data = [&](const char* d, std::size_t n) {
    // Checked before appending, so the body never grows beyond the limit. The flag lets the error
    // text tell this stop from a network failure.
    if (body.size() + n > kMaxListBody) {
      too_long = true;
      return false;
    }
    body.append(d, n);
    return true;
  };
  auto r = client->stream(req, h);
  if (!r && !r.error().head_received) return std::unexpected("连接失败：" + http_error_text(r.error()));
  // Must come before the general error check: on_head stops the stream for such a status, and the
  // user should see the HTTP code, not the aborted transfer.
  if (status < 200 || status > 299) {
    std::string suffix = status == 403 || status == 429 ? "（GitHub 接口访问次数超限）" : "";
    return std::unexpected("HTTP " + std::to_string(status) + suffix);
  }
  if (!r) {
    std::string why = too_long ? "the list is larger than " + std::to_string(kMaxListBody >> 20) + " MiB"
                               : http_error_text(r.error());
    return std::unexpected("解析版本信息失败：" + why);
  }
  auto list = parse_releases(body);
  if (!list) return std::unexpected("解析版本信息失败：" + list.error());
  return list;
}

// Compares plain ASCII ranges, so the locale has no influence. "b100" passes; a tag with a slash,
// a space or a non-ASCII letter doesn't.
bool safe_release_tag(std::string_view tag) {
  if (tag.empty() || tag == "." || tag == "..") return false;
  for (char c : tag) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Wider than the tag rule: spaces and non-ASCII letters are allowed. A zero byte is refused
// because system calls would end the file name there.
bool safe_asset_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace sx
