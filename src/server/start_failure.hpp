#pragma once
// Why a start failed, in plain words, and the safer configuration to try
// next.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sx {

struct AppState;
class EventSink;

// The values that live for one model start; the fallback rungs change some
// of them between spawns.
struct StartAttempt {
  std::uint8_t safe_level = 0;
  std::vector<std::string> base_args;
  std::vector<std::string> custom_argv;
  std::optional<std::string> mmproj;
  std::string vision_off;
  bool use_fit = false;
  bool spec_wanted = false;
  bool record_no_spec = false;
  bool mtp_backend = false;
  bool mtp_heads = false;
  std::vector<std::string> spec_args;
  std::string speculative;
  std::uint16_t port = 0;
  std::string command;
};

// A line in which the engine reports a failure: logged at its error level,
// or an error, abort or assertion message of its own or of the C++ runtime.
bool is_engine_error_line(std::string_view line);
// The error lines of `lines`, in order.
std::vector<std::string> engine_error_lines(const std::vector<std::string>& lines);

// The diagnosis of the log text, "\n\n", then the text unchanged.
std::string start_failure_text(const std::string& log_text);
bool mentions_spec_decoding(const std::string& text);
// The text for a child that is gone, from the whole log and its exit code.
// `signal` is the one that ended the child, 0 for none.
std::string exit_failure_text(const std::vector<std::string>& lines, std::optional<int> exit_code,
                              int signal = 0);
// Takes the first rung of the ladder that applies: changes the attempt,
// saves what the rung saves and sends its "server-note". False when none
// applies.
bool choose_fallback(const std::string& failure, StartAttempt& attempt, const std::string& path,
                     AppState& st, EventSink& events);

}  // namespace sx
