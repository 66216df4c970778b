#include "mcp/net.hpp"

#include "util/text.hpp"

namespace sx {

std::string mcp_too_big_text() { return "服务发来的消息超过 64 MB，已断开"; }

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> mcp_parse_sse(
    McpSseParser& p, std::string_view chunk) {
  std::vector<std::pair<std::string, std::string>> out;
  p.buf.append(chunk);
  std::size_t start = 0;
  // The search resumes where the last one stopped, and lines are taken in
  // place: one event that never ends, or many in one burst, cost what their
  // bytes cost.
  for (std::size_t nl; (nl = p.buf.find('\n', p.scanned)) != std::string::npos;) {
    std::string_view line(p.buf.data() + start, nl - start);
    start = p.scanned = nl + 1;
    // The CR of a CRLF; a CR that ends a chunk waits for the LF that may
    // start the next one.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (p.has_data) out.emplace_back(std::move(p.name), utf8_lossy(p.data));  // decoded now that it is whole
      p.name = "message";
      p.data.clear();
      p.has_data = false;
      continue;
    }
    if (line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) {
      p.name = trim_unicode(utf8_lossy(line.substr(6)));
    } else if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (p.has_data) p.data += '\n';
      p.data += line;
      p.has_data = true;
    }
  }
  p.buf.erase(0, start);
  p.scanned = p.buf.size();
  if (p.buf.size() + p.data.size() > p.max_event) return std::unexpected(mcp_too_big_text());
  return out;
}

}  // namespace sx
