// The gallery, works folder, upload and generation commands.
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "attach/attach_commands.hpp"
#include "attach/image.hpp"
#include "imagegen/works_dir.hpp"
#include "media/media_commands.hpp"
#include "media/media_job.hpp"
#include "tools/chat_files.hpp"
#include "tools/file_tools.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

// Keeps the order given, which for the gallery is newest first because jobs insert at the front.
OJson records_json(const std::vector<ImageRecord>& recs) {
  OJson arr = OJson::array();
  for (const auto& r : recs) arr.push_back(image_record_json(r));
  return arr;
}

// Only `s` is lowered, so `tail` must already be lower case: "A.JPG" ends with ".jpg", but a tail
// of ".JPG" would match nothing. Letters outside ASCII are compared as they are.
bool ends_with_ci(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = s[s.size() - tail.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

// The long side of a card's picture: a card is at most about 300 pixels wide.
constexpr std::uint32_t kThumbEdge = 320;
// Counts entries of all edge sizes together; beyond it the oldest is dropped.
constexpr std::size_t kThumbsKept = 600;

// Small pictures kept in memory for the life of the process. `mu` guards both containers, and each
// key in the map stands exactly once in the queue. Order is that of insertion: a hit does not move
// an entry back, so even a picture in frequent use leaves in its turn.
struct ThumbCache {
  std::mutex mu;
  std::map<std::string, std::string> jpegs;  // key: edge, size, time and path
  std::deque<std::string> order;            // oldest first
};

ThumbCache& thumb_cache() {
  // Made on first use; the language makes that safe when several threads arrive at once.
  static ThumbCache c;
  return c;
}

CmdResult image_history(CallContext&, Args&) { return records_json(load_image_records()); }

CmdResult delete_image(CallContext&, Args& a) {
  auto path = a.str("path");
  if (!a.ok()) return args_failed(a);
  delete_work(path);
  return nullptr;
}

CmdResult open_images_dir(CallContext& c, Args&) {
  if (auto err = c.app.opener.open(path_text(works_dir()))) return std::unexpected(*err);
  return nullptr;
}

CmdResult read_image(CallContext& c, Args& a) {
  auto path = a.str("path");
  // The Agent's reference pictures come with its work folder and level and
  // are read as its file tools read; the app's own pictures come without.
  auto ws = a.opt_str("ws");
  auto level = a.opt_str("level");
  if (!a.ok()) return args_failed(a);
  // Stays empty without a work folder, even if a level was given, and the file is then read as the
  // app's own.
  std::optional<AgentRead> agent;
  if (ws) agent = AgentRead{*ws, parse_tool_level(level)};
  // Path and agent are captured by value, so the job does not depend on this call's variables if a
  // stop ends the wait first. The other file commands here do the same.
  auto job = c.app.rt.blocking([path, agent] { return read_image_data_url(path, agent); });
  auto r = job.wait(c.stop);
  // Two results are nested: the outer one is missing when the job failed or the wait was stopped,
  // and `failed()` tells these apart. The inner one holds the error of the read itself.
  if (!r) return std::unexpected(job.failed() ? job.error_text() : std::string("已取消"));
  if (!*r) return std::unexpected(r->error());
  return OJson(**r);
}

CmdResult image_thumb(CallContext& c, Args& a) {
  auto path = a.str("path");
  if (!a.ok()) return args_failed(a);
  auto job = c.app.rt.blocking([path] { return image_thumb_data_url(path, kThumbEdge); });
  auto r = job.wait(c.stop);
  if (!r) return std::unexpected(job.failed() ? job.error_text() : std::string("已取消"));
  if (!*r) return std::unexpected(r->error());
  return OJson(**r);
}

CmdResult save_upload_image(CallContext& c, Args& a) {
  auto data = a.str("data");
  if (!a.ok()) return args_failed(a);
  // The upload is moved into the job, since a picture in base64 can be large and is not needed
  // here again.
  auto job = c.app.rt.blocking([data = std::move(data)] { return save_upload(data); });
  auto r = job.wait(c.stop);
  if (!r) return std::unexpected(job.failed() ? job.error_text() : std::string("已取消"));
  if (!*r) return std::unexpected(r->error());
  return OJson(**r);
}

CmdResult pick_image_files(CallContext& c, Args&) { return pick_image_list(c.app, c.stop); }

CmdResult generate_image(CallContext& c, Args& a) {
  auto req = a.custom<GenRequest>("req", read_gen_request);
  if (!a.ok()) return args_failed(a);
  // Runs directly on this command's thread, not as a blocking job, so the command is occupied
  // until the pictures are saved.
  auto r = generate_image_job(req, default_media_env(), c.stop);
  if (!r) return std::unexpected(r.error());
  return records_json(*r);
}

CmdResult generate_video(CallContext& c, Args& a) {
  auto req = a.custom<VideoRequest>("req", read_video_request);
  if (!a.ok()) return args_failed(a);
  auto r = generate_video_job(req, default_media_env(), c.stop);
  if (!r) return std::unexpected(r.error());
  return records_json(*r);
}

CmdResult cancel_video(CallContext&, Args&) {
  cancel_video_job();
  return nullptr;
}

}  // namespace

// Shows the picker in a blocking job, as it waits for the user. `app` is captured by reference and
// must outlive that job.
CmdResult pick_image_list(App& app, std::stop_token stop) {
  auto job = app.rt.blocking([&app, stop] {
    std::vector<std::string> patterns;
    for (const char* e : {"png", "jpg", "jpeg", "webp", "bmp"}) patterns.push_back(any_case_pattern(e));
    return app.dialogs.pick_files("选择图片（可多选）", {FileFilter{"图片", patterns}}, stop);
  });
  auto r = job.wait(stop);
  if (!r) return std::unexpected(job.failed() ? job.error_text() : std::string("已取消"));
  OJson arr = OJson::array();
  for (const auto& p : *r)
    if (!p.empty() && p[0] == '/') arr.push_back(p);
  return arr;
}

// Compares whole path components after folding "..", without looking at the disk. With "/w" as the
// folder, "/w/a.png" is inside, while "/w2/a.png", "/w/../x" and "/w" itself are not. Links are
// not followed, so callers that care about them must pass canonical paths.
bool inside_dir(const fs::path& file, const fs::path& dir) {
  fs::path f = file.lexically_normal(), d = dir.lexically_normal();
  auto fi = f.begin(), di = d.begin();
  for (; di != d.end(); ++di) {
    if (di->empty()) continue;  // the trailing separator of "dir/"
    if (fi == f.end() || *fi != *di) return false;
    ++fi;
  }
  return fi != f.end();
}

// Takes the work out of the gallery first, whatever its location, and deletes the file only if it
// lies in the works folder. A record of a picture elsewhere thus disappears while that file stays.
// Failure to delete is not reported, so an already missing file is no obstacle.
void delete_work(const std::string& path) {
  update_image_records([&](std::vector<ImageRecord>& all) {
    std::erase_if(all, [&](const ImageRecord& r) { return r.path == path; });
  });
  if (inside_dir(fs::path(path), works_dir())) {
    std::error_code ec;
    fs::remove(fs::path(path), ec);
  }
}

std::expected<std::string, std::string> read_image_data_url(const std::string& path,
                                                            const std::optional<AgentRead>& agent) {
  // With an agent, the read is bound to its folder, its level and the tools' size limit; without
  // one the file is read directly.
  auto bytes = agent ? read_agent_file(agent->ws, path, agent->level, kToolReadLimit) : read_file(path);
  if (!bytes) return std::unexpected("读取图片失败：" + bytes.error());
  // The type comes from the name alone, and PNG is assumed for endings not listed. WebM is here
  // because videos are works too.
  const char* type = "image/png";
  if (ends_with_ci(path, ".jpg") || ends_with_ci(path, ".jpeg")) type = "image/jpeg";
  else if (ends_with_ci(path, ".webp")) type = "image/webp";
  else if (ends_with_ci(path, ".webm")) type = "video/webm";
  std::string url = std::string("data:") + type + ";base64,";
  // Base64 turns each started group of three bytes into four characters, so 10 bytes need (10 + 2)
  // / 3 * 4 = 16. Reserving that avoids regrowing a large string.
  url.reserve(url.size() + (bytes->size() + 2) / 3 * 4);
  base64_encode_append(url, *bytes);
  return url;
}

std::expected<std::string, std::string> image_thumb_data_url(const std::string& path, std::uint32_t edge) {
  auto jpeg = image_thumb_jpeg(path, edge);
  if (!jpeg) return std::unexpected(jpeg.error());
  std::string url = "data:image/jpeg;base64,";
  url += base64_encode(*jpeg);
  return url;
}

namespace {

// The cache's name of a file's small picture: its size and time with the
// path, so a changed file is made anew; empty when the file cannot be seen.
std::string thumb_key(const std::string& path, std::uint32_t edge) {
  std::error_code ec;
  const fs::path p(path);
  auto size = fs::file_size(p, ec);
  // The time is read only if the size was, because a successful second call would clear the first
  // one's error.
  auto time = ec ? fs::file_time_type() : fs::last_write_time(p, ec);
  if (ec) return {};
  // The path goes last because it may itself contain a bar; the fields before it are plain
  // numbers, so two different files cannot share a key.
  return std::to_string(edge) + "|" + std::to_string(size) + "|" + std::to_string(time.time_since_epoch().count()) +
         "|" + path;
}

// Gives back a copy, so the text stays valid after the lock is released and the entry is dropped.
// An empty key never hits.
std::optional<std::string> cached_thumb(const std::string& key) {
  if (key.empty()) return std::nullopt;
  auto& c = thumb_cache();
  std::lock_guard lk(c.mu);
  if (auto it = c.jpegs.find(key); it != c.jpegs.end()) return it->second;
  return std::nullopt;
}

// Decodes and encodes before taking the lock, so slow pictures do not hold up readers of the
// cache. The price is that two threads may make the same one at once.
std::expected<std::string, std::string> make_thumb(const std::string& key, std::string_view bytes,
                                                   std::uint32_t edge) {
  auto img = decode_image(bytes, edge);
  if (!img) return std::unexpected("读取图片失败：" + img.error());
  auto jpeg = image_to_jpeg(std::move(*img), edge);
  if (!jpeg || jpeg->empty()) return std::unexpected(std::string("读取图片失败：无法生成缩略图"));
  // A file whose size or time could not be read still gets its picture, but it is not kept, since
  // a later change could not be noticed.
  if (!key.empty()) {
    auto& c = thumb_cache();
    std::lock_guard lk(c.mu);
    // Queued only if newly inserted. When a second thread brings the same key, queuing it again
    // would make the two containers disagree, and a later eviction would remove the wrong number
    // of entries.
    if (c.jpegs.emplace(key, *jpeg).second) {
      c.order.push_back(key);
      while (c.order.size() > kThumbsKept) {
        c.jpegs.erase(c.order.front());
        c.order.pop_front();
      }
    }
  }
  return *jpeg;
}

}  // namespace

std::expected<std::string, std::string> image_thumb_jpeg(const std::string& path, std::uint32_t edge) {
  // The key is taken before the read. If the file changes in between, the new picture is stored
  // under the old key, and the next call computes another key and makes it afresh.
  const std::string key = thumb_key(path, edge);
  if (auto hit = cached_thumb(key)) return *hit;
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected("读取图片失败：" + bytes.error());
  return make_thumb(key, *bytes, edge);
}

// The works folder with its links resolved, the form the checks below compare against; nothing
// when it does not exist. A caller with many pictures can resolve it once and pass it on.
std::optional<fs::path> work_card_root() {
  std::error_code ec;
  fs::path root = fs::canonical(works_dir(), ec);
  if (ec) return std::nullopt;
  return root;
}

// Decides whether a requested path may be shown as a card, and returns its resolved form. `root`
// must come from work_card_root: an unresolved folder would not match the canonical file path.
std::optional<fs::path> work_card_path(std::string_view requested, const fs::path& root) {
  // A relative path would depend on the current folder, and a zero byte would cut the path short
  // in system calls, so that the file opened is not the one checked.
  if (requested.empty() || requested.front() != '/' || requested.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::error_code ec;
  // Links are followed before the check: one in the works folder that leads
  // out of it does not carry the check out with it.
  fs::path file = fs::canonical(fs::path(requested), ec);
  if (ec || !inside_dir(file, root) || !fs::is_regular_file(file, ec)) return std::nullopt;
  // The ending is tested on the resolved name, so a link "a.png" that leads to "notes.txt" is
  // refused.
  const std::string name = path_text(file);
  for (const char* e : {".png", ".jpg", ".jpeg", ".webp", ".bmp"})
    if (ends_with_ci(name, e)) return file;
  return std::nullopt;
}

std::optional<fs::path> work_card_path(std::string_view requested) {
  auto root = work_card_root();
  return root ? work_card_path(requested, *root) : std::nullopt;
}

// Checks the path, then tries the cache, then reads and shrinks the picture. The resolved path
// makes the key, so different links to one file share an entry, also with image_thumb when it is
// given that path.
std::expected<CardPicture, std::string> work_card_picture(std::string_view requested, const fs::path& root) {
  auto file = work_card_path(requested, root);
  if (!file) return std::unexpected(std::string("not a picture of the works folder"));
  const std::string p = path_text(*file);
  const std::string key = thumb_key(p, kThumbEdge);
  if (auto hit = cached_thumb(key)) return CardPicture{std::move(*hit), "image/jpeg"};
  // Opened from the works folder down, no step out of it: a folder on the
  // way swapped for a link since the check cannot lead the read elsewhere.
  auto bytes = read_agent_file(path_text(root), p, ToolLevel::Ws, kToolReadLimit);
  if (!bytes) return std::unexpected("读取图片失败：" + bytes.error());
  // On failure `bytes` is still whole, since make_thumb only views it, and can be moved into the
  // answer below.
  if (auto jpeg = make_thumb(key, *bytes, kThumbEdge)) return CardPicture{std::move(*jpeg), "image/jpeg"};
  // A picture no small version can be made of is drawn whole, as before.
  const char* type = "image/png";
  if (ends_with_ci(p, ".jpg") || ends_with_ci(p, ".jpeg")) type = "image/jpeg";
  else if (ends_with_ci(p, ".webp")) type = "image/webp";
  else if (ends_with_ci(p, ".bmp")) type = "image/bmp";
  return CardPicture{std::move(*bytes), type};
}

// Resolves the works folder anew for a single request; a missing folder gives the same error as a
// path outside it.
std::expected<CardPicture, std::string> work_card_picture(std::string_view requested) {
  auto root = work_card_root();
  if (!root) return std::unexpected(std::string("not a picture of the works folder"));
  return work_card_picture(requested, *root);
}

// Stores a picture sent as a data URL or bare base64 and returns its path. It goes into "uploads"
// under the works folder and gets no gallery record.
std::expected<std::string, std::string> save_upload(const std::string& data) {
  auto comma = data.find(',');
  std::string head = comma == std::string::npos ? "" : data.substr(0, comma);
  std::string body = comma == std::string::npos ? data : data.substr(comma + 1);
  std::string ext = "png";
  // The format is taken from the header, not from the bytes: "data:image/jpeg;base64" gives "jpg".
  // Without a header, or with another type, the file is named ".png".
  if (head.find("jpeg") != std::string::npos || head.find("jpg") != std::string::npos) ext = "jpg";
  else if (head.find("webp") != std::string::npos) ext = "webp";
  auto bytes = base64_decode(trim_ascii(body));
  if (!bytes) return std::unexpected("图片数据损坏：" + bytes.error());
  fs::path dir = works_dir() / "uploads";
  std::error_code ec;
  // A folder that already exists is not an error, so this also serves later uploads.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("创建文件夹失败：" + ec.message());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Two uploads in one millisecond get "-2" and so on: neither is lost.
  auto p = write_new_work(dir, "upload_" + std::to_string(ms < 0 ? 0 : ms), ext, *bytes);
  if (!p) return std::unexpected("保存图片失败：" + p.error() + "（" + path_text(dir) + "）");
  return path_text(*p);
}

// Commands that wait for a blocking job, the user or the engine run as tasks; the immediate ones
// only touch the records, a single file or the opener.
void register_media_commands(CommandTable& t) {
  t.add("image_history", RunKind::Immediate, image_history);
  t.add("delete_image", RunKind::Immediate, delete_image);
  t.add("open_images_dir", RunKind::Immediate, open_images_dir);
  t.add("read_image", RunKind::Task, read_image);
  t.add("image_thumb", RunKind::Task, image_thumb);
  t.add("save_upload_image", RunKind::Task, save_upload_image);
  t.add("pick_image_files", RunKind::Task, pick_image_files);
  // A picture or video is made for the page that asked and waits for it.
  t.add("generate_image", RunKind::Task, generate_image, true);
  t.add("generate_video", RunKind::Task, generate_video, true);
  // A task because its request to the engine may take up to ten seconds, and it has to run while
  // generate_video is still waiting.
  t.add("cancel_video", RunKind::Task, cancel_video);
}

}  // namespace sx
