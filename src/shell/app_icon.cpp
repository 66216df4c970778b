#include "shell/app_icon.hpp"

#include <cairo.h>

#include <filesystem>
#include <string_view>

#include "util/atomic_file.hpp"

namespace sx::shell {

namespace {

// The side bar's mark (styles.css, .brand .mark): bars 6 wide with gaps of
// 2, 20, 14 and 9 tall, bottom-aligned in a 22×20 box, corners of 2, in the
// light theme's colours; here centred in a square of 24.
struct Bar {
  double x, height, r, g, b;
};
constexpr Bar kBars[] = {
    {0, 20, 0x5b / 255.0, 0x7f / 255.0, 0xd6 / 255.0},
    {8, 14, 0x3f / 255.0, 0x9f / 255.0, 0x7a / 255.0},
    {16, 9, 0xc9 / 255.0, 0x94 / 255.0, 0x3a / 255.0},
};
constexpr double kUnits = 24, kLeft = 1, kBottom = 22, kWidth = 6, kRadius = 2;

void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

GdkPixbuf* draw_mark(int size) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, size / kUnits, size / kUnits);
  for (const Bar& b : kBars) {
    rounded(cr, kLeft + b.x, kBottom - b.height, kWidth, b.height, kRadius);
    cairo_set_source_rgb(cr, b.r, b.g, b.b);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(s);
  GdkPixbuf* p = gdk_pixbuf_get_from_surface(s, 0, 0, size, size);
  cairo_surface_destroy(s);
  return p;
}

void set_window_mark(GtkWindow* window) {
  GList* list = nullptr;
  // Up to 128: GDK leaves out what would not fit in one X request.
  for (int size : {16, 24, 32, 48, 64, 128}) list = g_list_append(list, draw_mark(size));
  gtk_window_set_icon_list(window, list);
  g_list_free_full(list, g_object_unref);
}

bool write_mark_file(const std::string& path) {
  GdkPixbuf* p = draw_mark(256);
  gchar* buf = nullptr;
  gsize size = 0;
  bool ok = p && gdk_pixbuf_save_to_buffer(p, &buf, &size, "png", nullptr, nullptr);
  if (p) g_object_unref(p);
  if (!ok) return false;
  const std::string_view png(buf, size);
  auto now = read_file(path);
  if (!now || *now != png) ok = static_cast<bool>(write_file_atomic(path, std::string(png)));
  g_free(buf);
  return ok;
}

}  // namespace sx::shell
