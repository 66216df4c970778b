#pragma once
// Keeping the program's own window out of a screenshot and out of the way of
// synthetic input.
#include "app/app.hpp"

namespace sx {

// Hides the main window when it is shown and not minimised; true when it
// asked for that.
bool hide_main_window(App& app);
// Shows the main window again.
void restore_main_window(App& app);

}  // namespace sx
