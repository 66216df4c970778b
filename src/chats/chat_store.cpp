// The chats in the data folder: reading them all, writing the changed ones.
#include "chats/chat_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The page's JSON text of one chat, as far as a save needs to know: text
// that is one object. (The page writes it with JSON.stringify; checking more
// on every save of a long answer would only cost time.)
bool looks_like_chat(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  auto last = text.find_last_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{' || text[last] != '}') return false;
  return is_valid_utf8(text);
}

// What a stored file must be for the page to show it as a chat: JSON whose
// top is an object with a list "messages". Read as a stream of events, so a
// long chat is not built up in memory a second time.
struct ChatShape : nlohmann::json_sax<nlohmann::json> {
  int depth = 0;
  bool top_object = false;
  bool after_messages_key = false;
  bool has_messages = false;

  bool scalar() {
    after_messages_key = false;
    return true;
  }
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    if (depth == 0) top_object = true;
    ++depth;
    return scalar();
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    if (after_messages_key) has_messages = true;
    ++depth;
    return scalar();
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool key(string_t& k) override {
    after_messages_key = depth == 1 && k == "messages";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

bool is_stored_chat(std::string_view text) {
  if (!looks_like_chat(text)) return false;
  ChatShape shape;
  bool ok = nlohmann::json::sax_parse(text, &shape, nlohmann::json::input_format_t::json, true, false);
  return ok && shape.top_object && shape.has_messages;
}

// The user's words for a folder or file that cannot be read.
std::string unreadable(const fs::path& p, const std::error_code& ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return "没有权限读取 " + path_text(p);
  return path_text(p) + " 读不出来（" + ec.message() + "）";
}

// A whole file, telling a missing file (nothing) from one that cannot be read.
std::optional<std::string> read_whole(const fs::path& p, std::error_code& ec) {
  ec.clear();
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) ec.assign(errno, std::generic_category());
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec.assign(errno, std::generic_category());
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The order of the list. An index that cannot be read is an error; one that
// is damaged gives no order (every chat file is then kept, newest first).
std::expected<std::vector<std::string>, std::string> read_order(const fs::path& dir, bool* present) {
  std::vector<std::string> out;
  std::error_code ec;
  auto text = read_whole(dir / kIndex, ec);
  if (ec) return std::unexpected(unreadable(dir / kIndex, ec));
  *present = text.has_value();
  if (!text) return out;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("order") || !j["order"].is_array()) return out;
  std::set<std::string> seen;
  for (auto& v : j["order"])
    if (v.is_string() && valid_chat_id(v.get<std::string>()) && seen.insert(v.get<std::string>()).second)
      out.push_back(v.get<std::string>());
  return out;
}

// Moves an unreadable chat file out of the way, under a name no save uses;
// false when it stays where it is.
bool set_aside(const fs::path& file, std::string* where) {
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path to = file;
  to.replace_extension(".unreadable-" + std::to_string(stamp) + ".json");
  std::error_code ec;
  fs::rename(file, to, ec);
  *where = path_text(ec ? file : to);
  return !ec;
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

std::expected<ChatShelf, std::string> read_chats(const fs::path& dir) {
  ChatShelf out;
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(unreadable(dir, ec));
  if (ec || !fs::is_directory(st)) {
    if (fs::exists(st)) return std::unexpected(path_text(dir) + " 不是文件夹");
    return out;
  }
  auto order = read_order(dir, &out.present);
  if (!order) return std::unexpected(order.error());
  std::set<std::string> listed(order->begin(), order->end());

  // Files of chats the index does not name: a save ended between writing
  // the chat and writing the order. Kept rather than lost, newest first.
  // A folder that cannot be listed is not an empty one.
  std::vector<std::pair<fs::file_time_type, std::string>> extra;
  std::set<std::string> on_disk;
  auto it = fs::directory_iterator(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto id = id_of_file(it->path());
    std::error_code e2;
    if (!id || !it->is_regular_file(e2)) continue;
    on_disk.insert(*id);
    if (!listed.count(*id)) extra.emplace_back(it->last_write_time(e2), *id);
  }
  if (ec) return std::unexpected(unreadable(dir, ec));
  std::sort(extra.begin(), extra.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<std::string> ids;
  for (auto& [t, id] : extra) ids.push_back(id);
  ids.insert(ids.end(), order->begin(), order->end());
  if (!extra.empty()) out.present = true;

  for (auto& id : ids) {
    if (!on_disk.count(id)) continue;  // named by the index, never written
    auto file = chat_file(dir, id);
    std::error_code rec;
    auto text = read_whole(file, rec);
    if (!rec && !text) continue;  // gone since the folder was listed
    if (text && is_stored_chat(*text)) {
      out.chats.push_back({id, std::move(*text)});
      continue;
    }
    std::string where;
    if (set_aside(file, &where)) out.set_aside.push_back(std::move(where));
    else out.kept.push_back(id);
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
  // Made for the user alone when it is new; the mode of one that is there
  // is the user's choice and stays.
  if (!fs::exists(dir, ec)) {
    if (!ec) fs::create_directories(dir.parent_path(), ec);
    if (!ec && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ec.assign(errno, std::generic_category());
  }
  if (ec) return std::unexpected("对话没能保存：" + ec.message());
  WriteOptions opt;
  opt.mode = 0600;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto w = write_file_atomic(chat_file(dir, ids[i]), texts[i], opt); !w)
      return std::unexpected("对话没能保存：" + w.error());
  }
  // The chats the last order named: those it drops are the ones the user
  // deleted. A chat file the order never named (put there by hand, or left
  // by a save cut short) is not the page's to remove.
  bool had_index = false;
  auto before = read_order(dir, &had_index);
  nlohmann::json index;
  index["order"] = order;
  opt.sync_dir = true;
  if (auto w = write_file_atomic(dir / kIndex, index.dump(), opt); !w)
    return std::unexpected("对话没能保存：" + w.error());

  // Files of chats taken out of the list, and temporary files of saves that
  // the end of the program cut short (saves never overlap, see above).
  std::set<std::string> dropped;
  if (before)
    for (auto& id : *before)
      if (!in_order.count(id)) dropped.insert(id);
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& p = it->path();
    auto id = id_of_file(p);
    bool stale = id && dropped.count(*id);
    bool temp = p.filename().string().find(".json.tmp-") != std::string::npos;
    std::error_code gone;
    if (stale || temp) fs::remove(p, gone);
  }
  return {};
}

}  // namespace sx
