#pragma once

namespace sx {

class CommandTable;

// The commands of the application shell and settings.
void register_app_commands(CommandTable& t);
void register_settings_commands(CommandTable& t);
// cancel_download.
void register_download_commands(CommandTable& t);
// set_custom_args, last_crash.
void register_server_commands(CommandTable& t);

}  // namespace sx
