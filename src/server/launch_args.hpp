#pragma once
// The engine's argument list: rewritten for the compatibility level and the
// performance settings, merged with the user's own arguments, and checked
// against what the installed engine's help lists.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sx {

using ArgList = std::vector<std::string>;

ArgList apply_safe_level_args(const ArgList& args, std::uint8_t level);
ArgList apply_perf_settings_args(const ArgList& args, const std::string& perf_fa,
                                 const std::string& perf_kv);
bool has_placement_flags(const ArgList& args);
bool has_spec_flags(const ArgList& args);
// The generated options the user did not override, then the user's own.
ArgList merge_custom_args(const ArgList& plan, const ArgList& custom);

// The engine's --help output (standard output, "\n", standard error), read
// once per engine binary. A run that does not end within `limit` is killed and
// gives the empty text, which is not kept, so the next start asks again; so
// does a read ended by a stop request.
inline constexpr std::chrono::milliseconds kHelpReadLimit{20000};

// One engine binary as it lies on disk: a file replaced, rebuilt or touched
// differs in one of these. Zeros for a file that cannot be looked at.
struct EngineStamp {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  bool operator==(const EngineStamp&) const = default;
};
EngineStamp engine_stamp(const std::string& engine_path);

// The engine help-text cache: what one engine binary said about itself, kept
// while the binary is unchanged: its help text and, for llama-server, its
// device listing (tied also to the boot it was read in, since a driver or a
// card changes only across a restart of the machine). When `file` is set the
// entry is also kept there, so a later run of the program asks an unchanged
// engine nothing.
struct EngineFacts {
  EngineStamp stamp;
  std::optional<std::string> help;
  bool help_complete = false;  // the engine ended well: fit to keep in the file
  std::optional<std::string> devices;
  std::string devices_boot;
};
struct HelpCache {
  std::mutex mu;
  std::optional<EngineFacts> entry;
  std::filesystem::path file;
};
// The help of the engine at `engine_path` from the cache, else run with
// "--help" in its own folder: standard output, `joiner`, standard error,
// decoded lossily. A run that overruns `limit` or is stopped gives the empty
// text without keeping it; any other answer, even empty, is kept for this
// process, and a complete one (exit code 0, some text) in the cache's file.
std::string cached_help_text(HelpCache& cache, const std::string& engine_path, std::string_view joiner,
                             std::chrono::milliseconds limit, std::stop_token stop = {});

// Keeps the llama-server facts in `file` from now on (the program sets it
// at start-up; tests leave it unset).
void keep_engine_help_in(const std::filesystem::path& file);
inline constexpr const char* kEngineHelpFile = "engine-help.json";
// The device listing (the cleaned "--list-devices" output) kept for this very
// engine binary in this boot of the machine, and keeping a new one.
std::optional<std::string> kept_device_listing(const std::string& engine_path);
void keep_device_listing(const std::string& engine_path, const std::string& listing);

std::string llama_help_text(const std::string& engine_path,
                            std::chrono::milliseconds limit = kHelpReadLimit,
                            std::stop_token stop = {});
// Whether the help lists the option as a whole word.
bool help_lists_flag(std::string_view help, std::string_view flag);
bool fit_support_probe(const std::string& engine_path, std::stop_token stop = {});

struct SpecFlags {
  ArgList args;
  std::string kind;  // "", "mtp" or "ngram"
};
SpecFlags spec_flags_probe(const std::string& engine_path, bool wanted, bool mtp_heads,
                           bool mtp_backend, std::stop_token stop = {});

// The user's argument text as a list, without what the program manages
// itself; `dropped` holds the managed options that were removed.
struct SplitArgs {
  ArgList args;
  std::vector<std::string> dropped;
};
SplitArgs split_custom_args(std::string_view text);

}  // namespace sx
