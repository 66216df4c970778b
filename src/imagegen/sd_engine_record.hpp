#pragma once
// The installed sd-server: the same three-field record as the chat engine's,
// kept in engines/sd/engine.json beside one folder per installed build.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/engine_info.hpp"

namespace sx {

using ImgEngine = EngineInfo;

// engines_dir()/sd, created (with its parents) on every call; a failure to
// create it is left to whoever writes into it.
std::filesystem::path image_engine_dir();

// The record, or nothing when it is missing, unusable or names a server
// that is gone. Re-bases a moved portable path and writes that back.
std::optional<ImgEngine> read_image_engine();
// Replaces engine.json whole (temporary file, then rename).
std::expected<void, std::string> write_image_engine(const ImgEngine& e);

}  // namespace sx
