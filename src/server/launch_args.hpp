#pragma once
// The engine's argument list: rewritten for the compatibility level and the
// performance settings, merged with the user's own arguments, and checked
// against what the installed engine's help lists.
#include <chrono>
#include <cstdint>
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
// once per engine path. A run that does not end within `limit` is killed and
// gives the empty text, which is not kept, so the next start asks again; so
// does a read ended by a stop request.
inline constexpr std::chrono::milliseconds kHelpReadLimit{20000};

// One engine's help text, kept per process for the last engine path asked.
struct HelpCache {
  std::mutex mu;
  std::optional<std::pair<std::string, std::string>> entry;
};
// The help of the engine at `engine_path` from the cache, else run with
// "--help" in its own folder: standard output, `joiner`, standard error,
// decoded lossily. A run that overruns `limit` or is stopped gives the empty
// text without keeping it; any other answer, even empty, is kept.
std::string cached_help_text(HelpCache& cache, const std::string& engine_path, std::string_view joiner,
                             std::chrono::milliseconds limit, std::stop_token stop = {});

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
