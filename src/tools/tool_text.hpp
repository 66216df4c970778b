#pragma once
// File contents and command output as bounded texts for a model.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "attach/attachment.hpp"

namespace sx {

// The first `max_chars` characters and a notice, when the text is longer.
std::string truncate_with_notice(std::string_view text, std::size_t max_chars);

// "512 B", "2 KB", "1.5 MB", "3.2 GB".
std::string format_size(std::uint64_t n);

// A folder's listing, a picture notice or a file's text. Blocking.
std::expected<std::string, std::string> describe_file_for_read(const std::string& path);
// The text of a file already loaded; `shown` is the path as the caller names it.
std::expected<std::string, std::string> describe_attachment(const std::string& shown, const Attachment& a);

// Said after a listed name that is not valid UTF-8: the model can only hand
// names back as text, in which such a name has lost its bytes.
inline constexpr std::string_view kNameNotUtf8 = "（名字不是有效的 UTF-8，文件工具无法按这个名字打开）";

// One folder's entries, folders first, at most 500 lines. Blocking.
std::expected<std::string, std::string> list_dir_text(const std::string& path);

// A text cut into lines at "\n", a "\r" before it dropped; a final "\n"
// starts no extra line.
std::vector<std::string_view> split_text_lines(std::string_view text);

}  // namespace sx
