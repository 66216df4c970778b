#pragma once
// The last screenshot's geometry: how a point of the picture the model saw
// maps back onto the screen.
#include <cstdint>
#include <optional>

namespace sx {

struct ScreenGeometry {
  double scale = 1.0;  // screen pixels per screenshot pixel
  std::int32_t x = 0, y = 0;  // the captured monitor's top-left corner
  std::uint32_t width = 0, height = 0;  // the reported screenshot size
  std::uint32_t captured_w = 0, captured_h = 0;  // the monitor's own pixel size
};

// The size a screenshot is reported with, and its scale, for a capture of
// w × h: the long side brought down to 1280.
ScreenGeometry shot_geometry(std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y);

void store_screen_geometry(const ScreenGeometry& g);
// Empty until the first successful capture.
std::optional<ScreenGeometry> last_screen_geometry();
// Forgets it (tests only).
void reset_screen_geometry();

// Nearest integer, halves away from zero, saturated to 32 bits.
std::int32_t round_sat_i32(double v);

}  // namespace sx
