#pragma once
#include <string>
#include <vector>

namespace sx {

// The hosts of cmake/hosts.cmake, each overridable at run time through the
// environment variable SARVENIX_<NAME> (tests point them at loopback).
std::string host_hf_endpoint();   // SARVENIX_HF_ENDPOINT
std::string host_hf_mirror();     // SARVENIX_HF_MIRROR
std::string host_modelscope();    // SARVENIX_MODELSCOPE
std::string host_github_api();    // SARVENIX_GITHUB_API
std::string host_github();        // SARVENIX_GITHUB
// The web search's engines, each without a trailing "/".
std::string host_search_bing();      // SARVENIX_SEARCH_BING
std::string host_search_bing_cn();   // SARVENIX_SEARCH_BING_CN
std::string host_search_baidu();     // SARVENIX_SEARCH_BAIDU
std::string host_search_so360();     // SARVENIX_SEARCH_SO360
std::string host_search_sogou();     // SARVENIX_SEARCH_SOGOU
std::string host_search_ddg_html();  // SARVENIX_SEARCH_DDG_HTML
std::string host_search_ddg();       // SARVENIX_SEARCH_DDG
std::string host_config_service();  // SARVENIX_CONFIG_SERVICE
std::string host_website();         // SARVENIX_WEBSITE
// The catalog service bases in order, without trailing "/"; empty when the
// build names none.
std::vector<std::string> catalog_service_bases();  // SARVENIX_CATALOG_SERVICE
// The client-configuration service bases, split the same way.
std::vector<std::string> config_service_bases();  // SARVENIX_CONFIG_SERVICE

// The built-in and the retired download-node pairs; empty entries are left
// out, so a build without nodes has none.
std::vector<std::string> builtin_node_pair();  // SARVENIX_BUILTIN_NODE_1/2
std::vector<std::string> retired_node_pair();  // SARVENIX_RETIRED_NODE_1/2

}  // namespace sx
