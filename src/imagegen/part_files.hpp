#pragma once
// Part files the user supplies by hand, and deleting one quantisation.
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <vector>

namespace sx {

struct App;

// Matches each chosen file by name against the model's parts and high-noise
// files and places it; the names placed. Blocking.
std::expected<std::vector<std::string>, std::string> place_image_parts(const std::string& models_dir,
                                                                       const std::string& id,
                                                                       const std::vector<std::filesystem::path>& chosen);
// The command: the dialog, then place_image_parts.
std::expected<std::vector<std::string>, std::string> import_image_parts(App& app, const std::string& id,
                                                                        std::stop_token stop);
// Deletes the main and high-noise files of one quantisation (never a
// ComfyUI file, never a part); stops the image engine first when it serves it.
std::expected<void, std::string> delete_image_model(App& app, const std::string& id, const std::string& quant);

}  // namespace sx
