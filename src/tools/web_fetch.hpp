#pragma once
// The web_fetch tool: one page's readable text for a model.
#include <expected>
#include <stop_token>
#include <string>

namespace sx {

// The page at `url` (http or https) as text headed by its address, cut to
// 20000 characters; or the error text for the model.
std::expected<std::string, std::string> fetch_web_page(const std::string& url, std::stop_token stop = {});

}  // namespace sx
