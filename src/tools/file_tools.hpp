#pragma once
// The Agent's file tools. Each takes the work folder as the page passed it
// and the level the page runs at; below "full" every file they open, create
// or remove lies inside the work folder, checked on the descriptor used.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tools/confine.hpp"

namespace sx {

using ToolResult = std::expected<std::string, std::string>;

ToolResult exec_list_files(const std::string& ws, const std::string& path, std::uint64_t depth,
                           ToolLevel level = ToolLevel::Ws);
ToolResult exec_read_file(const std::string& ws, const std::string& path, std::uint64_t start_line,
                          std::uint64_t max_lines, ToolLevel level = ToolLevel::Ws);
ToolResult exec_write_file(const std::string& ws, const std::string& path, const std::string& content,
                           ToolLevel level = ToolLevel::Ws);
ToolResult exec_edit_file(const std::string& ws, const std::string& path, const std::string& old_text,
                          const std::string& new_text, bool replace_all, ToolLevel level = ToolLevel::Ws);
ToolResult exec_make_dir(const std::string& ws, const std::string& path, ToolLevel level = ToolLevel::Ws);
ToolResult exec_delete_path(const std::string& ws, const std::string& path, ToolLevel level = ToolLevel::Ws);
ToolResult exec_search_files(const std::string& ws, const std::string& pattern, const std::string& path,
                             const std::string& file_types, ToolLevel level = ToolLevel::Ws);

// Folder names the walks never enter.
bool is_skipped_folder(const std::string& name);
// "py,js" and "*.py, .JS" both give {"py", "js"}; empty means no filter.
std::vector<std::string> match_file_types(const std::string& file_types);
// The extension of a file name in lower case; empty for none.
std::string file_extension(const std::string& name);
// A found file as shown: relative to the search root, or whole when outside it.
std::string display_relative_path(const std::string& root, const std::string& file);

// The largest file read_file and edit_file take in.
constexpr std::uint64_t kToolReadLimit = 62914560;

}  // namespace sx
