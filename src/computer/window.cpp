/*
 * Passes hide and show requests to the window layer, hiding only a window that is visible and not
 * minimised.
 */
#include "computer/window.hpp"

namespace sx {

bool hide_main_window(App& app) {
  auto st = app.windows.main_window_state();
  if (!st || !st->visible || st->minimised) return false;
  app.windows.hide_main_window();
  return true;
}

void restore_main_window(App& app) { app.windows.show_main_window(); }

}  // namespace sx
