#pragma once
// Importing LoRA files into the LoRA folder.
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

namespace sx {

struct App;

// Copies each file into `folder` (replacing one of the same name, never
// leaving half a file there); the names copied. Blocking.
std::expected<std::vector<std::string>, std::string> copy_loras(const std::filesystem::path& folder,
                                                                const std::vector<std::string>& chosen);
std::expected<std::vector<std::string>, std::string> import_lora(App& app, std::stop_token stop);

}  // namespace sx
