#pragma once
// Unpacking engine packages (tar.gz and zip) and finding the server inside
// the unpacked tree. Both block on the file system: run them as jobs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sx {

// How much an archive may unpack to: `ratio` times its own size, at least
// `floor`, and never more than the destination's disk has free. A package
// that unpacks to more is broken or hostile.
struct ExtractLimits {
  std::uint64_t ratio = 20;
  std::uint64_t floor = 64ull << 20;
  // Free bytes to assume instead of asking the disk (tests).
  std::optional<std::uint64_t> free_space;
};

// Unpacks the archive into `dest` (created when missing): names ending in
// .tar.gz or .tgz (any case) as gzip-compressed tar, everything else as zip.
// The archive itself is left alone. Only regular files, folders and links
// are made (never device nodes, pipes or sockets). Stops at the first
// failure, keeping what was written, except when the unpacked size passes
// the limits: then what it wrote is removed. The error is the user's text.
std::expected<void, std::string> extract_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& dest,
                                                 const ExtractLimits& limits = {});
// The zip branch of extract_archive.
std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                             const std::filesystem::path& dest,
                                             const ExtractLimits& limits = {});
// "解压失败：{}" with the reader's or the system's description.
std::string extract_error(std::string_view description);

// The shallowest file named `name` (ASCII case ignored) in the tree under
// `root`; folders that cannot be listed are passed over.
std::optional<std::filesystem::path> find_engine_binary(const std::filesystem::path& root,
                                                        std::string_view name);

}  // namespace sx

namespace sx::extract_detail {
// Whether a zip entry name may be unpacked: no NUL, not rooted, and its ".."
// parts never climb above the top.
bool zip_name_is_safe(std::string_view name);
// The permission bits a zip entry gets from its "made by" system and
// external attributes; nothing leaves the file's mode as created.
std::optional<unsigned> zip_entry_mode(unsigned made_by_system, unsigned external_attributes);
}  // namespace sx::extract_detail
