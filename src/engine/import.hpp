#pragma once
// Engines the user brings: release archives downloaded by hand, or a folder
// where llama.cpp already lies unpacked.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_info.hpp"

namespace sx {

struct App;
class Dialogs;

// The bound on a run of the engine that only answers a question about
// itself (--version, --list-devices).
struct EngineProbeOptions {
  std::chrono::milliseconds limit{20000};
};

// ---- release archives ----

// The tag and variant a main archive's file name stands for.
struct ArchiveEngineName {
  std::string tag;      // "b" and digits, or "manual"
  std::string variant;  // "cuda-12.4", "cuda", "vulkan", "metal" or "cpu"
};
ArchiveEngineName archive_engine_name(const std::filesystem::path& archive);

// True for an archive of the CUDA runtime libraries only ("cudart…"), which
// goes into the folder of an engine already recorded.
bool cudart_last_key(const std::filesystem::path& archive);

// The archives chosen in the dialog; nothing when the user cancelled.
std::optional<std::vector<std::string>> pick_engine_archives(Dialogs& dialogs, std::stop_token stop);

// Unpacks the archives in order (main archives first, see the command) and
// records the last main one; the recorded engine, which may be none when
// only runtime archives were given and none is installed.
std::expected<std::optional<EngineInfo>, std::string> import_engine_archives(
    const std::vector<std::filesystem::path>& paths);

// The body of the import_engine_zip command: nothing when cancelled.
std::expected<std::optional<EngineInfo>, std::string> import_engine_zip(App& app, std::stop_token stop);

// ---- an existing folder ----

// Whether an entry of the folder (not below it) has a name that, lower-cased,
// begins with `prefix` (lower-case).
bool has_entry_with_prefix(const std::filesystem::path& folder, std::string_view prefix);
// The build flavour from the libraries beside the server.
std::string engine_folder_variant(const std::filesystem::path& folder);
// "b" and the number after "version:" in the engine's answer, else "local".
std::string version_tag(std::string_view text);

std::optional<std::string> pick_engine_folder(Dialogs& dialogs, std::stop_token stop);

// Finds the server in the folder, learns its flavour and release, and
// records it where it lies.
std::expected<EngineInfo, std::string> import_engine_folder(const std::filesystem::path& folder,
                                                            const EngineProbeOptions& opt = {});

// The body of the import_engine_dir command: nothing when cancelled.
std::expected<std::optional<EngineInfo>, std::string> import_engine_dir(App& app, std::stop_token stop,
                                                                        const EngineProbeOptions& opt = {});

}  // namespace sx
