/*
 * Turns configuration text into server entries in two stages: the outer parse finds the map of
 * servers and rejects the whole text at the first bad entry, while the reader of one entry leaves
 * a field of the wrong type at its default. An entry must end up with a command or a URL. The
 * remaining helpers derive the transport from the URL and compare two entries.
 */
#include "mcp/config.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace sx {

namespace {

using Json = nlohmann::json;

// Values that are not strings keep their JSON spelling, so an argument 8080 becomes "8080" and
// true becomes "true".
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::map<std::string, std::string> text_map(const Json& obj, const char* key) {
  std::map<std::string, std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return out;
  for (auto& [k, v] : it->items()) out[k] = as_text(v);
  return out;
}

std::string text_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

McpServerConfig read_server(const std::string& name, const Json& v) {
  McpServerConfig c;
  c.name = name;
  c.command = text_of(v, "command");
  if (auto it = v.find("args"); it != v.end() && it->is_array())
    for (auto& a : *it) c.args.push_back(as_text(a));
  c.env = text_map(v, "env");
  c.cwd = text_of(v, "cwd");
  c.url = text_of(v, "url");
  // "serverUrl" is a second spelling, read only when "url" gave nothing.
  if (c.url.empty()) c.url = text_of(v, "serverUrl");
  c.headers = text_map(v, "headers");
  // Only a plain non-negative integer counts; 30.0 and 3e1 read as floats.
  if (auto it = v.find("timeout"); it != v.end()) {
    // A parsed 30 is stored as 30, while -5 fails both tests and leaves the time-out unset.
    if (it->is_number_unsigned()) c.timeout = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      c.timeout = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  if (auto it = v.find("disabled"); it != v.end() && it->is_boolean()) c.disabled = it->get<bool>();
  if (auto it = v.find("autoApprove"); it != v.end()) {
    // A list approves the whole server as soon as it holds one entry; an empty list approves
    // nothing.
    if (it->is_boolean()) c.auto_approve = it->get<bool>();
    else if (it->is_array()) c.auto_approve = !it->empty();
  }
  return c;
}

}  // namespace

std::expected<std::vector<McpServerConfig>, std::string> mcp_parse_config(const std::string& text) {
  std::vector<McpServerConfig> out;
  // Blank text means no servers, not an error; the JSON parser would reject it.
  if (trim_unicode(text).empty()) return out;
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string("配置不是合法的 JSON：") + e.what());
  }
  const Json* map = &root;
  if (root.is_object()) {
    // "mcpServers" wins over "servers"; with neither, the root itself is taken as the map of
    // servers. A key that is present but holds no object is rejected below, without trying the
    // next.
    if (auto it = root.find("mcpServers"); it != root.end()) map = &*it;
    else if (auto it2 = root.find("servers"); it2 != root.end()) map = &*it2;
  }
  if (!map->is_object()) return std::unexpected("配置里要有 \"mcpServers\": { … }");
  // The JSON object keeps its members sorted by the bytes of their names.
  for (auto& [name, v] : map->items()) {
    if (!v.is_object()) return std::unexpected("服务「" + name + "」的配置要是一个 { … } 对象");
    auto c = read_server(name, v);
    if (c.command.empty() && c.url.empty())
      return std::unexpected("服务「" + name + "」要写 \"command\"（本机程序）或 \"url\"（网络服务）");
    out.push_back(std::move(c));
  }
  return out;
}

std::string mcp_kind(const std::string& url) {
  if (url.empty()) return "stdio";
  // With its trailing slashes gone, a path such as "/sse//" still counts as "/sse".
  std::string_view u = url;
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  return ends_with(u, "/sse") ? "sse" : "http";
}

bool mcp_same_server(const McpServerConfig& a, const McpServerConfig& b) {
  return a.name == b.name && a.command == b.command && a.args == b.args && a.env == b.env &&
         a.cwd == b.cwd && a.url == b.url && a.headers == b.headers && a.disabled == b.disabled;
}

}  // namespace sx
