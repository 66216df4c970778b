#pragma once
// The start-at-login entry: a desktop entry in the XDG autostart folder that
// starts the program minimised. Its existence is the only truth about whether
// the feature is on.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace sx {

// $XDG_CONFIG_HOME (absolute only) or ~/.config, joined with
// "autostart/sarvenix.desktop"; nothing when neither is known.
std::optional<std::filesystem::path> autostart_entry_path();

// The program the entry starts: $APPIMAGE when set, else this executable.
std::expected<std::string, std::string> autostart_program_path();

// The program's mark as a picture file in the data folder, which the
// window writes at each start, for the entry's icon.
std::filesystem::path autostart_icon_path();

// The lines of the entry for program path `program`, the path escaped so
// the desktop runs exactly that file whatever characters its name holds;
// with `icon` (an absolute path), the entry's icon.
std::string autostart_entry_text(const std::string& program, const std::string& icon = "");

// Writes (on) or removes (off) the entry.
std::expected<void, std::string> write_autostart_entry(bool on);

// True when the entry exists and is a regular file (links followed).
bool autostart_entry_exists();

// At start: an existing entry is rewritten with the program running now.
void refresh_autostart_entry();

}  // namespace sx
