#pragma once
// Writing and copying files for the chat's tools and the Agent's media step.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tools/confine.hpp"

namespace sx {

// The chat's write_file: "已写入 {path}（{n} 字）". Blocking.
std::expected<std::string, std::string> write_text_file(const std::string& path, const std::string& content);

// Copies the file `src` to `dst` (its folders created), with the permission
// bits of `src`. Below "full" `dst` must lie inside the work folder `ws`;
// at "read" nothing is copied. Returns `dst`. Blocking.
std::expected<std::string, std::string> copy_file_to(const std::string& src, const std::string& dst,
                                                     const std::string& ws, ToolLevel level);

// The bytes of a file the Agent names (its reference pictures), opened as
// its file tools open: below "full" only inside the work folder `ws`,
// whatever links lie on the way. At most `limit` bytes. Errors are the
// system's text or the level's refusal. Blocking.
std::expected<std::string, std::string> read_agent_file(const std::string& ws, const std::string& path,
                                                        ToolLevel level, std::uint64_t limit);

}  // namespace sx
