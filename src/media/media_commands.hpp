#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "tools/confine.hpp"

namespace sx {

// True when `file` lies below `dir`, compared component by component (a
// sibling "images2" is not inside "images").
bool inside_dir(const std::filesystem::path& file, const std::filesystem::path& dir);
// Drops the work's records; deletes the file only when it lies in the works
// folder.
void delete_work(const std::string& path);
// A read for the Agent: confined to its work folder below "full".
struct AgentRead {
  std::string ws;
  ToolLevel level = ToolLevel::Ws;
};
// The file as a data URL whose media type follows the file name.
std::expected<std::string, std::string> read_image_data_url(const std::string& path,
                                                            const std::optional<AgentRead>& agent = std::nullopt);
// A small JPEG of a picture, its long side at most `edge`, as a data URL:
// what the gallery's cards draw, where the whole file would cost the page a
// decode of megabytes per card. Kept for the session per file and its size
// and time, so a redraw asks again for nothing.
std::expected<std::string, std::string> image_thumb_data_url(const std::string& path, std::uint32_t edge);
// The same small picture as JPEG bytes.
std::expected<std::string, std::string> image_thumb_jpeg(const std::string& path, std::uint32_t edge);

// A gallery card's picture as the page loads it from its own address
// instead of carrying its bytes in the page: the small JPEG, or the whole
// file when none can be made.
struct CardPicture {
  std::string bytes;
  std::string mime;
};
// The works folder as the cards' checks take it (every link followed); found
// once for a batch of cards, since finding it probes the disk.
std::optional<std::filesystem::path> work_card_root();
// The file a card's address may name: a picture (by its name) that lies in
// the works folder once every link is followed; nothing for anything else.
std::optional<std::filesystem::path> work_card_path(std::string_view requested, const std::filesystem::path& root);
std::optional<std::filesystem::path> work_card_path(std::string_view requested);
std::expected<CardPicture, std::string> work_card_picture(std::string_view requested,
                                                          const std::filesystem::path& root);
std::expected<CardPicture, std::string> work_card_picture(std::string_view requested);
// Stores a pasted picture (a data URL or bare Base64) in the works folder's
// "uploads"; the new file's path.
std::expected<std::string, std::string> save_upload(const std::string& data);

// The native picker for pictures (several at once); the chosen local paths,
// empty when cancelled.
CmdResult pick_image_list(App& app, std::stop_token stop);

}  // namespace sx
