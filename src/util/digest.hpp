#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace sx {

// The file's SHA-256 as lower-case hex; nothing when it cannot be read.
std::optional<std::string> file_sha256(const std::filesystem::path& p);

}  // namespace sx
