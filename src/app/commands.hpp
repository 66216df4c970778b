#pragma once

namespace sx {

class CommandTable;

// The commands of the application shell and settings.
void register_app_commands(CommandTable& t);
void register_settings_commands(CommandTable& t);
// cancel_download.
void register_download_commands(CommandTable& t);
// load_attachments, pick_attachments.
void register_attach_commands(CommandTable& t);

}  // namespace sx
