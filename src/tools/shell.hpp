#pragma once
// Shell commands a model asks to run, with a time limit.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

namespace sx {


// Runs `command` with "sh -c" in `folder` (else the home folder), at most
// `timeout_s` seconds, and returns the text for the model; the error is
// "无法执行命令：…" when the shell cannot start. Blocking.
// A stop request kills the command's whole process group at once.
// The time-out counts from `since` when given (the page's call, which may
// have waited for a free slot), else from now; a command whose time is up
// before it starts is not started.
std::expected<std::string, std::string> run_shell_command(const std::string& command, std::uint64_t timeout_s,
                                                          const std::optional<std::string>& folder,
                                                          std::stop_token stop = {},
                                                          std::chrono::steady_clock::time_point since = {});

// The Agent's run_command: the time limit held to 5..600 seconds, run in
// the work folder.
std::expected<std::string, std::string> exec_run_command(const std::string& ws, const std::string& command,
                                                         std::uint64_t timeout_s, std::stop_token stop = {},
                                                         std::chrono::steady_clock::time_point since = {});

}  // namespace sx
