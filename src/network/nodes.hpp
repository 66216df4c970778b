#pragma once
// The product's download nodes as the settings describe them, the node the
// user picked, and the line status the page shows.
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "app/settings.hpp"

namespace sx {

struct AppState;

// The effective node list: accel_lines cleaned, or the announced
// accel_nodes while accel_lines is the built-in pair. Base addresses never
// end in "/".
std::vector<AccelNode> download_node_list(const Settings& s);

// The node list with the picked node (preferred_line) moved first, the rest
// in their order.
std::vector<AccelNode> ordered_download_lines(const Settings& s);

// The reply of set_accel_nodes and set_preferred_line.
struct LineStatus {
  std::vector<std::string> lines;  // base addresses of ordered_download_lines
  std::vector<AccelNode> nodes;    // the same nodes with their names
  std::string preferred;           // preferred_line; empty = automatic
  std::string preferred_ip;
};

LineStatus line_status(const Settings& s);
nlohmann::ordered_json line_status_json(const LineStatus& st);

// The stores behind the two commands; the error is the write's text.
std::expected<LineStatus, std::string> set_accel_nodes(AppState& st, std::vector<AccelNode> nodes);
std::expected<LineStatus, std::string> set_preferred_line(AppState& st, const std::string& url,
                                                          const std::string& ip);

// A base address as the node settings keep it: trimmed, every trailing "/"
// removed.
std::string clean_base_url(std::string_view url);

}  // namespace sx
