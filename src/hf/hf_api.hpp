#pragma once
// HuggingFace API access: the network status the jobs go by, requests that
// fall back from the HuggingFace endpoint to the nodes' relays, and the
// reader of a repository's file listing.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.hpp"
#include "network/net_status.hpp"
#include "util/http.hpp"

namespace sx {

struct App;
struct AppState;

struct Lfs {
  std::uint64_t size = 0;
  std::string sha256;  // as listed; empty when the listing gives none
};

// One file of a repository listing.
struct Sibling {
  std::string rfilename;
  std::optional<std::uint64_t> size;
  std::optional<Lfs> lfs;
};

// A repository's file list as the model-info answer gives it.
struct RepoInfo {
  std::vector<Sibling> siblings;
};

// The cached network status of the application state (no request).
NetStatus pick_hf_endpoint(AppState& st);

// The status a download goes by. A check that found HuggingFace unreachable
// may be stale (the network came up after the program started): it is
// checked again, kept and published before the lines are chosen.
NetStatus download_network_status(App& app);

struct HfApiTiming {
  std::chrono::milliseconds connect{4000};
  std::chrono::milliseconds total{20000};
};

// GET `path` (relative to the API root) from the HuggingFace endpoint's API
// and the nodes' relays, in the order the status asks for; the first answer
// that is not 429 or 5xx is the result (the public mirror's 401/403/451 move
// on as well). The error is the user's text. Blocking.
std::expected<HttpResponse, std::string> hf_api_get(const Settings& settings, const NetStatus& net,
                                                    std::string_view path,
                                                    const HfApiTiming& timing = {});

// The listing in an answer of hf_api_get (an object, or an array whose
// first element is the list). The error is the reader's text.
std::expected<RepoInfo, std::string> parse_repo_siblings(const HttpResponse& resp);
std::expected<RepoInfo, std::string> parse_repo_siblings(std::string_view body);

}  // namespace sx
