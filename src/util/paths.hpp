#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace sx {

// The executable's folder when portable mode applies, else nothing; decided
// once per process.
const std::optional<std::filesystem::path>& portable_base();
std::optional<std::filesystem::path> detect_portable();

// The per-user data folder, created when missing.
std::filesystem::path data_dir();
std::filesystem::path engines_dir();
// The web view's data folder in portable mode, else nothing.
std::optional<std::filesystem::path> webview_data_dir();
// Re-bases a stored path of a moved portable installation.
std::string relocate_data_path(const std::string& p);

// The home folder: HOME when set and non-empty, else the account's; empty
// when neither gives one.
std::string home_dir();
// $XDG_CONFIG_HOME when set to an absolute path, else ~/.config; nothing
// when no home folder is known either.
std::optional<std::filesystem::path> xdg_config_home();
// The same for $XDG_CACHE_HOME and ~/.cache.
std::optional<std::filesystem::path> xdg_cache_home();

// A path as text, invalid bytes replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace sx

namespace sx::paths_detail {
// The pieces above with their inputs made explicit, for tests.
std::optional<std::filesystem::path> detect_portable_at(const std::filesystem::path& exe);
struct DataDirInputs {
  std::optional<std::filesystem::path> portable;
  std::string xdg_data_home;  // the environment value, "" when unset
  std::string home;           // as home_dir() gives it
};
std::filesystem::path data_dir_with(const DataDirInputs& in);
std::string relocate_with(const std::optional<std::filesystem::path>& base, const std::string& p);
}  // namespace sx::paths_detail
