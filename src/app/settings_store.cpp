#include "app/settings_store.hpp"

#include <algorithm>
#include <mutex>

#include "app/app_state.hpp"
#include "util/atomic_file.hpp"
#include "util/hosts.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {
namespace settings_detail {

Settings read_settings_file(const fs::path& dir) {
  fs::path p = dir / "settings.json";
  std::error_code ec;
  // Only a regular file is read: a folder has nothing to keep, and a pipe or
  // device in its place must not stall start-up.
  if (!fs::is_regular_file(p, ec)) return settings_default();
  auto bytes = read_file(p);
  if (!bytes) return settings_default();  // unreadable: there is nothing to copy either
  if (is_valid_utf8(*bytes)) {
    if (auto s = deserialize_settings(*bytes)) return std::move(*s);
  }
  // Keep what the user had before the start-up save replaces it; the copy
  // holds the same secrets as the file, so it is owner-only too.
  (void)write_file_atomic(dir / "settings.broken.json", *bytes, {.mode = 0600});
  return settings_default();
}

namespace {

// Blank entries dropped; the pairs apply only where the build has nodes.
void repair_accel_lines(Settings& s, bool& changed) {
  if (s.accel_lines.empty()) {
    s.accel_lines = builtin_node_pair();
    return;
  }
  std::erase_if(s.accel_lines, [](const std::string& e) { return is_blank(e); });
  if (s.accel_lines.empty()) {
    s.accel_lines = builtin_node_pair();
    return;
  }
  auto retired = retired_node_pair();
  bool all_retired = std::ranges::all_of(s.accel_lines, [&](const std::string& e) {
    std::string t = trim_unicode(e);
    while (!t.empty() && t.back() == '/') t.pop_back();
    return std::ranges::find(retired, t) != retired.end();
  });
  if (all_retired) {
    s.accel_lines = builtin_node_pair();
    changed = true;
  }
}

}  // namespace

bool repair_settings(Settings& s, const RepairEnv& env) {
  bool changed = false;
  if (!is_blank(s.models_dir)) {
    if (env.portable) {
      std::string r = paths_detail::relocate_with(env.portable, s.models_dir);
      if (r != s.models_dir) {
        s.models_dir = std::move(r);
        for (auto& e : s.imported) e = paths_detail::relocate_with(env.portable, e);
        changed = true;
      }
    }
  } else {
    if (env.portable) s.models_dir = path_text(*env.portable / "models");
    else if (!env.home.empty()) s.models_dir = path_text(fs::path(env.home) / "AI-Models");
    else s.models_dir = path_text(env.data_dir / "models");
    changed = true;
  }
  repair_accel_lines(s, changed);
  return changed;
}

}  // namespace settings_detail

Settings load_settings() {
  fs::path dir = data_dir();
  Settings s = settings_detail::read_settings_file(dir);
  bool changed = settings_detail::repair_settings(s, {portable_base(), home_dir(), dir});
  std::error_code ec;
  fs::create_directories(fs::path(s.models_dir), ec);
  if (changed) (void)persist_settings(s);
  return s;
}

std::expected<void, std::string> persist_settings(const Settings& s) {
  std::string text = serialize_settings(s, true);
  fs::path dir = data_dir();
  // Flushed before the rename, so a crash leaves the old file or the new one,
  // never a torn one.
  auto r = write_file_atomic(dir / "settings.json", text,
                             {.mode = 0600, .sync = true, .temp = dir / "settings.json.tmp"});
  if (r) return {};
  return write_file_direct(data_dir() / "settings.json", text, 0600);
}

std::expected<void, std::string> forget_imported_model(AppState& st, const std::string& path) {
  std::lock_guard lk(st.settings_mu);
  std::erase(st.settings.imported, path);
  st.settings.custom_args.erase(path);
  return persist_settings(st.settings);
}

void reset_model_compat_records(AppState& st) {
  std::lock_guard lk(st.settings_mu);
  auto& s = st.settings;
  if (s.safe_levels.empty() && s.no_fit.empty() && s.no_spec.empty()) return;
  s.safe_levels.clear();
  s.no_fit.clear();
  s.no_spec.clear();
  (void)persist_settings(s);
}

}  // namespace sx
