#pragma once
// The web view's input method, for a window that paints its page without
// compositing: the same input methods GTK chooses for the user (an X input
// method in a Chinese, Japanese or Korean session), held against the
// window's own X window instead of the web view's.
//
// Why: the X input method needs an X window of its own for the widget it
// serves, and given the web view's it turns the view's drawing area into a
// native X window; a web view painting without compositing then draws
// nothing more into it, and the window stops changing on screen from the
// first focused text field on.
#include <webkit2/webkit2.h>

namespace sx::shell {

// A new input method context for `view` (the caller owns the reference).
WebKitInputMethodContext* toplevel_input_method(GtkWidget* view);

}  // namespace sx::shell
