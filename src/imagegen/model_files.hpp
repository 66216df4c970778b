#pragma once
// Where image model files live: each model's own folder, the shared parts
// folder, and a linked ComfyUI folder; the own copy always comes first.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "imagegen/model_table.hpp"

namespace sx {

std::filesystem::path image_root(const std::string& models_dir);
std::filesystem::path model_file_path(const std::string& models_dir, const std::string& id,
                                      const std::string& file);
std::optional<std::filesystem::path> high_noise_file_path(const std::string& models_dir,
                                                          const std::string& id,
                                                          const std::string& file);
std::filesystem::path shared_part_path(const std::string& models_dir, const std::string& file);

std::filesystem::path resolve_model_file(const Settings& s, const std::string& id, const std::string& file);
std::optional<std::filesystem::path> resolve_high_noise_file(const Settings& s, const std::string& id,
                                                             const std::string& file);
std::filesystem::path resolve_part_file(const Settings& s, const std::string& file);

// The model's files the user brought (own folder, then ComfyUI), by label.
std::vector<ImageQuant> local_quants(const Settings& s, const ImageModelSpec& m);
// A table quantisation by label (ASCII case ignored; the table's spelling
// comes back), else a "local:" one by exact file name.
std::optional<ImageQuant> find_quant(const Settings& s, const ImageModelSpec& m, const std::string& label);

// Moves files of older layouts into place; every failure is silent.
void tidy_image_folders(const std::string& models_dir);

// True when anything exists at the path (symbolic links followed).
bool path_exists(const std::filesystem::path& p);

}  // namespace sx
