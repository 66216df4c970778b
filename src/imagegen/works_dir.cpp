/*
 * Chooses the folder for finished works by trying candidates in a fixed order and returning the
 * first that passes a real write test. The pictures candidate comes from parsing user-dirs.dirs
 * line by line, and is skipped when that yields nothing. No result is kept between calls, so a
 * folder that stops being writable is passed over the next time.
 */
#include "imagegen/works_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "imagegen/engine_slot.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

// Writes and removes the probe file; true when the folder takes a file.
bool writable(const fs::path& dir) {
  std::error_code ec;
  // The test creates missing folders, so asking for the works folder can leave a new one on disk.
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  fs::path probe = dir / ".sarvenix_write_test";
  bool ok = write_file_direct(probe, "ok").has_value();
  (void)::unlink(probe.c_str());
  return ok;
}

}  // namespace

std::optional<fs::path> xdg_pictures_dir() {
  std::string home = home_dir();
  if (home.empty()) return std::nullopt;
  auto cfg = xdg_config_home();
  if (!cfg) return std::nullopt;
  auto text = read_file(*cfg / "user-dirs.dirs");
  if (!text) return std::nullopt;
  std::optional<fs::path> found;
  size_t pos = 0;
  while (pos <= text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(pos, end - pos);
    // Stepping past the newline here lets every `continue` below reach the next line; after the
    // last line pos is size + 1, which ends the loop.
    pos = end + 1;
    const std::string key = "XDG_PICTURES_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r' || v.back() == '\t')) v.pop_back();
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
      // Clearing the result makes the last entry decide: a malformed later line cancels a good
      // earlier one.
      found.reset();
      continue;
    }
    v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME/", 0) == 0) {
      // "$HOME/Pictures/" leaves "Pictures", while a bare "$HOME/" leaves nothing and counts as no
      // pictures folder.
      std::string rest = v.substr(6);
      while (!rest.empty() && rest.back() == '/') rest.pop_back();
      if (rest.empty()) found.reset();
      else found = fs::path(home) / rest;
    } else if (!v.empty() && v[0] == '/') {
      found = fs::path(v);
    } else {
      found.reset();
    }
  }
  return found;
}

fs::path works_dir() {
  std::vector<fs::path> cands;
  if (std::string o = works_dir_override(); !o.empty()) cands.emplace_back(o);
  if (const auto& p = portable_base()) cands.push_back(*p / "images");
  if (auto pic = xdg_pictures_dir()) cands.push_back(*pic / "Sarvenix");
  cands.push_back(data_dir() / "images");
  for (const auto& c : cands)
    if (writable(c)) return c;
  return cands.back();
}

}  // namespace sx
