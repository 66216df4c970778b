#pragma once
// The program's mark as the page's side bar draws it (three bars: GPU, RAM,
// disk), drawn natively for the window's icon and the desktop's entries.
#include <gtk/gtk.h>

#include <string>

namespace sx::shell {

// The mark on a transparent square of `size` pixels; the caller owns it.
GdkPixbuf* draw_mark(int size);

// Gives the window the mark in the sizes window managers and task bars ask for.
void set_window_mark(GtkWindow* window);

// Writes the mark as a PNG to `path` unless a file there already holds it;
// false when it cannot be written.
bool write_mark_file(const std::string& path);

}  // namespace sx::shell
