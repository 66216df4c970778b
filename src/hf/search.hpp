#pragma once
// Searching HuggingFace for GGUF repositories, by words, an owner/name id or
// a pasted model page address.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/net_status.hpp"

namespace sx {

struct Settings;
struct App;

struct SearchHit {
  std::string id;
  std::uint64_t downloads = 0;
  std::uint64_t likes = 0;
  std::string lastModified;
};

// The uploader named beside unsloth in the "no GGUF yet" explanation.
inline constexpr const char* kSecondGgufUploader = "bartowski";

// What a query names when it is a repository id or a model page address.
struct RepoQuery {
  std::string owner, name;
  std::string id() const { return owner + "/" + name; }
};
std::optional<RepoQuery> repo_query(std::string_view query);
// The search words for a repository name: trailing "-GGUF" and then
// trailing "-gguf" removed, each as often as it repeats.
std::string search_term_for(std::string_view name);

// One search request: at most 40 GGUF repositories, most downloaded first.
std::expected<std::vector<SearchHit>, std::string> hf_search_request(const Settings& s,
                                                                     const NetStatus& net,
                                                                     std::string_view term);
// The hits in the order given, keys id, downloads, likes, lastModified.
nlohmann::ordered_json search_hits_json(const std::vector<SearchHit>& hits);
// The command's result: hits as JSON text order, or an error text (one that
// starts with "NO_GGUF|" explains that a pasted repository has no GGUF yet).
std::expected<std::vector<SearchHit>, std::string> search_hf(App& app, const std::string& query);

}  // namespace sx
