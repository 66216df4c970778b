#pragma once
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "app/settings.hpp"
#include "imagegen/comfy_index.hpp"

namespace sx {

// The LoRA folder: "loras" of the ComfyUI models root when that exists, else
// <models>/image/loras, created when missing.
std::filesystem::path lora_dir(const Settings& s);
// The LoRA files directly in `folder` ({name, file, size}), sorted by the
// lower-cased name; an unreadable folder gives an empty array.
nlohmann::ordered_json scan_lora_files(const std::filesystem::path& folder);

}  // namespace sx
