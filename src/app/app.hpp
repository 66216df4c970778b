#pragma once
#include "app/app_state.hpp"
#include "app/ui_iface.hpp"
#include "util/runtime.hpp"

namespace sx {

// The application handle every command and task is given: the state plus the
// facilities of the shell (or of a test's stand-ins).
struct App {
  AppState& state;
  Runtime& rt;
  EventSink& events;
  UiThread& ui;
  Dialogs& dialogs;
  Opener& opener;
  WindowCtl& windows;
};

}  // namespace sx
