#pragma once
// Where generated pictures and videos are saved: chosen afresh on every use,
// the first candidate folder that can be written.
#include <filesystem>
#include <optional>
#include <string>

namespace sx {

// The pictures folder named by XDG_PICTURES_DIR in user-dirs.dirs, when the
// entry is usable (an absolute path, or "$HOME/..." below the home folder).
std::optional<std::filesystem::path> xdg_pictures_dir();

// The works folder: the override, the portable "images", the pictures
// folder's "Sarvenix", the data folder's "images" — the first one that can
// be created and written; the last one when none can.
std::filesystem::path works_dir();

}  // namespace sx
