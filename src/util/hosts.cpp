/*
 * Decides which hosts the program talks to: each value comes from an environment variable if set,
 * otherwise from the constant built in. Everything reads through setting at each call, so nothing
 * is cached; base, pair and split_bases then tidy the value or turn it into a list.
 */
#include "util/hosts.hpp"

#include <cstdlib>

#include "util/build_config.hpp"

namespace sx {
namespace {

// A variable that is set but empty still wins over the built value, so it yields an empty string
// and not the default.
std::string setting(const char* env, const char* built) {
  if (const char* v = std::getenv(env)) return v;
  return built;
}

std::string base(const char* env, const char* built) {
  std::string v = setting(env, built);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// Keeps the order but closes gaps: with the first value empty, the second becomes element 0.
// Callers must not take the position for the node's number.
std::vector<std::string> pair(const char* e1, const char* b1, const char* e2, const char* b2) {
  std::vector<std::string> out;
  for (auto& v : {setting(e1, b1), setting(e2, b2)})
    if (!v.empty()) out.push_back(v);
  return out;
}

}  // namespace

std::string host_hf_endpoint() { return setting("SARVENIX_HF_ENDPOINT", SX_BUILD_HF_ENDPOINT); }
std::string host_hf_mirror() { return setting("SARVENIX_HF_MIRROR", SX_BUILD_HF_MIRROR); }
std::string host_modelscope() { return setting("SARVENIX_MODELSCOPE", SX_BUILD_MODELSCOPE); }
std::string host_github_api() { return setting("SARVENIX_GITHUB_API", SX_BUILD_GITHUB_API); }
std::string host_github() { return setting("SARVENIX_GITHUB", SX_BUILD_GITHUB); }
std::string host_search_bing() { return base("SARVENIX_SEARCH_BING", SX_BUILD_SEARCH_BING); }
std::string host_search_bing_cn() { return base("SARVENIX_SEARCH_BING_CN", SX_BUILD_SEARCH_BING_CN); }
std::string host_search_baidu() { return base("SARVENIX_SEARCH_BAIDU", SX_BUILD_SEARCH_BAIDU); }
std::string host_search_so360() { return base("SARVENIX_SEARCH_SO360", SX_BUILD_SEARCH_SO360); }
std::string host_search_sogou() { return base("SARVENIX_SEARCH_SOGOU", SX_BUILD_SEARCH_SOGOU); }
std::string host_search_ddg_html() { return base("SARVENIX_SEARCH_DDG_HTML", SX_BUILD_SEARCH_DDG_HTML); }
std::string host_search_ddg() { return base("SARVENIX_SEARCH_DDG", SX_BUILD_SEARCH_DDG); }
std::string host_config_service() { return setting("SARVENIX_CONFIG_SERVICE", SX_BUILD_CONFIG_SERVICE); }
std::string host_website() { return setting("SARVENIX_WEBSITE", SX_BUILD_WEBSITE); }

namespace {

std::vector<std::string> split_bases(const std::string& all) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    while (!cur.empty() && cur.back() == '/') cur.pop_back();
    // Neighbouring separators, or a piece made only of slashes, leave cur empty and add no entry.
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (char c : all) {
    if (c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\n') flush();
    else cur += c;
  }
  // The last piece has no separator after it, so it is stored here.
  flush();
  return out;
}

}  // namespace

std::vector<std::string> catalog_service_bases() {
  return split_bases(setting("SARVENIX_CATALOG_SERVICE", SX_BUILD_CATALOG_SERVICE));
}

// Reads the same setting as host_config_service, which returns the whole text unsplit.
std::vector<std::string> config_service_bases() { return split_bases(host_config_service()); }

std::vector<std::string> builtin_node_pair() {
  return pair("SARVENIX_BUILTIN_NODE_1", SX_BUILD_BUILTIN_NODE_1, "SARVENIX_BUILTIN_NODE_2",
              SX_BUILD_BUILTIN_NODE_2);
}
std::vector<std::string> retired_node_pair() {
  return pair("SARVENIX_RETIRED_NODE_1", SX_BUILD_RETIRED_NODE_1, "SARVENIX_RETIRED_NODE_2",
              SX_BUILD_RETIRED_NODE_2);
}

}  // namespace sx
