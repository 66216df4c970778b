#pragma once
// sd-server from release archives the user downloaded by hand, with the
// CUDA runtime archives unpacked beside it.
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "imagegen/sd_engine_record.hpp"

namespace sx {

struct App;

// The tag and variant a main archive's file name stands for.
struct SdArchiveName {
  std::string tag;      // "sd-…" up to "-bin", or "manual"
  std::string variant;  // "cuda", "vulkan", "rocm", "metal" or "cpu"
};
SdArchiveName sd_archive_name(const std::filesystem::path& archive);

// Unpacks the first non-runtime archive into its build folder, the runtime
// archives ("cudart…") beside the sd-server found in it, and records it.
std::expected<ImgEngine, std::string> import_image_engine_files(const std::vector<std::filesystem::path>& paths);

// The body of the import_image_engine_zip command: nothing when the dialog
// was cancelled.
std::expected<std::optional<ImgEngine>, std::string> import_image_engine_zip(App& app, std::stop_token stop);

}  // namespace sx
