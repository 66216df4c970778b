#pragma once
// The Chat page's chats, kept in the data folder instead of the web view's
// storage (whose quota let one long answer stop every later save): one file
// per chat, "<id>.json", holding the page's own JSON text of the chat, and
// "index.json" with the list's order. Every file is written whole through a
// temporary file, so a crash leaves the last saved version.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sx {

struct StoredChat {
  std::string id;
  std::string text;  // the chat as the page wrote it: one JSON object
};

struct ChatShelf {
  // In the list's order. Chats whose file is there but not in the index (a
  // save cut short after writing the chat) come first, newest first.
  std::vector<StoredChat> chats;
  // Files that could not be read as a chat (unreadable, not JSON, or JSON
  // that is no chat), each moved aside under the name given here so that no
  // later save overwrites or removes it.
  std::vector<std::string> set_aside;
  // Ids of such files that could not be moved aside (not in `set_aside`):
  // they stay under their own name, and the order the page saves must keep
  // naming them.
  std::vector<std::string> kept;
  // Ids of chat files that cannot be read now (no permission, no regular
  // file: a link to a drive that is not mounted, a FIFO), also in `kept`:
  // they are left as they are and read again at the next start.
  std::vector<std::string> waiting;
  // Chats holding entries the page cannot show (a message that is null, a
  // step nested past any depth the page writes): they are read, and the file
  // as it was is first copied aside under the name given here, since the
  // page saves them again without those parts.
  std::vector<std::string> copied;
  // Ids of chats holding bytes that are no UTF-8: read as U+FFFD, their
  // file as it was first copied aside. The page saves them again as read.
  std::vector<std::string> recoded;
  // Where a damaged index was copied before the next save replaces it, or
  // moved when it was far too large to be an order; empty when it was not
  // damaged (or that failed: the next save tries again, or fails).
  std::string index_copied;
  bool present = false;  // whether anything was stored here before
};

// The folder "chats" of the data folder.
std::filesystem::path chats_dir();

// A chat id the page makes (its creation time in base 36), usable as a file name.
bool valid_chat_id(std::string_view id);

// A folder or index that cannot be read is an error (the user's text), never
// an empty shelf: the page saves nothing then, where a save taken from an
// empty shelf would remove every chat it did not know of.
std::expected<ChatShelf, std::string> read_chats(const std::filesystem::path& dir);

// Writes the given chats (ids[i] with texts[i]), then the order; then
// removes the files of chats no longer in the order. Texts must be JSON
// objects and every id must be in the order. A folder that is not there yet
// is made for the user alone; an existing one keeps the mode the user gave
// it. The error is the user's text.
std::expected<void, std::string> write_chats(const std::filesystem::path& dir,
                                             const std::vector<std::string>& order,
                                             const std::vector<std::string>& ids,
                                             const std::vector<std::string_view>& texts);

}  // namespace sx
