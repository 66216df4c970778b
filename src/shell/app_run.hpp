#pragma once

namespace sx {

// Loads the settings, builds the application state and the window, runs the
// event loop, and stops every child at exit. Never returns.
[[noreturn]] void app_run(int argc, char** argv);

struct App;
namespace shell {
class Shell;
}
// Runs the event loop until the main window is closed, then stops every
// child the program started.
void run_until_closed(App& app, shell::Shell& sh);

}  // namespace sx
