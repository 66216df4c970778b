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

void mcp_push_log(const std::shared_ptr<McpLog>& log, std::string line) {
  if (!log) return;
  line = utf8_prefix(std::move(line), kMcpLogLineBytes);
  std::lock_guard lk(log->mu);
  log->lines.push_back(std::move(line));
  while (log->lines.size() > kMcpLogLines) log->lines.pop_front();
}

void mcp_push_log_lines(const std::shared_ptr<McpLog>& log, std::span<const std::string_view> lines, bool trim) {
  if (!log || lines.empty()) return;
  if (lines.size() > kMcpLogLines) lines = lines.last(kMcpLogLines);
  std::vector<std::string> kept;
  kept.reserve(lines.size());
  for (auto l : lines) {
    std::string line = utf8_lossy(l);
    if (trim) line = trim_unicode(line);
    if (trim && line.empty()) continue;
    kept.push_back(utf8_prefix(std::move(line), kMcpLogLineBytes));
  }
  std::lock_guard lk(log->mu);
  for (auto& l : kept) log->lines.push_back(std::move(l));
  while (log->lines.size() > kMcpLogLines) log->lines.pop_front();
}

std::vector<std::string> mcp_log_tail(const std::shared_ptr<McpLog>& log, size_t n) {
  std::lock_guard lk(log->mu);
  size_t from = log->lines.size() > n ? log->lines.size() - n : 0;
  return {log->lines.begin() + static_cast<std::ptrdiff_t>(from), log->lines.end()};
}

}  // namespace sx
