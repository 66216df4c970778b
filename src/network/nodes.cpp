/*
 * Turns the stored settings into the list of download nodes and changes the two settings that
 * shape it. Readers go through download_node_list, which picks the source of the nodes, then
 * ordered_download_lines, which puts the picked one first, and line_status, which packs the result
 * for the page. The setters hold settings_mu across both the change and the write to disk, so
 * concurrent changes can't interleave. Addresses are compared as plain text, which works because
 * they are cleaned first.
 */
#include "network/nodes.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/settings_store.hpp"
#include "util/hosts.hpp"
#include "util/text.hpp"

namespace sx {

std::string clean_base_url(std::string_view url) {
  std::string v = trim_unicode(url);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

std::vector<AccelNode> download_node_list(const Settings& s) {
  std::vector<std::string> lines;
  for (auto& l : s.accel_lines) {
    std::string v = clean_base_url(l);
    if (!v.empty()) lines.push_back(std::move(v));
  }
  std::vector<AccelNode> out;
  if (lines.empty()) return out;
  auto builtin = builtin_node_pair();
  // Announced nodes count only while the lines are exactly the built-in pair in its original
  // order; swapping the two already makes it a custom list.
  if (builtin.size() == 2 && lines.size() == 2 && lines[0] == builtin[0] && lines[1] == builtin[1] &&
      !s.accel_nodes.empty()) {
    for (auto& n : s.accel_nodes) {
      std::string url = n.url;
      while (!url.empty() && url.back() == '/') url.pop_back();
      out.push_back(AccelNode{n.name, std::move(url)});
    }
    return out;
  }
  // Numbers follow the cleaned list, so a blank entry takes none: with a blank first and one
  // address second, that address becomes number 1.
  for (std::size_t i = 0; i < lines.size(); ++i)
    out.push_back(AccelNode{"线路" + std::to_string(i + 1), lines[i]});
  return out;
}

std::vector<AccelNode> ordered_download_lines(const Settings& s) {
  auto nodes = download_node_list(s);
  if (s.preferred_line.empty()) return nodes;
  // Stability keeps the other nodes in order: A, B, C with C picked gives C, A, B. A pick that
  // matches no node changes nothing.
  std::stable_partition(nodes.begin(), nodes.end(),
                        [&](const AccelNode& n) { return n.url == s.preferred_line; });
  return nodes;
}

LineStatus line_status(const Settings& s) {
  LineStatus st;
  st.nodes = ordered_download_lines(s);
  for (auto& n : st.nodes) st.lines.push_back(n.url);
  st.preferred = s.preferred_line;
  st.preferred_ip = s.preferred_ip;
  return st;
}

nlohmann::ordered_json line_status_json(const LineStatus& st) {
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (auto& n : st.nodes) nodes.push_back({{"name", n.name}, {"url", n.url}});
  nlohmann::ordered_json j;
  j["lines"] = st.lines;
  j["nodes"] = std::move(nodes);
  j["preferred"] = st.preferred;
  j["preferred_ip"] = st.preferred_ip;
  return j;
}

std::expected<LineStatus, std::string> set_accel_nodes(AppState& st, std::vector<AccelNode> nodes) {
  std::vector<AccelNode> clean;
  for (auto& n : nodes) {
    AccelNode c{trim_unicode(n.name), clean_base_url(n.url)};
    // These arrive from a remote service; only a node reached over TLS can
    // be trusted to be the server it names.
    if (c.url.starts_with("https://")) clean.push_back(std::move(c));
  }
  std::lock_guard lk(st.settings_mu);
  Settings& s = st.settings;
  // An unchanged list skips the file write and leaves the pick alone.
  if (clean == s.accel_nodes) return line_status(s);
  s.accel_nodes = std::move(clean);
  if (!s.preferred_line.empty()) {
    bool known = false;
    // The new nodes are already in s here, so the pick is checked against the effective list; with
    // custom lines, the announced nodes have no say in it.
    for (auto& n : download_node_list(s)) known = known || n.url == s.preferred_line;
    if (!known) {
      s.preferred_line.clear();
      s.preferred_ip.clear();
    }
  } else {
    s.preferred_ip.clear();
  }
  if (auto r = persist_settings(s); !r) return std::unexpected(r.error());
  return line_status(s);
}

std::expected<LineStatus, std::string> set_preferred_line(AppState& st, const std::string& url,
                                                          const std::string& ip) {
  std::lock_guard lk(st.settings_mu);
  Settings next = st.settings;
  next.preferred_line = clean_base_url(url);
  // An empty url means automatic choice, and a server address without its line would have no
  // meaning, so it is dropped too.
  next.preferred_ip = next.preferred_line.empty() ? std::string() : trim_unicode(ip);
  // The choice takes effect only once it is stored, so the card and the
  // downloads never disagree about which server is picked.
  if (auto r = persist_settings(next); !r) return std::unexpected(r.error());
  st.settings = std::move(next);
  return line_status(st.settings);
}

}  // namespace sx
