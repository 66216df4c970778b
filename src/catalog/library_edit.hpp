#pragma once
// Changing what the library holds: importing a model file from anywhere,
// taking one off (optionally deleting its files), and the folder pickers.
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "catalog/catalog_commands.hpp"
#include "catalog/local.hpp"

namespace sx {

struct App;
struct Settings;

// Adds the model (part 1 of a split set stands for the set) to `imported`
// unless it is there already. Projectors, image models and incomplete sets
// are refused before the settings are touched.
std::expected<LocalModel, std::string> import_model(App& app, const std::string& path,
                                                    std::stop_token stop = {},
                                                    const LibraryLimits& lim = {});

// True when the library lists `path` as a model: an entry of `imported`, or
// a model file it finds in the models folder. Only such files may be deleted.
bool library_lists(const Settings& s, const std::filesystem::path& path);

// Takes the path off `imported` and saves; with `delete_files` also deletes
// the model's files (every part of a split set). The model the engine runs
// is refused: stop it first.
inline constexpr const char* kRemoveRunningText = "这个模型正在运行，请先在「运行」页停止它，再移除";
std::expected<void, std::string> remove_model(App& app, const std::string& path, bool delete_files,
                                              std::stop_token stop = {},
                                              const LibraryLimits& lim = {});

// The native pickers; nothing when the user cancels.
std::expected<std::optional<std::string>, std::string> pick_gguf_file(App& app, std::stop_token stop = {});
std::expected<std::optional<std::string>, std::string> pick_models_folder(App& app,
                                                                         std::stop_token stop = {});
std::expected<std::optional<std::string>, std::string> pick_mmproj_path(App& app, std::stop_token stop = {});

}  // namespace sx
