#pragma once
// The user's own OpenAI-compatible providers: the list in apis.json, the
// shared pieces of every provider call (client, endpoint address, refusal
// text), and the streamed chat relay.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/http.hpp"

namespace sx {

class CommandTable;
struct App;

struct Provider {
  std::string id;
  std::string name;
  std::string base_url;
  std::string key;
  std::vector<std::string> models;
  std::string model;
};

// Waits of provider calls; tests shrink them.
struct ApiTimings {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds total{20000};   // model listing, whole request
  std::chrono::milliseconds piece{300000};  // streaming, each body piece
};
ApiTimings& api_timings();

// ---- the store ----

std::filesystem::path apis_file();

// What a read of the file found: the records that decoded, whether the file
// exists, and whether every byte of it was usable (false when the text was
// not a JSON array or a record had to be skipped).
struct ProviderFile {
  std::vector<Provider> list;
  bool present = false;
  bool clean = true;
};
ProviderFile read_providers_at(const std::filesystem::path& file);
std::vector<Provider> load_providers();

// Replaces apis.json with the list (owner-only, through a temporary file). A
// file that did not read cleanly is first kept as apis.broken.json, so the
// records it still held are not lost. The error is "保存失败：{}".
std::expected<void, std::string> save_providers(const std::vector<Provider>& list);

nlohmann::ordered_json provider_json(const Provider& p);
std::string providers_text(const std::vector<Provider>& list);
// The list as the page sends it, with the reader's rules.
std::expected<std::vector<Provider>, std::string> providers_from_json(const nlohmann::json& j);

// ---- shared by every provider call ----

std::expected<HttpClient, std::string> api_http_client(bool total_limit);
std::string api_endpoint_url(std::string_view base, std::string_view path);
std::string api_error_text(long status, std::string_view body);
// The text with every occurrence of the key (trimmed) masked, so a provider
// that echoes the key back never puts it into a message.
std::string redact_key(std::string text, std::string_view key);
// The bearer header value, or an error when the key cannot form one (a line
// break in it would add headers of its own).
std::expected<std::string, std::string> bearer_value(std::string_view key);

// ---- streaming ----

// The length of the part of `buf` that can be sent now: everything but a
// trailing valid start of a character (at most 3 bytes) whose rest may still
// come. Invalid bytes inside that part become U+FFFD when it is sent.
std::size_t utf8_sendable(std::string_view buf);

// The model ids of a provider, sorted and without repeats.
std::expected<std::vector<std::string>, std::string> list_provider_models(const std::string& base_url,
                                                                          const std::string& key,
                                                                          std::stop_token stop);

// Ends every streamed answer under way, as api_abort ends one: nothing more
// of them is read or handed to the page.
void abort_api_streams();

void register_apis_commands(CommandTable& t);

}  // namespace sx
