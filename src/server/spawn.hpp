#pragma once
// Starting the model server child.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "server/server_proc.hpp"

namespace sx {

class EventSink;

struct SpawnRequest {
  std::string engine_path;
  std::string model_path;
  std::string model_name;
  std::optional<std::string> mmproj;
  std::vector<std::string> plan_args;    // already rewritten by the start
  std::vector<std::string> custom_args;  // the user's, after split_custom_args
  std::uint16_t port = 0;
  bool lan_access = false;
  std::uint64_t bytes_to_load = 0;
  std::uint8_t level = 0;
  // Where the key that guards a server open to the network is kept; the
  // data folder when empty.
  std::filesystem::path key_dir;
  // Ends the engine's help read early (the program is closing).
  std::stop_token stop;
};

// The origin of our own page, the only one the engine should answer from a
// browser.
inline constexpr const char* kPageOrigin = "sarvenix://localhost";

// Stops the old child, clears the log, starts the engine with its output
// piped into the log and puts it into the slot. Returns the command line as
// shown to the user, or "启动 llama-server 失败：{}".
std::expected<std::string, std::string> spawn_llama_server(EventSink& events,
                                                           std::shared_ptr<ServerSlot> slot,
                                                           std::shared_ptr<ServerLog> log,
                                                           const SpawnRequest& req);

// The engine's whole argument list for `req` and the command line shown to
// the user (the key masked): what a start runs and what its preview shows.
// `help` is the engine's help text (empty: nothing is filtered); the key
// goes into a file in `key_dir` where the engine reads one.
struct LlamaCommand {
  std::vector<std::string> argv;
  std::string command;
  std::vector<std::string> notes;  // the plan's options the engine lacks
  bool reads_whole_file = false;
};
LlamaCommand llama_command(const SpawnRequest& req, const std::string& help, const std::string& key,
                           const std::filesystem::path& key_dir);

std::string quote_for_display(const std::string& element);
bool port_is_free(const std::string& address, std::uint16_t port);

// The key that a server listening on the network demands of every request:
// read from "server-api-key" in `dir`, created there (owner-only) when
// missing. Empty when it can be neither read nor written.
std::string server_api_key(const std::filesystem::path& dir);

}  // namespace sx
