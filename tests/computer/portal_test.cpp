// Under Wayland the screen comes from the desktop's Screenshot portal.
#include <gtest/gtest.h>

#include <filesystem>

#include "attach/image.hpp"
#include "computer/capture.hpp"
#include "support/private_bus.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"

using sx::test::ScopedEnv;

TEST(Portal, CapturesThePictureThePortalHandsBack) {
  sx::test::PrivateBus bus;
  ASSERT_EQ(bus.failure(), "");
  // A bus with a failure text has already failed the test above; only one that is not ok without
  // such a text skips.
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon";
  sx::test::TempDir t;
  // A 1920 × 1080 picture of one colour, as the portal's file.
  sx::Image img = sx::Image::make(1920, 1080, 3, sx::SampleType::U8);
  for (size_t i = 0; i < img.u8.size(); i += 3) img.u8[i] = 10, img.u8[i + 1] = 200, img.u8[i + 2] = 30;
  auto jpg = sx::encode_jpeg_q85(img);
  ASSERT_TRUE(jpg);
  ASSERT_TRUE(sx::write_file_direct(t / "shot.jpg", *jpg));
  ASSERT_TRUE(bus.start_service((sx::test::test_bin_dir() / "computer" / "portal_standin").string(),
                                {(t / "shot.jpg").string()}))
      << bus.failure();
  // The environment must be in place before the capture is chosen and run: the private bus
  // address, no X display, and a Wayland one.
  ScopedEnv a{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  ScopedEnv b{"DISPLAY", std::nullopt};
  ScopedEnv c{"WAYLAND_DISPLAY", "wayland-0"};
  sx::reset_screen_geometry();
  auto cap = sx::default_screen_capture();
  auto shot = sx::capture_screen(*cap);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, 1280u);
  EXPECT_EQ(shot->height, 720u);
  auto bytes = sx::base64_decode(shot->data_url.substr(std::string("data:image/jpeg;base64,").size()));
  ASSERT_TRUE(bytes);
  auto back = sx::decode_image(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 1280u);
  // Index of the middle pixel; with three channels (360 * 1280 + 640) * 3 = 1384320, and + 1 is
  // its green, 200 give or take JPEG loss.
  size_t mid = (size_t(360) * back->width + 640) * back->channels;
  EXPECT_NEAR(back->u8[mid + 1], 200, 12);
  // 1920 / 1280 = 1.5 screen pixels to each screenshot pixel.
  EXPECT_NEAR(sx::last_screen_geometry()->scale, 1.5, 1e-9);
  // The file the portal wrote for the request is not left behind.
  EXPECT_FALSE(std::filesystem::exists(t / "shot.jpg"));
}
