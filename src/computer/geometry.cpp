/*
 * Keeps the one geometry that links the picture the model saw to the real screen. A capture
 * computes and stores it, and a later pointer move reads it back as a copy, so a new screenshot
 * cannot change it halfway through a calculation.
 */
#include "computer/geometry.hpp"

#include <cmath>
#include <limits>
#include <mutex>

namespace sx {

namespace {

std::mutex g_mu;
std::optional<ScreenGeometry> g_geo;

std::uint32_t round_sat_u32(double v) {
  double r = std::round(v);
  // Written as a negation so that NaN, too, ends as 0.
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

std::int32_t round_sat_i32(double v) {
  double r = std::round(v);
  if (std::isnan(r)) return 0;
  if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

ScreenGeometry shot_geometry(std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y) {
  ScreenGeometry g;
  std::uint32_t lng = std::max(w, h);
  // A 2560×1440 capture gets scale 2 and is reported as 1280×720; a smaller one keeps scale 1.
  g.scale = lng > 1280 ? double(lng) / 1280.0 : 1.0;
  g.width = round_sat_u32(double(w) / g.scale);
  g.height = round_sat_u32(double(h) / g.scale);
  g.x = x;
  g.y = y;
  g.captured_w = w;
  g.captured_h = h;
  return g;
}

void store_screen_geometry(const ScreenGeometry& g) {
  std::lock_guard lk(g_mu);
  g_geo = g;
}

std::optional<ScreenGeometry> last_screen_geometry() {
  std::lock_guard lk(g_mu);
  return g_geo;
}

void reset_screen_geometry() {
  std::lock_guard lk(g_mu);
  g_geo.reset();
}

}  // namespace sx
