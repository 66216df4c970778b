/*
 * Picks the capture backend from the environment and turns one monitor's pixels into a JPEG data
 * URL with a reported size. The matching geometry goes into the shared store, from which
 * move_pointer_to later maps screenshot points back to the screen.
 */
#include "computer/capture.hpp"

#include <algorithm>
#include <cstdlib>

namespace sx {

std::unique_ptr<ScreenCapture> default_screen_capture() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset, and with neither set X11 is chosen.
  if ((!x || !*x) && w && *w) return portal_screen_capture();
  return x11_screen_capture();
}

std::expected<ScreenShot, std::string> capture_screen(ScreenCapture& cap) {
  auto list = cap.monitors();
  if (!list) return std::unexpected("无法截屏：" + list.error());
  if (list->empty()) return std::unexpected("没有找到显示器");
  auto it = std::find_if(list->begin(), list->end(), [](const Monitor& m) { return m.primary; });
  const Monitor& mon = it != list->end() ? *it : list->front();
  auto img = cap.capture(mon);
  if (!img) return std::unexpected("截屏失败：" + img.error());
  // Computed before the image is moved into the encoder.
  ScreenGeometry g = shot_geometry(img->width, img->height, mon.x, mon.y);
  ScreenShot shot;
  shot.data_url = image_to_jpeg_data_url(std::move(*img), 1280);
  shot.width = g.width;
  shot.height = g.height;
  store_screen_geometry(g);
  return shot;
}

std::expected<ScreenShot, std::string> capture_screen() {
  auto cap = default_screen_capture();
  return capture_screen(*cap);
}

}  // namespace sx
