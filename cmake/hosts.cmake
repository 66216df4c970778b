# Hosts the program talks to. Each is a build setting and can be overridden at
# run time by SARVENIX_<NAME> in the environment (tests point them at loopback).
set(SARVENIX_HF_ENDPOINT "https://huggingface.co" CACHE STRING "HuggingFace endpoint")
set(SARVENIX_HF_MIRROR "https://hf-mirror.com" CACHE STRING "Public HuggingFace mirror")
set(SARVENIX_MODELSCOPE "https://www.modelscope.cn" CACHE STRING "ModelScope")
set(SARVENIX_GITHUB_API "https://api.github.com" CACHE STRING "GitHub API")
set(SARVENIX_GITHUB "https://github.com" CACHE STRING "GitHub site")
# The search engines of the web search, asked for their ordinary result pages.
set(SARVENIX_SEARCH_BING "https://www.bing.com" CACHE STRING "Bing, global host")
set(SARVENIX_SEARCH_BING_CN "https://cn.bing.com" CACHE STRING "Bing, China host")
set(SARVENIX_SEARCH_BAIDU "https://www.baidu.com" CACHE STRING "Baidu")
set(SARVENIX_SEARCH_SO360 "https://www.so.com" CACHE STRING "360 Search")
set(SARVENIX_SEARCH_SOGOU "https://www.sogou.com" CACHE STRING "Sogou")
set(SARVENIX_SEARCH_DDG_HTML "https://html.duckduckgo.com" CACHE STRING "DuckDuckGo, HTML-only host")
set(SARVENIX_SEARCH_DDG "https://duckduckgo.com" CACHE STRING "DuckDuckGo main site (base of its relative links)")
# The product's own services have no hosts we can stand behind: empty unless
# whoever runs such services sets them.
set(SARVENIX_BUILTIN_NODE_1 "" CACHE STRING "Built-in download node 1")
set(SARVENIX_BUILTIN_NODE_2 "" CACHE STRING "Built-in download node 2")
set(SARVENIX_RETIRED_NODE_1 "" CACHE STRING "Retired download node 1")
set(SARVENIX_RETIRED_NODE_2 "" CACHE STRING "Retired download node 2")
set(SARVENIX_CONFIG_SERVICE "" CACHE STRING "Client-configuration service")
set(SARVENIX_WEBSITE "" CACHE STRING "The product's web site (about card, last-resort update page)")
# Base addresses of the catalog service, in the order they are asked,
# separated by ";" "," or blanks.
set(SARVENIX_CATALOG_SERVICE "" CACHE STRING "Catalog service bases")
set(SARVENIX_APP_ID "app.sarvenix.Sarvenix" CACHE STRING "Application identifier")

set(SX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/src/util/build_config.hpp.in ${SX_GENERATED_DIR}/util/build_config.hpp @ONLY)
