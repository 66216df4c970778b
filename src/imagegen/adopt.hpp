#pragma once
// Placing a model file the user holds into a built-in model's own folder,
// as a table quantisation or a local one.
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "imagegen/model_table.hpp"
#include "imagegen/place_file.hpp"

namespace sx {

struct App;

struct Adopted {
  const ImageModelSpec* model = nullptr;
  std::string label;
};

// The quantisation label a file name ends in ("Q4_K_M", "UD-Q4_K_XL", "BF16"), or nothing.
std::optional<std::string> label_from_name(const std::string& name);

// Blocking. The error is the user's text ("UNKNOWN_FAMILY|…" when the model
// cannot be told).
std::expected<Adopted, std::string> adopt_image_file(const std::string& models_dir, const std::filesystem::path& src,
                                                     const std::optional<std::string>& id, PlaceMode mode);
// Diffusion GGUFs of the chat-model library that name a built-in model. Blocking.
std::vector<std::filesystem::path> scan_library_for_image_models(const Settings& s);

nlohmann::ordered_json adopted_json(const Adopted& a);

// The commands' bodies.
std::expected<nlohmann::ordered_json, std::string> adopt_image_model(App& app, const std::string& path,
                                                                     const std::optional<std::string>& id,
                                                                     std::stop_token stop);
// Null when the file dialog is cancelled.
std::expected<nlohmann::ordered_json, std::string> import_image_file(App& app, const std::optional<std::string>& id,
                                                                     const std::optional<std::string>& path,
                                                                     std::stop_token stop);
std::vector<std::string> auto_adopt_image_models(App& app, std::stop_token stop);

}  // namespace sx
