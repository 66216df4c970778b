#pragma once
// The installed llama-server as the rest of the program knows it: one small
// record kept in engines/engine.json and read anew by whoever needs it.
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sx {

struct EngineInfo {
  std::string tag;
  std::string variant;
  std::string server_path;  // absolute; its folder is the engine folder
  bool operator==(const EngineInfo&) const = default;
};

// engines_dir()/engine.json.
std::filesystem::path engine_info_path();

// The record in use, or nothing when there is none, the file is unusable or
// the server it names is gone. May rewrite engine.json when a portable
// installation moved.
std::optional<EngineInfo> read_engine_info();
// Replaces engine.json whole; the error is the system's text.
std::expected<void, std::string> write_engine_info(const EngineInfo& e);

// The compact form of command results: {"tag":…,"variant":…,"server_path":…}.
std::string serialize_engine_info(const EngineInfo& e);
// "null" for nothing.
std::string serialize_engine_info(const std::optional<EngineInfo>& e);
// The same as a JSON value (null for nothing), keys in record order.
nlohmann::ordered_json engine_info_json(const std::optional<EngineInfo>& e);

// The text of engine.json.
std::string engine_info_file_text(const EngineInfo& e);
// Reads the text of engine.json: an object with the three text members in any
// order (others ignored, none repeated), or an array of exactly three texts.
std::expected<EngineInfo, std::string> parse_engine_info(std::string_view text);

}  // namespace sx

namespace sx::engine_detail {
// The reader and writer with the file and the path repair made explicit.
std::optional<EngineInfo> read_engine_info_at(
    const std::filesystem::path& file, const std::function<std::string(const std::string&)>& relocate);
std::expected<void, std::string> write_engine_info_at(const std::filesystem::path& file,
                                                      const EngineInfo& e);
}  // namespace sx::engine_detail
