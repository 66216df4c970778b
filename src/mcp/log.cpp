#include "mcp/log.hpp"

#include "util/text.hpp"

namespace sx {

std::string utf8_prefix(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  // Step back over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

namespace {

void keep_newest(McpLog& log) {
  while (log.lines.size() > kMcpLogLines) log.lines.pop_front();
}

// Decodes the raw lines into the log (under its lock).
void settle(McpLog& log) {
  if (log.raw.empty()) return;
  std::string_view raw = log.raw;
  for (std::size_t at = 0; at < raw.size();) {
    std::size_t end = raw.find('\n', at);
    std::string line = utf8_lossy(raw.substr(at, end - at));
    at = end + 1;
    if (log.raw_trim) line = trim_unicode(line);
    if (log.raw_trim && line.empty()) continue;
    log.lines.push_back(utf8_prefix(std::move(line), kMcpLogLineBytes));
  }
  log.raw.clear();
  log.raw_lines = 0;
  keep_newest(log);
}

}  // namespace

void mcp_push_log(const std::shared_ptr<McpLog>& log, std::string line) {
  if (!log) return;
  line = utf8_prefix(std::move(line), kMcpLogLineBytes);
  std::lock_guard lk(log->mu);
  settle(*log);
  log->lines.push_back(std::move(line));
  keep_newest(*log);
}

void mcp_push_log_lines(const std::shared_ptr<McpLog>& log, std::span<const std::string_view> lines, bool trim) {
  if (!log || lines.empty()) return;
  if (lines.size() > kMcpLogLines) lines = lines.last(kMcpLogLines);
  std::lock_guard lk(log->mu);
  if (log->raw_lines && log->raw_trim != trim) settle(*log);
  log->raw_trim = trim;
  // Older raw lines that these push out of the log.
  std::size_t drop = log->raw_lines + lines.size() > kMcpLogLines ? log->raw_lines + lines.size() - kMcpLogLines : 0;
  std::size_t from = 0;
  for (; drop; --drop, --log->raw_lines) from = log->raw.find('\n', from) + 1;
  log->raw.erase(0, from);
  for (auto l : lines) {
    // What the log shows of a line is its start: more than that (with room
    // for blanks in front) need not wait here.
    if (trim) {
      auto first = l.find_first_not_of(" \t\r\f\v");
      l.remove_prefix(first == std::string_view::npos ? l.size() : first);
    }
    log->raw.append(l.substr(0, kMcpLogLineBytes + 8));
    log->raw += '\n';
    ++log->raw_lines;
  }
}

std::vector<std::string> mcp_log_tail(const std::shared_ptr<McpLog>& log, size_t n) {
  std::lock_guard lk(log->mu);
  settle(*log);
  size_t from = log->lines.size() > n ? log->lines.size() - n : 0;
  return {log->lines.begin() + static_cast<std::ptrdiff_t>(from), log->lines.end()};
}

}  // namespace sx
