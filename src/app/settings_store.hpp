#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/settings.hpp"

namespace sx {

struct AppState;

// The record from settings.json in the data folder, repaired and saved back
// when a repair changed it; never fails (defaults stand in for an unusable
// file, which is kept aside as settings.broken.json).
Settings load_settings();

// Writes the record as settings.json (owner-only), through settings.json.tmp
// and a rename, else directly; the error is the system's text.
std::expected<void, std::string> persist_settings(const Settings& s);

// Drops a path from `imported` and its custom arguments, and saves.
std::expected<void, std::string> forget_imported_model(AppState& st, const std::string& path);

// Empties safe_levels, no_fit and no_spec, saving only when one held anything.
void reset_model_compat_records(AppState& st);

}  // namespace sx

namespace sx::settings_detail {

// What the repairs depend on besides the record, made explicit for tests.
struct RepairEnv {
  std::optional<std::filesystem::path> portable;  // as portable_base() gives it
  std::string home;                               // as home_dir() gives it
  std::filesystem::path data_dir;
};

// Reads `dir`/settings.json; a file that exists but is not a usable record is
// copied to `dir`/settings.broken.json and the defaults are returned.
Settings read_settings_file(const std::filesystem::path& dir);

// The start-up repairs (models folder, download-node list); true when the
// record changed in a way that must be saved. Touches no file.
bool repair_settings(Settings& s, const RepairEnv& env);

}  // namespace sx::settings_detail
