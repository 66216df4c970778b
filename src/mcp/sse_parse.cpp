#include "mcp/net.hpp"

#include "util/text.hpp"

namespace sx {

std::vector<std::pair<std::string, std::string>> mcp_parse_sse(std::string& buf) {
  std::vector<std::pair<std::string, std::string>> out;
  // One pass: a CR is dropped only before an LF, so a CR ending this chunk
  // waits for the LF that may start the next one.
  if (buf.find("\r\n") != std::string::npos) {
    std::string lf;
    lf.reserve(buf.size());
    for (size_t i = 0; i < buf.size(); ++i)
      if (buf[i] != '\r' || i + 1 >= buf.size() || buf[i + 1] != '\n') lf += buf[i];
    buf.swap(lf);
  }
  for (size_t cut; (cut = buf.find("\n\n")) != std::string::npos;) {
    std::string ev = buf.substr(0, cut);
    buf.erase(0, cut + 2);
    std::string name = "message";
    std::vector<std::string> data;
    size_t start = 0;
    while (start <= ev.size()) {
      size_t nl = ev.find('\n', start);
      if (nl == std::string::npos) nl = ev.size();
      std::string line = ev.substr(start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (starts_with(line, "event:")) {
        name = trim_unicode(utf8_lossy(line.substr(6)));
      } else if (starts_with(line, "data:")) {
        std::string d = line.substr(5);
        if (!d.empty() && d[0] == ' ') d.erase(0, 1);
        data.push_back(std::move(d));
      }
    }
    if (data.empty()) continue;
    std::string joined;
    for (size_t i = 0; i < data.size(); ++i) joined += (i ? "\n" : "") + data[i];
    // Decoded only now that the event is whole.
    out.emplace_back(std::move(name), utf8_lossy(joined));
  }
  return out;
}

}  // namespace sx
