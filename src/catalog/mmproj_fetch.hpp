#pragma once
// Getting a vision projector beside a model: downloaded from the model's
// repository, or chosen on disk and placed there.
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "download/lines.hpp"

namespace sx {

struct App;

// Downloads the repository's projector (only that file) into the model's
// own folder and answers with the projector now paired with the model.
// Progress and cancel go by "{repo}:{quant label of the model's name}".
std::expected<std::string, std::string> fetch_mmproj(App& app, const std::string& model_path,
                                                     std::stop_token stop = {},
                                                     const LineDriverTiming& timing = {});

// The open-file dialog for a projector; nothing when the user cancels.
// Blocking: it waits while the dialog is open.
std::optional<std::string> mmproj_file_dialog(App& app, std::stop_token stop = {});

// Checks the chosen file against the model (a projector of the model's
// width) and places it beside the model as "mmproj-{stem}.gguf" unless it
// already lies there under a projector's name. Blocking.
std::expected<std::string, std::string> attach_mmproj_file(const std::filesystem::path& model,
                                                           const std::filesystem::path& chosen);

}  // namespace sx
