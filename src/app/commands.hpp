#pragma once

namespace sx {

class CommandTable;

// The commands of the application shell and settings.
void register_app_commands(CommandTable& t);
void register_settings_commands(CommandTable& t);
// cancel_download.
void register_download_commands(CommandTable& t);
// The user's API providers: list, save, stream relay, abort, model listing.
void register_apis_commands(CommandTable& t);

}  // namespace sx
