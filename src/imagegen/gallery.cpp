/*
 * Keeps the gallery records as a JSON array on disk and writes finished works under names not yet
 * taken. Each load and save of the array happens under one mutex, and update_image_records holds
 * it from load to save so that concurrent changes are not lost. Loading for display hides records
 * whose file is missing but leaves them on disk; an update is what prunes them. write_new_work
 * stands apart: it takes no lock and adds no record.
 */
#include "imagegen/gallery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

std::mutex g_gallery_mu;

// A 32-bit float as the shortest decimal that reads back as the same float,
// so 1.2 stays 1.2 in the file rather than 1.2000000476837158.
nlohmann::ordered_json float_json(float f) {
  // JSON has no notation for infinity or NaN, so these become null.
  if (!std::isfinite(f)) return nullptr;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  // to_chars writes no terminating zero, so the text is bounded by r.ptr before strtod reads it.
  double d = std::strtod(std::string(buf, r.ptr).c_str(), nullptr);
  return d;
}

// Refuses a value that does not fit instead of letting the cast wrap: for a 32-bit T, 4294967296
// and -1 both fail. A number with a fraction part, even 20.0, is refused as well.
template <class T>
bool read_uint(const nlohmann::json& v, T& out) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(u);
    return true;
  }
  auto i = v.get<std::int64_t>();
  if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(i);
  return true;
}

bool read_i64(const nlohmann::json& v, std::int64_t& out) {
  // Unsigned values are tested first because is_number_integer is true for them too, and one above
  // the int64 maximum would turn negative in the conversion.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<std::int64_t>();
  return true;
}

bool read_str(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

struct Loaded {
  std::vector<ImageRecord> recs;
  bool unreadable = false;  // the file exists but is no JSON array
};

// The caller must hold g_gallery_mu. When there is no text the result is empty but not unreadable,
// so nothing is set aside.
Loaded load_raw() {
  Loaded out;
  auto text = read_file(gallery_file());
  if (!text) return out;
  // The last argument turns exceptions off; a syntax error gives a discarded value instead.
  auto v = nlohmann::json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) {
    out.unreadable = true;
    return out;
  }
  // One bad record costs that record only, never the whole gallery.
  for (const auto& item : v)
    if (auto r = image_record_from_json(item)) out.recs.push_back(std::move(*r));
  return out;
}

bool file_present(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::path(p), ec) && !ec;
}

// A record is pruned only when its folder is there and its file is not; a
// folder that is gone (an unplugged drive) says nothing about the file.
bool prunable(const std::string& p) {
  if (file_present(p)) return false;
  std::error_code ec;
  fs::path dir = fs::path(p).parent_path();
  // A bare file name has no parent folder to check, so its record is kept.
  return !dir.empty() && fs::is_directory(dir, ec);
}

// The caller must hold g_gallery_mu. Only the first kGalleryMax records are written, so their
// order decides which ones drop out. Invalid UTF-8 in a text is replaced on output, where the
// default handler would throw.
void save_locked(const std::vector<ImageRecord>& recs) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < recs.size() && i < kGalleryMax; ++i) arr.push_back(image_record_json(recs[i]));
  std::error_code ec;
  fs::create_directories(gallery_file().parent_path(), ec);
  (void)write_file_atomic(gallery_file(), arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A gallery file that does not parse is set aside before anything replaces
// it, so a torn or hand-edited file can still be mended.
void keep_unreadable() {
  std::error_code ec;
  fs::path bad = gallery_file();
  bad += ".bad";
  // The rename replaces an earlier .bad file, so just the latest one is kept.
  fs::rename(gallery_file(), bad, ec);
}

}  // namespace

nlohmann::ordered_json image_record_json(const ImageRecord& r) {
  nlohmann::ordered_json o;
  o["path"] = r.path;
  o["prompt"] = r.prompt;
  o["negative_prompt"] = r.negative_prompt;
  o["model"] = r.model;
  o["width"] = r.width;
  o["height"] = r.height;
  o["steps"] = r.steps;
  o["cfg_scale"] = float_json(r.cfg_scale);
  o["seed"] = r.seed;
  o["time"] = r.time;
  o["secs"] = std::isfinite(r.secs) ? nlohmann::ordered_json(r.secs) : nlohmann::ordered_json(nullptr);
  o["kind"] = r.kind;
  o["frames"] = r.frames;
  o["fps"] = r.fps;
  return o;
}

