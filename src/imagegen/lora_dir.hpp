#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "app/settings.hpp"

namespace sx {

// The models root of a linked ComfyUI folder: its "models" sub-folder when
// that is a folder, else the folder itself; nothing when it is gone.
std::optional<std::filesystem::path> comfy_models_root(const std::string& comfy_dir);
// The LoRA folder: "loras" of the ComfyUI models root when that exists, else
// <models>/image/loras, created when missing.
std::filesystem::path lora_dir(const Settings& s);

}  // namespace sx
