#pragma once
// Where engine releases come from: GitHub (optionally behind the user's
// download prefix), a copy on ModelScope, and the release proxies of the
// download nodes, each able to turn a GitHub asset address into its own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.hpp"

namespace sx {

struct ReleaseSource {
  std::string url;  // the release list
  std::function<std::string(const std::string&)> rewrite;  // GitHub asset address → this source's
  std::string label;
};

struct Asset {
  std::string name;
  std::string browser_download_url;
  std::uint64_t size = 0;
  // The SHA-256 the listing states for the file ("digest": "sha256:<hex>"),
  // lower-case hex; nothing when the listing gives none.
  std::optional<std::string> sha256;
  bool operator==(const Asset&) const = default;
};

struct Release {
  std::string tag_name;
  std::vector<Asset> assets;
  bool operator==(const Release&) const = default;
};

// One download node as the release sources see it.
struct ReleaseNode {
  std::string name;
  std::string base;  // without a trailing "/"
};

// The ordered sources of a GitHub repository ("owner/name").
std::vector<ReleaseSource> release_sources(const Settings& s, bool gh_ok, const std::string& repo);
// The same with the download nodes given.
std::vector<ReleaseSource> release_sources_with(const std::vector<ReleaseNode>& nodes,
                                               const std::string& github_mirror, bool gh_ok,
                                               const std::string& repo);

// The three forms of a source's rewrite.
std::string rewrite_prefix_form(const std::string& prefix, const std::string& url);
std::string rewrite_node_form(const std::string& node_base, const std::string& url);
std::string rewrite_copy_form(const std::string& repo, const std::string& copy_base,
                              const std::string& url);

struct ReleaseFetchOptions {
  std::chrono::milliseconds timeout{20000};  // the whole exchange, body included
};

// One GET of a release list; the error is the user's text.
std::expected<std::vector<Release>, std::string> fetch_releases(const std::string& url,
                                                                const ReleaseFetchOptions& opt = {});
// Reads a release list body; the error is the reader's description.
std::expected<std::vector<Release>, std::string> parse_releases(std::string_view body);

// Remote names that become path components: a release tag of letters,
// digits, ".", "_" and "-" (not "." or ".."); an asset name that is one
// ordinary path component.
bool safe_release_tag(std::string_view tag);
bool safe_asset_name(std::string_view name);

}  // namespace sx
