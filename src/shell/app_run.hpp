#pragma once

namespace sx {

// Loads the settings, builds the application state and the window, runs the
// event loop, and stops every child at exit. Never returns.
[[noreturn]] void app_run(int argc, char** argv);

}  // namespace sx
