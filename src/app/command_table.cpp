// The command table: every module adds its commands here.
#include "app/commands.hpp"
#include "app/dispatcher.hpp"

namespace sx {

// Built on the first call and only once, even if threads race for it, since it is a function-local
// static. It is const afterwards, so lookups take no lock and the definitions stay put for running
// tasks.
const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    // Adding a name again replaces its earlier definition, so for a repeated name the last call in
    // this list decides.
    register_app_commands(t);
    register_call_commands(t);
    register_settings_commands(t);
    register_download_commands(t);
    register_export_commands(t);
    register_monitor_commands(t);
    register_catalog_commands(t);
    register_library_commands(t);
    register_engine_commands(t);
    register_image_engine_commands(t);
    register_line_commands(t);
    register_apis_commands(t);
    register_attach_commands(t);
    register_tools_commands(t);
    register_network_commands(t);
    register_update_commands(t);
    register_hf_commands(t);
    register_server_commands(t);
    register_server_commands(t);
    register_run_commands(t);
    register_computer_commands(t);
    register_imagegen_commands(t);
    register_mcp_commands(t);
    register_chat_commands(t);
    register_network_commands(t);
    register_update_commands(t);
    register_hf_commands(t);
    register_web_commands(t);
    register_media_commands(t);
    return t;
  }();
  return table;
}

}  // namespace sx