// negative_prompt, kind, frames and fps may be absent and then keep their defaults, but a wrong
// type in them still refuses the record. The other fields are required. Unknown keys are ignored,
// and so are gone after the next save.
std::optional<ImageRecord> image_record_from_json(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  ImageRecord r;
  auto need = [&](const char* k) -> const nlohmann::json* {
    auto it = v.find(k);
    return it == v.end() ? nullptr : &*it;
  };
  const nlohmann::json* x;
  if (!(x = need("path")) || !read_str(*x, r.path)) return std::nullopt;
  if (!(x = need("prompt")) || !read_str(*x, r.prompt)) return std::nullopt;
  if ((x = need("negative_prompt")) && !read_str(*x, r.negative_prompt)) return std::nullopt;
  if (!(x = need("model")) || !read_str(*x, r.model)) return std::nullopt;
  if (!(x = need("width")) || !read_uint(*x, r.width)) return std::nullopt;
  if (!(x = need("height")) || !read_uint(*x, r.height)) return std::nullopt;
  if (!(x = need("steps")) || !read_uint(*x, r.steps)) return std::nullopt;
  // A whole number such as 7 is accepted here as well as 7.0.
  if (!(x = need("cfg_scale")) || !x->is_number()) return std::nullopt;
  r.cfg_scale = x->get<float>();
  if (!(x = need("seed")) || !read_i64(*x, r.seed)) return std::nullopt;
  if (!(x = need("time")) || !read_i64(*x, r.time)) return std::nullopt;
  if (!(x = need("secs")) || !x->is_number()) return std::nullopt;
  r.secs = x->get<double>();
  if ((x = need("kind")) && !read_str(*x, r.kind)) return std::nullopt;
  if ((x = need("frames")) && !read_uint(*x, r.frames)) return std::nullopt;
  if ((x = need("fps")) && !read_uint(*x, r.fps)) return std::nullopt;
  return r;
}

fs::path gallery_file() { return data_dir() / "images.json"; }

// The files are checked after the lock is released, so a slow drive does not hold up writers.
// Works on an unplugged drive show again once it is back.
std::vector<ImageRecord> load_image_records() {
  Loaded l;
  {
    std::lock_guard lk(g_gallery_mu);
    l = load_raw();
  }
  std::vector<ImageRecord> out;
  out.reserve(l.recs.size());
  for (auto& r : l.recs)
    if (file_present(r.path)) out.push_back(std::move(r));
  return out;
}

void save_image_records(const std::vector<ImageRecord>& recs) {
  std::lock_guard lk(g_gallery_mu);
  // The old file is loaded only to learn whether it must be set aside; its records are not merged.
  if (load_raw().unreadable) keep_unreadable();
  save_locked(recs);
}

// The callback runs with g_gallery_mu held, so it must not call the load, save or update functions
// here: the mutex is not recursive and would deadlock.
void update_image_records(const std::function<void(std::vector<ImageRecord>&)>& change) {
  std::lock_guard lk(g_gallery_mu);
  Loaded l = load_raw();
  if (l.unreadable) keep_unreadable();
  // Pruning comes before the change, so records the callback adds are not tested.
  std::erase_if(l.recs, [](const ImageRecord& r) { return prunable(r.path); });
  change(l.recs);
  save_locked(l.recs);
}

namespace {

// The first name has no number: "a.png", then "a-2.png", "a-3.png".
std::string work_name(const std::string& stem, const std::string& ext, int n) {
  return stem + (n == 1 ? "" : "-" + std::to_string(n)) + "." + ext;
}

// For folders without hard links (FAT drives): create the name exclusively
// and write into it.
std::expected<fs::path, std::string> write_exclusive(const fs::path& dir, const std::string& stem,
                                                     const std::string& ext, std::string_view bytes) {
  for (int n = 1; n < 10000; ++n) {
    fs::path target = dir / work_name(stem, ext, n);
    // O_EXCL makes the test for a free name and its creation one step, so two writers cannot both
    // get the same name.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno_text(errno));
    }
    std::size_t off = 0;
    while (off < bytes.size()) {
      // write may take only part of the bytes, so the loop goes on from off until all are written.
      ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        std::string err = errno_text(errno);
        ::close(fd);
        (void)::unlink(target.c_str());
        return std::unexpected(err);
      }
      off += static_cast<std::size_t>(w);
    }
    // Some file systems report a failed write only at close, so the work counts as written only
    // after this succeeds.
    if (::close(fd) != 0) {
      std::string err = errno_text(errno);
      (void)::unlink(target.c_str());
      return std::unexpected(err);
    }
    return target;
  }
  return std::unexpected(errno_text(EEXIST));
}

}  // namespace

std::expected<fs::path, std::string> write_new_work(const fs::path& dir, const std::string& stem,
                                                    const std::string& ext, std::string_view bytes) {
  // Written under a temporary name, then linked to the first free name: the
  // link fails rather than replace a file, and readers never see half a work.
  static std::atomic<unsigned> seq{0};
  // The temporary file lies in the target folder because a hard link cannot cross file systems.
  // The process id and the counter keep concurrent writers apart.
  fs::path tmp = dir / ("." + stem + "." + ext + ".part-" + std::to_string(::getpid()) + "-" +
                        std::to_string(seq.fetch_add(1)));
  if (auto w = write_file_direct(tmp, bytes); !w) {
    (void)::unlink(tmp.c_str());
    return std::unexpected(w.error());
  }
  for (int n = 1; n < 10000; ++n) {
    fs::path target = dir / work_name(stem, ext, n);
    if (::link(tmp.c_str(), target.c_str()) == 0) {
      (void)::unlink(tmp.c_str());
      return target;
    }
    // A taken name moves on to the next number; any other error is treated as a folder that cannot
    // link.
    if (errno == EEXIST) continue;
    (void)::unlink(tmp.c_str());
    return write_exclusive(dir, stem, ext, bytes);
  }
  (void)::unlink(tmp.c_str());
  return std::unexpected(errno_text(EEXIST));
}

}  // namespace sx
