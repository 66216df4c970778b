#pragma once
// The web_search tool: six public search engines asked at once, the results
// of the first one in a fixed order of preference that has any.
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sx {

struct SearchResult {
  std::string title, url, snippet;
};

enum class SearchPageKind { Rss, Html };

struct SearchEngine {
  std::string label;
  SearchPageKind kind;
  std::string base;       // where the request goes, without a trailing "/"
  std::string path;       // path and query, "{}" standing for the query
  std::string link_base;  // in front of a result link that starts with "/"
};

// The engines in the order of preference, with the bases of cmake/hosts.cmake.
std::vector<SearchEngine> search_engines();

// The answer for the model, or the error text.
std::expected<std::string, std::string> web_search_all(const std::string& query, std::stop_token stop = {});

// The decoded pages at these addresses (each with its Referer), fetched
// together; each the page text or the error text.
std::vector<std::expected<std::string, std::string>> fetch_search_pages(
    const std::vector<std::pair<std::string, std::string>>& url_referer, std::stop_token stop = {});

std::vector<SearchResult> parse_rss_items(std::string_view page);
std::vector<SearchResult> parse_html_results(std::string_view page, std::string_view link_base);
std::string rss_tag_text(std::string_view item, std::string_view tag);
std::string clean_result_text(std::string_view html);
std::string percent_encode(unsigned char byte);

}  // namespace sx
