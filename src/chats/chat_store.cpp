// The chats in the data folder: reading them all, writing the changed ones.
#include "chats/chat_store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `at`, or -1.
long escape_unit(std::string_view t, std::size_t at) {
  if (at + 6 > t.size() || t[at] != '\\' || t[at + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    int d = hex_digit(t[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The page's JSON (JSON.stringify) writes a UTF-16 surrogate that has no
// partner as an escape of its own ("\ud800"): what a model's stream holds
// when a server cut an emoji in two. It is the page's text, and the page
// reads it back; only the check here, whose reader refuses such escapes,
// sees U+FFFD in its place. Nothing when there is none.
std::optional<std::string> without_lone_surrogates(std::string_view t) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\') continue;
    long u = escape_unit(t, i);
    if (u < 0) {
      ++i;  // any other escape, "\\" among them
      continue;
    }
    bool high = u >= 0xD800 && u <= 0xDBFF;
    bool low = u >= 0xDC00 && u <= 0xDFFF;
    if (high) {
      long next = escape_unit(t, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
    }
    if (high || low) {
      if (!out) out.emplace();
      out->append(t.substr(copied, i - copied)).append("\\ufffd");
      copied = i + 6;
    }
    i += 5;
  }
  if (out) out->append(t.substr(copied));
  return out;
}

// What a stored file must be for the page to show it as a chat: JSON whose
// top is an object with a list "messages". Read as a stream of events, so a
// long chat is not built up in memory a second time. Also tells whether it
// holds entries the page cannot show: a message that is no object with the
// role of a question or an answer, or whose content is no text, attachments
// or steps that are no list of objects, and lists or objects nested deeper
// than the page ever nests them. (The page leaves out those parts alone, and
// shows a content that is no text as its JSON; see mendChat in chatstore.js.)
struct ChatShape : nlohmann::json_sax<nlohmann::json> {
  // Levels of lists and objects, the file's top being the first; the page
  // counts the same way (CHAT_NESTING_MOST in chatstore.js).
  static constexpr std::size_t kNestingMost = 32;

  enum Kind { Top, Messages, Message, Items, Other };
  struct Frame {
    Kind kind;
    std::string key;  // the last key read, in an object
    bool role_ok = false;
  };
  std::vector<Frame> stack;
  bool top_object = false;
  bool has_messages = false;
  bool odd = false;

  Frame* parent() { return stack.empty() ? nullptr : &stack.back(); }
  bool items_key(const Frame& f) { return f.key == "attachments" || f.key == "steps"; }

  bool scalar(bool role_text = false, bool text_or_null = false) {
    if (Frame* p = parent()) {
      if (p->kind == Messages || p->kind == Items) odd = true;
      if (p->kind == Message && items_key(*p)) odd = true;
      if (p->kind == Message && p->key == "role") p->role_ok = role_text;
      if (p->kind == Message && p->key == "content" && !text_or_null) odd = true;
    }
    return true;
  }
  bool open(bool array) {
    Frame* p = parent();
    Kind k = Other;
    if (stack.size() >= kNestingMost) odd = true;
    if (p && p->kind == Message && p->key == "content") odd = true;
    if (!p) {
      if (!array) top_object = true;
      k = array ? Other : Top;
    } else if (p->kind == Top && p->key == "messages" && array) {
      has_messages = true;
      k = Messages;
    } else if (p->kind == Messages) {
      if (array) odd = true;
      else k = Message;
    } else if (p->kind == Message && items_key(*p)) {
      if (array) k = Items;
      else odd = true;
    } else if (p->kind == Items && array) {
      odd = true;
    } else if (p->kind == Message && p->key == "role") {
      p->role_ok = false;
    }
    stack.push_back({k, {}});
    return true;
  }
  bool close() {
    if (stack.back().kind == Message && !stack.back().role_ok) odd = true;
    stack.pop_back();
    return true;
  }
  bool null() override { return scalar(false, true); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& s) override { return scalar(s == "user" || s == "assistant", true); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    stack.back().key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

enum class ChatText { Chat, ChatWithOddEntries, NoChat };

ChatText stored_chat_kind(std::string_view text) {
  if (!looks_like_chat(text)) return ChatText::NoChat;
  auto mended = without_lone_surrogates(text);
  ChatShape shape;
  bool ok = nlohmann::json::sax_parse(mended ? std::string_view(*mended) : text, &shape,
                                      nlohmann::json::input_format_t::json, true, false);
  if (!ok || !shape.top_object || !shape.has_messages) return ChatText::NoChat;
  return shape.odd ? ChatText::ChatWithOddEntries : ChatText::Chat;
}

// The user's words for a folder or file that cannot be read.
std::string unreadable(const fs::path& p, const std::error_code& ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return "没有权限读取 " + path_text(p);
  return path_text(p) + " 读不出来（" + ec.message() + "）";
}

// A whole file, telling a missing file (nothing) from one that cannot be
// read. Only a regular file is read: a FIFO would hold the read up for as
// long as nobody writes into it, a device forever. A file longer than `most`
// bytes is not read at all (nothing, and `*too_long` set).
std::optional<std::string> read_whole(const fs::path& p, std::error_code& ec,
                                      std::size_t most = std::string::npos, bool* too_long = nullptr) {
  ec.clear();
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT) ec.assign(errno, std::generic_category());
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::not_supported);
    ::close(fd);
    return std::nullopt;
  }
  auto longer = [&](std::size_t n) {
    if (n <= most) return false;
    if (too_long) *too_long = true;
    ::close(fd);
    return true;
  };
  if (longer(static_cast<std::size_t>(st.st_size))) return std::nullopt;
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
    if (longer(out.size())) return std::nullopt;  // grown since
  }
  ::close(fd);
  return out;
}

// Some editors begin a file they save with a byte-order mark.
std::string_view past_bom(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

// The most an index of `chats` chat files may take: each chat's id (at most
// kMaxIdLength characters) with its quotes, comma and room for the spaces of
// an index written out by hand, and ample room for ids of chats whose file
// is gone. A larger one holds no order (space padding, or bytes that are no
// JSON at all), and reading it whole would only cost the time and memory
// that keep the chats from being listed.
std::size_t index_bound(std::size_t chats) { return (std::size_t{1} << 20) + chats * 4 * kMaxIdLength; }

// What the index says. An index that cannot be read is an error; one that
// is damaged gives no order (every chat file is then kept, newest first),
// and its text in `damaged`, to be kept before a save replaces it; one
// longer than `most` bytes is not read (`oversized`), and is moved aside
// rather than copied.
struct IndexRead {
  std::vector<std::string> order;
  bool present = false;
  std::optional<std::string> damaged;
  bool oversized = false;
};

std::expected<IndexRead, std::string> read_order(const fs::path& dir, std::size_t most) {
  IndexRead out;
  std::error_code ec;
  auto text = read_whole(dir / kIndex, ec, most, &out.oversized);
  if (ec) return std::unexpected(unreadable(dir / kIndex, ec));
  out.present = text.has_value() || out.oversized;
  if (!text) return out;
  auto j = nlohmann::json::parse(past_bom(*text), nullptr, false);
  if (!j.is_object() || !j.contains("order") || !j["order"].is_array()) {
    // An empty one holds nothing to keep.
    if (text->find_first_not_of(" \t\r\n") != std::string::npos) out.damaged = std::move(*text);
    return out;
  }
  std::set<std::string> seen;
  for (auto& v : j["order"])
    if (v.is_string() && valid_chat_id(v.get<std::string>()) && seen.insert(v.get<std::string>()).second)
      out.order.push_back(v.get<std::string>());
  return out;
}

// The chat whose copy kept aside "<id>.unreadable-<time>.json" names, or
// "index" for a copy of the order's file.
std::optional<std::string> aside_copy_of(const std::string& name) {
  constexpr std::string_view mark = ".unreadable-", ext = ".json";
  auto at = name.find(mark);
  if (at == std::string::npos || !name.ends_with(ext)) return std::nullopt;
  std::string id = name.substr(0, at);
  std::string_view stamp = std::string_view(name).substr(at + mark.size());
  stamp.remove_suffix(std::min(stamp.size(), ext.size()));
  if ((!valid_chat_id(id) && id != "index") || stamp.empty() ||
      !std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return id;
}

// The highest process number this system gives, or the most any Linux can.
long long pid_limit() {
  std::error_code ec;
  auto text = read_whole("/proc/sys/kernel/pid_max", ec);
  auto n = text ? parse_u64(trim_ascii(*text)) : std::nullopt;
  return n && *n > 0 && *n <= (1u << 22) ? static_cast<long long>(*n) : (1 << 22);
}

// A temporary file a save of the store wrote ("<id>.json.tmp-<pid>-<n>",
// the same for the index and for a copy kept aside) and a save cut short
// left behind: of a chat this save knows (`known`), by this program, whose
// saves never overlap, or by one that has ended. (A second window on the
// same folder may be writing its own right now.) Anything else of that
// shape is a file of the user's.
bool is_own_leftover(const std::string& name, const std::set<std::string>& known) {
  auto at = name.find(".json.tmp-");
  if (at == std::string::npos) return false;
  std::string stem = name.substr(0, at);
  auto of = valid_chat_id(stem) ? std::optional(stem) : aside_copy_of(stem + ".json");
  if (stem != "index" && !(of && (*of == "index" || known.count(*of)))) return false;
  std::string rest = name.substr(at + 10);
  auto dash = rest.find('-');
  auto digits = [](std::string_view v) {
    return !v.empty() && v.size() <= 10 && v[0] != '0' &&
           std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dash == std::string::npos || !digits(std::string_view(rest).substr(0, dash)) ||
      !(rest.substr(dash + 1) == "0" || digits(std::string_view(rest).substr(dash + 1))))
    return false;
  long long pid = 0;
  auto [end, err] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (err != std::errc() || pid <= 0 || pid > pid_limit()) return false;
  return pid == ::getpid() || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

// A name beside a chat file that no save uses.
fs::path aside_name(const fs::path& file) {
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path to = file;
  to.replace_extension(".unreadable-" + std::to_string(stamp) + ".json");
  return to;
}

// A copy of `text`, what `file` held, beside it under a name no save uses;
// a copy of the same text made before (one of `earlier`) is used again, so
// that a file is copied once however often it is read before it changes.
std::expected<fs::path, std::string> keep_copy(const fs::path& file, const std::string& text,
                                               const std::vector<fs::path>& earlier) {
  for (auto& e : earlier) {
    std::error_code sec;
    if (fs::file_size(e, sec) != text.size() || sec) continue;
    if (auto kept = read_whole(e, sec); kept && *kept == text) return e;
  }
  fs::path copy = aside_name(file);
  WriteOptions opt;
  opt.mode = 0600;
  if (auto w = write_file_atomic(copy, text, opt); !w) return std::unexpected(w.error());
  return copy;
}

// The copies kept aside in `dir` of the file that `of` names.
std::vector<fs::path> copies_of(const fs::path& dir, const std::string& of) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (aside_copy_of(it->path().filename().string()) == of) out.push_back(it->path());
  return out;
}

// Moves an unreadable chat file out of the way, under a name no save uses;
// false when it stays where it is (and why, in `why`).
bool set_aside(const fs::path& file, std::string* where, std::error_code* why = nullptr) {
  fs::path to = aside_name(file);
  std::error_code ec;
  fs::rename(file, to, ec);
  *where = path_text(ec ? file : to);
  if (why) *why = ec;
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
  // The folder is listed first: one that cannot be read is named itself,
  // not the first file in it. A folder that cannot be listed is not an
  // empty one.
  std::vector<std::pair<fs::file_time_type, std::string>> files;
  std::set<std::string> on_disk;
  std::set<std::string> not_files;  // chat names that are no regular file
  std::map<std::string, std::vector<fs::path>> asides;  // copies kept aside, by chat
  auto it = fs::directory_iterator(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto id = id_of_file(it->path());
    if (!id) {
      if (auto of = aside_copy_of(it->path().filename().string())) asides[*of].push_back(it->path());
      continue;
    }
    std::error_code e2;
    on_disk.insert(*id);
    // A link to a drive that is not mounted, a FIFO, a folder: never read,
    // never moved, never removed; the user is told.
    if (!it->is_regular_file(e2)) not_files.insert(*id);
    files.emplace_back(it->last_write_time(e2), *id);
  }
  if (ec) return std::unexpected(unreadable(dir, ec));
  auto index = read_order(dir, index_bound(files.size()));
  if (!index) return std::unexpected(index.error());
  out.present = index->present;
  // The first save writes a new order over a damaged one: the old text is
  // kept first (and, should that fail here, by that save). One too large to
  // be an order is moved aside whole: a copy would take its size again.
  if (index->damaged)
    if (auto copy = keep_copy(dir / kIndex, *index->damaged, asides["index"])) out.index_copied = path_text(*copy);
  if (std::string where; index->oversized && set_aside(dir / kIndex, &where)) out.index_copied = where;
  const auto* order = &index->order;
  std::set<std::string> listed(order->begin(), order->end());

  // Files of chats the index does not name: a save ended between writing
  // the chat and writing the order. Kept rather than lost, newest first.
  std::vector<std::pair<fs::file_time_type, std::string>> extra;
  for (auto& f : files)
    if (!listed.count(f.second)) extra.push_back(f);
  std::sort(extra.begin(), extra.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<std::string> ids;
  for (auto& [t, id] : extra) ids.push_back(id);
  ids.insert(ids.end(), order->begin(), order->end());
  if (!extra.empty()) out.present = true;

  for (auto& id : ids) {
    if (!on_disk.count(id)) continue;  // named by the index, never written
    auto file = chat_file(dir, id);
    // What cannot be read now (no permission, not a file, a drive that is
    // not there) stays under its name and is tried again at the next start.
    if (not_files.count(id)) {
      out.kept.push_back(id);
      out.waiting.push_back(id);
      continue;
    }
    std::error_code rec;
    auto text = read_whole(file, rec);
    if (!rec && !text) continue;  // gone since the folder was listed
    if (rec) {
      out.kept.push_back(id);
      out.waiting.push_back(id);
      continue;
    }
    // A byte that is no UTF-8 is read as U+FFFD, the file as it was kept
    // first: the page saves the chat again as it reads it.
    std::string as_it_was;
    const bool recoded = !is_valid_utf8(*text);
    if (recoded) {
      as_it_was = std::move(*text);
      *text = utf8_lossy(as_it_was);
    }
    const std::size_t bom = text->size() - past_bom(*text).size();
    if (bom && !recoded) as_it_was = text->substr(0, bom);
    text->erase(0, bom);
    auto kind = stored_chat_kind(*text);
    if (kind == ChatText::ChatWithOddEntries || (recoded && kind != ChatText::NoChat)) {
      // The page leaves out what it cannot show and later saves the chat
      // without it: the file as it was is kept beside it first, once (until
      // that save the same copy would be made at every start). A chat whose
      // copy cannot be made is not the page's to save.
      if (!recoded) as_it_was += *text;
      auto copy = keep_copy(file, as_it_was, asides[id]);
      if (!copy) {
        out.kept.push_back(id);
        continue;
      }
      if (kind == ChatText::ChatWithOddEntries) out.copied.push_back(path_text(*copy));
      if (recoded) out.recoded.push_back(id);
    }
    if (kind != ChatText::NoChat) {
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
    // A chat file the user made a link to another drive is written there:
    // the link stays.
    fs::path target = chat_file(dir, ids[i]);
    std::error_code lec;
    if (fs::is_symlink(target, lec)) {
      auto real = fs::canonical(target, lec);
      if (lec) return std::unexpected("对话没能保存：" + unreadable(target, lec));
      target = real;
    }
    if (auto w = write_file_atomic(target, texts[i], opt); !w)
      return std::unexpected("对话没能保存：" + w.error());
  }
  // What the folder holds now: the chat files bound the index, and those of
  // chats taken out of the list go below.
  std::vector<fs::path> listing;
  std::size_t chat_files = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    listing.push_back(it->path());
    if (id_of_file(it->path())) ++chat_files;
  }
  // The chats the last order named: those it drops are the ones the user
  // deleted. A chat file the order never named (put there by hand, or left
  // by a save cut short) is not the page's to remove.
  auto before = read_order(dir, index_bound(std::max(chat_files, order.size())));
  // A damaged order is kept before it is replaced (reading it kept it
  // already, unless that failed), one too large to be an order moved aside.
  if (before && before->damaged)
    if (auto copy = keep_copy(dir / kIndex, *before->damaged, copies_of(dir, "index")); !copy)
      return std::unexpected("对话没能保存：" + copy.error());
  std::string where;
  if (std::error_code why; before && before->oversized && !set_aside(dir / kIndex, &where, &why))
    return std::unexpected("对话没能保存：" + errno_text(why.value()));
  nlohmann::json index;
  index["order"] = order;
  opt.sync_dir = true;
  if (auto w = write_file_atomic(dir / kIndex, index.dump(), opt); !w)
    return std::unexpected("对话没能保存：" + w.error());

  // Files of chats taken out of the list, and temporary files of saves that
  // the end of the program cut short (saves here never overlap, see above).
  std::set<std::string> dropped, known = in_order;
  if (before)
    for (auto& id : before->order) {
      if (!in_order.count(id)) dropped.insert(id);
      known.insert(id);
    }
  for (const auto& p : listing) {
    auto id = id_of_file(p);
    bool stale = id && dropped.count(*id);
    std::error_code gone;
    if (stale || is_own_leftover(p.filename().string(), known)) fs::remove(p, gone);
  }
  return {};
}

}  // namespace sx
