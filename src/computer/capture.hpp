#pragma once
// Looking at the screen: the monitors and a capture of one of them.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "attach/image.hpp"
#include "computer/geometry.hpp"

namespace sx {

struct Monitor {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool primary = false;
  std::string name;
};

// The screen-capture facility: X11 (RandR monitors, GetImage) or the
// desktop's screenshot portal under Wayland.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual std::expected<std::vector<Monitor>, std::string> monitors() = 0;
  // The whole monitor as 8-bit RGBA at its full pixel size.
  virtual std::expected<Image, std::string> capture(const Monitor& m) = 0;
};

// X11 when DISPLAY is set, else the portal when a Wayland session is there.
std::unique_ptr<ScreenCapture> default_screen_capture();
std::unique_ptr<ScreenCapture> x11_screen_capture();
std::unique_ptr<ScreenCapture> portal_screen_capture();

struct ScreenShot {
  std::string data_url;
  std::uint32_t width = 0, height = 0;
};

// The primary monitor (else the first) captured, shrunk to a 1280 long
// side as a JPEG data URL; on success the geometry of the last screenshot
// is replaced.
std::expected<ScreenShot, std::string> capture_screen(ScreenCapture& cap);
std::expected<ScreenShot, std::string> capture_screen();

}  // namespace sx
