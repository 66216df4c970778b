#pragma once

namespace sx {

class CommandTable;

// cancel_call: the page stops one of its running calls (src/app/dispatcher).
void register_call_commands(CommandTable& t);
// The commands of the application shell and settings.
void register_app_commands(CommandTable& t);
// open_url, open_path, install_update, client_config (called by the above).
void register_open_commands(CommandTable& t);
// get_autostart, set_autostart (called by the above).
void register_autostart_commands(CommandTable& t);
void register_settings_commands(CommandTable& t);
// cancel_download.
void register_download_commands(CommandTable& t);
// live_stats, sys_monitor (src/monitor).
void register_monitor_commands(CommandTable& t);
// save_text_file, save_image_file.
void register_export_commands(CommandTable& t);
// get_catalog, list_local, record_tps.
void register_catalog_commands(CommandTable& t);
// get_overview, get_hardware, import_path, remove_local, pick_gguf, pick_folder, fetch_mmproj.
void register_library_commands(CommandTable& t);
void register_engine_commands(CommandTable& t);
// image_engine_status, install_image_engine, import_image_engine_zip,
// start_image, stop_image, image_status, image_logs (src/imagegen).
void register_image_engine_commands(CommandTable& t);
// set_accel_nodes, set_preferred_line, ping_servers, test_lines.
void register_line_commands(CommandTable& t);
// The user's API providers: list, save, stream relay, abort, model listing.
void register_apis_commands(CommandTable& t);
// load_attachments, pick_attachments.
void register_attach_commands(CommandTable& t);
// tool_web_fetch, tool_web_search (src/tools).
void register_web_commands(CommandTable& t);
// network_status, download_update, and the HuggingFace search and download.
void register_network_commands(CommandTable& t);
void register_update_commands(CommandTable& t);
void register_hf_commands(CommandTable& t);
// set_custom_args, last_crash.
void register_server_commands(CommandTable& t);
// computer_screenshot, computer_action.
void register_computer_commands(CommandTable& t);
// start_model, stop_model, server_status, server_logs, load_progress, restore_vision, plan_model.
void register_run_commands(CommandTable& t);
// The image models: catalog, downloads, adoption and import, part files,
// deletion, the ComfyUI link and the LoRA files.
void register_imagegen_commands(CommandTable& t);
// mcp_status, mcp_save_config, mcp_restart, mcp_call (src/mcp).
void register_mcp_commands(CommandTable& t);
// chats_load, chats_save: the Chat page's chats in the data folder (src/chats).
void register_chat_commands(CommandTable& t);

// agent_resolve, agent_tool, agent_pick_folder, agent_copy_file and the chat's
// tool_read_file, tool_list_dir, tool_write_file, tool_run_command.
void register_tools_commands(CommandTable& t);
// The gallery, uploads, and picture and video jobs (src/media).
void register_media_commands(CommandTable& t);

}  // namespace sx
