#pragma once
#include <string>
#include <vector>

#include "app/app_state.hpp"

namespace sx {

// Window placement on a monitor of physical size W x H at scale factor f.
struct WindowSize {
  double width;
  double height;
};
WindowSize compute_window_size(double phys_w, double phys_h, double scale);

// True when an argument is exactly "--autostart".
bool started_with_autostart(const std::vector<std::string>& args);

// Fills the process-wide values owned elsewhere from the loaded settings: the
// works-folder override and the measured-speed table; and names the file
// that keeps the engine help-text cache.
void seed_process_values(const Settings& s);

// At exit, in this order: the llama-server child, the sd-server child, every
// MCP connection. Nothing is saved.
void app_exit_cleanup(AppState& st);

}  // namespace sx

namespace sx {
struct App;
// The start-up tasks, started once the window exists; their handles are
// dropped. Also rewrites the start-at-login entry when one exists.
void start_background_tasks(App& app);
}  // namespace sx
