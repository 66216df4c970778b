#pragma once
// Putting a file the user holds where a model looks for it, without ever
// leaving a half-copied file under the final name.
#include <expected>
#include <filesystem>
#include <string>

#include "catalog/names.hpp"  // same_path

namespace sx {

enum class PlaceMode { Move, Link };

// Places `src` at `dst`, which must not exist: Link makes a hard link, else a
// copy (the source stays); Move renames, else copies and deletes the source.
// A symbolic link is placed as the file it leads to (a hard link to it, else
// a copy; a moved link itself goes, the file it leads to stays). A file that
// appears at `dst` meanwhile is never overwritten. The error is "复制失败：{}"
// or the system's text for a refused name.
std::expected<void, std::string> place_new_file(const std::filesystem::path& src,
                                                const std::filesystem::path& dst, PlaceMode mode);
// Places `src` at `dst` (a hard link, else a copy, of the file a symbolic
// link leads to), replacing what is there in one rename; the old file stays
// when both fail. Error: "复制失败：{}".
std::expected<void, std::string> place_replacing(const std::filesystem::path& src,
                                                 const std::filesystem::path& dst,
                                                 const std::string& copy_error_prefix = "复制失败：",
                                                 bool link_first = true);

}  // namespace sx
