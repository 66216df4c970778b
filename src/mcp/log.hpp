#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sx {

// A server's log: the newest lines, each cut to a bounded length.
struct McpLog {
  std::mutex mu;
  std::deque<std::string> lines;
  // The newest lines of a server's output as it wrote them, each ended by a
  // line feed, not yet decoded: under a flood they are mostly pushed out by
  // the next ones before anyone reads the log. They join `lines` (after the
  // lines before them) when the log is read or another line is pushed.
  std::string raw;
  std::size_t raw_lines = 0;
  bool raw_trim = false;  // their blanks at either end are to be dropped
};

inline constexpr size_t kMcpLogLineBytes = 2000;
inline constexpr size_t kMcpLogLines = 200;

void mcp_push_log(const std::shared_ptr<McpLog>& log, std::string line);
// Lines as a server's output gave them (undecoded, `trim`: their blanks at
// either end dropped), in order. Of a flood only the newest the log keeps
// are decoded and kept; the rest would have been pushed out anyway.
void mcp_push_log_lines(const std::shared_ptr<McpLog>& log, std::span<const std::string_view> lines,
                        bool trim = false);
// The newest `n` lines, oldest first.
std::vector<std::string> mcp_log_tail(const std::shared_ptr<McpLog>& log, size_t n);

// A text cut to at most `max` bytes without splitting a UTF-8 character.
std::string utf8_prefix(std::string s, size_t max);

}  // namespace sx
