#pragma once

namespace sx {

class CommandTable;

// The commands of the application shell and settings.
void register_app_commands(CommandTable& t);
void register_settings_commands(CommandTable& t);
// cancel_download.
void register_download_commands(CommandTable& t);
// set_accel_nodes, set_preferred_line, ping_servers, test_lines.
void register_line_commands(CommandTable& t);
// network_status, download_update, and the HuggingFace search and download.
void register_network_commands(CommandTable& t);
void register_update_commands(CommandTable& t);
void register_hf_commands(CommandTable& t);

}  // namespace sx
