// The chats in the data folder: reading them all, writing the changed ones.
#include "chats/chat_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

constexpr const char* kIndex = "index.json";
constexpr std::size_t kMaxIdLength = 64;

// Saves of one folder one after another: a save removes the files of chats
// its order no longer holds, which must not meet a later save's new chat.
std::mutex& write_mutex() {
  static std::mutex mu;
  return mu;
}

fs::path chat_file(const fs::path& dir, const std::string& id) { return dir / (id + ".json"); }

// The id of a chat file's name, or nothing for other files of the folder.
std::optional<std::string> id_of_file(const fs::path& p) {
  if (p.extension() != ".json") return std::nullopt;
  std::string stem = p.stem().string();
  if (!valid_chat_id(stem)) return std::nullopt;
  return stem;
}

// The page's JSON text of one chat, as far as this side needs to know: text
// that is one object. (The page writes it with JSON.stringify and reads it
// with JSON.parse; the text itself is never read here.)
bool looks_like_chat(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  auto last = text.find_last_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{' || text[last] != '}') return false;
  return is_valid_utf8(text);
}

std::vector<std::string> read_order(const fs::path& dir) {
  std::vector<std::string> out;
  auto text = read_file(dir / kIndex);
  if (!text) return out;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("order") || !j["order"].is_array()) return out;
  std::set<std::string> seen;
  for (auto& v : j["order"])
    if (v.is_string() && valid_chat_id(v.get<std::string>()) && seen.insert(v.get<std::string>()).second)
      out.push_back(v.get<std::string>());
  return out;
}

// Moves an unreadable chat file out of the way, under a name no save uses.
std::string set_aside(const fs::path& file) {
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path to = file;
  to.replace_extension(".unreadable-" + std::to_string(stamp) + ".json");
  std::error_code ec;
  fs::rename(file, to, ec);
  return path_text(ec ? file : to);
}

}  // namespace

fs::path chats_dir() { return data_dir() / "chats"; }

bool valid_chat_id(std::string_view id) {
  // "index" would be the order's own file.
  if (id.empty() || id.size() > kMaxIdLength || id == "index") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  });
}

ChatShelf read_chats(const fs::path& dir) {
  ChatShelf out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  out.present = fs::exists(dir / kIndex, ec);
  auto order = read_order(dir);
  std::set<std::string> listed(order.begin(), order.end());

  // Files of chats the index does not name: a save ended between writing
  // the chat and writing the order. Kept rather than lost, newest first.
  std::vector<std::pair<fs::file_time_type, std::string>> extra;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto id = id_of_file(it->path());
    if (!id || listed.count(*id) || !it->is_regular_file(ec)) continue;
    extra.emplace_back(it->last_write_time(ec), *id);
  }
  std::sort(extra.begin(), extra.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<std::string> ids;
  for (auto& [t, id] : extra) ids.push_back(id);
  ids.insert(ids.end(), order.begin(), order.end());
  if (!extra.empty()) out.present = true;

  for (auto& id : ids) {
    auto file = chat_file(dir, id);
    if (!fs::exists(file, ec)) continue;  // named by the index, never written
    auto text = read_file(file);
    if (text && looks_like_chat(*text)) {
      out.chats.push_back({id, std::move(*text)});
      continue;
    }
    out.set_aside.push_back(set_aside(file));
  }
  return out;
}

std::expected<void, std::string> write_chats(const fs::path& dir, const std::vector<std::string>& order,
                                             const std::vector<std::string>& ids,
                                             const std::vector<std::string_view>& texts) {
  std::set<std::string> in_order;
  for (auto& id : order)
    if (!valid_chat_id(id) || !in_order.insert(id).second) return std::unexpected("对话没能保存：对话编号有误");
  if (ids.size() != texts.size()) return std::unexpected("对话没能保存：对话数据不完整");
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!in_order.count(ids[i]) || !looks_like_chat(texts[i])) return std::unexpected("对话没能保存：对话数据不完整");

  std::lock_guard lk(write_mutex());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("对话没能保存：" + ec.message());
  ::chmod(dir.c_str(), 0700);
  WriteOptions opt;
  opt.mode = 0600;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto w = write_file_atomic(chat_file(dir, ids[i]), texts[i], opt); !w)
      return std::unexpected("对话没能保存：" + w.error());
  }
  nlohmann::json index;
  index["order"] = order;
  opt.sync_dir = true;
  if (auto w = write_file_atomic(dir / kIndex, index.dump(), opt); !w)
    return std::unexpected("对话没能保存：" + w.error());

  // Files of chats taken out of the list, and temporary files of saves that
  // the end of the program cut short (saves never overlap, see above).
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& p = it->path();
    auto id = id_of_file(p);
    bool stale = id && !in_order.count(*id);
    bool temp = p.filename().string().find(".json.tmp-") != std::string::npos;
    std::error_code gone;
    if (stale || temp) fs::remove(p, gone);
  }
  return {};
}

}  // namespace sx
