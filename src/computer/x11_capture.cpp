// Capture under X11: the monitors from RandR, the pixels through shared
// memory (MIT-SHM) when the server offers it, else from GetImage fetched in
// strips so no single reply grows past what the server allows.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "computer/capture.hpp"

namespace sx {

namespace {

// Owns the connection. `screen` points into the setup data that belongs to `c`, so it is valid no
// longer than the connection.
struct XcbConn {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  ~XcbConn() {
    if (c) xcb_disconnect(c);
  }
};

std::expected<std::unique_ptr<XcbConn>, std::string> connect_x() {
  auto x = std::make_unique<XcbConn>();
  int n = 0;
  x->c = xcb_connect(nullptr, &n);
  // xcb_connect hands back a connection object even when it fails, so the error check is what
  // detects an unreachable server; the destructor still releases that object.
  if (!x->c || xcb_connection_has_error(x->c)) {
    const char* d = std::getenv("DISPLAY");
    return std::unexpected(std::string("连不上 X 显示服务（DISPLAY=") + (d ? d : "") + "）");
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(x->c));
  // `n` is the screen number taken from DISPLAY: ":0.1" gives 1, so one step is made. A number
  // past the last screen runs `rem` down to 0 and is refused below.
  for (int i = 0; i < n && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return std::unexpected("X 显示服务没有屏幕");
  x->screen = it.data;
  return x;
}

const xcb_visualtype_t* root_visual(const xcb_screen_t* s) {
  for (auto d = xcb_screen_allowed_depths_iterator(s); d.rem; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == s->root_visual) return v.data;
  return nullptr;
}

// Counts the zero bits below a colour mask: 0xff0000 gives 16, 0xff gives 0. The test of `m`
// itself ends the loop for an empty mask.
int mask_shift(std::uint32_t m) {
  int s = 0;
  while (m && !(m & 1)) {
    m >>= 1;
    ++s;
  }
  return s;
}

// The pixels of one screen row strip, whatever carried them.
struct Pixels {
  const std::uint8_t* data = nullptr;
  std::uint32_t stride = 0;
};

// Both public calls go through conn(), which connects on first use. A capture tries shared memory
// first and falls back to strips written into the same image.
class X11Capture : public ScreenCapture {
 public:
  std::expected<std::vector<Monitor>, std::string> monitors() override {
    auto x = conn();
    if (!x) return std::unexpected(x.error());
    xcb_connection_t* c = (*x)->c;
    xcb_screen_t* s = (*x)->screen;
    std::vector<Monitor> out;
    auto ck = xcb_randr_get_monitors(c, s->root, 1);
    // The error is not asked for: a failed request gives a null reply, leaves `out` empty and ends
    // in the root window entry below.
    if (auto* r = xcb_randr_get_monitors_reply(c, ck, nullptr)) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem; xcb_randr_monitor_info_next(&it)) {
        const auto* m = it.data;
        Monitor mon;
        mon.x = m->x;
        mon.y = m->y;
        mon.width = m->width;
        mon.height = m->height;
        mon.primary = m->primary != 0;
        out.push_back(mon);
      }
      std::free(r);
    }
    // No RandR monitors: the root window is the one screen.
    if (out.empty()) out.push_back(Monitor{0, 0, s->width_in_pixels, s->height_in_pixels, true, ""});
    return out;
  }

  std::expected<Image, std::string> capture(const Monitor& m) override {
    auto x = conn();
    if (!x) return std::unexpected(x.error());
    xcb_connection_t* c = (*x)->c;
    xcb_screen_t* s = (*x)->screen;
    // Refused before anything is sized; capture_strips also divides by the width.
    if (m.width == 0 || m.height == 0) return std::unexpected("显示器尺寸为 0");
    const xcb_visualtype_t* vis = root_visual(s);
    if (!vis) return std::unexpected("找不到屏幕的颜色格式");
    Shifts sh{mask_shift(vis->red_mask), mask_shift(vis->green_mask), mask_shift(vis->blue_mask)};
    Image img = Image::make(m.width, m.height, 4, SampleType::U8);
    if (capture_shm(c, s, m, sh, img)) return img;
    return capture_strips(c, s, m, sh, img);
  }

 private:
  struct Shifts {
    int r, g, b;
  };

  // Writes `rows` source rows into the image from row `y0` on. The source may have padding after
  // each row (`stride`), while the image is packed at four bytes a pixel.
  static void convert_rows(const Pixels& px, std::uint32_t rows, std::uint32_t y0, std::uint32_t width, Shifts sh,
                           Image& img) {
    for (std::uint32_t yy = 0; yy < rows; ++yy) {
      const std::uint8_t* row = px.data + std::size_t(yy) * px.stride;
      std::uint8_t* dst = img.u8.data() + (std::size_t(y0 + yy) * width) * 4;
      for (std::uint32_t xx = 0; xx < width; ++xx) {
        std::uint32_t v;
        std::memcpy(&v, row + xx * 4, 4);
        // The cast keeps the low eight bits of the shifted value: with 0x336699 and shifts 16, 8
        // and 0, the bytes are 0x33, 0x66 and 0x99.
        dst[xx * 4 + 0] = std::uint8_t(v >> sh.r);
        dst[xx * 4 + 1] = std::uint8_t(v >> sh.g);
        dst[xx * 4 + 2] = std::uint8_t(v >> sh.b);
        dst[xx * 4 + 3] = 255;
      }
    }
  }

  // One shared-memory transfer of the whole monitor; false when the server
  // (a remote one, or one without the extension) cannot do it.
  static bool capture_shm(xcb_connection_t* c, xcb_screen_t* s, const Monitor& m, Shifts sh, Image& img) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (!ext || !ext->present) return false;
    // Widened before multiplying, so the product is not cut to 32 bits.
    std::size_t size = std::size_t(m.width) * m.height * 4;
    int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* mem = ::shmat(id, nullptr, SHM_RDONLY);
    // Marked for removal at once: the segment goes when both sides detach,
    // even if we die in between.
    ::shmctl(id, IPC_RMID, nullptr);
    if (mem == reinterpret_cast<void*>(-1)) return false;
    bool ok = false;
    xcb_shm_seg_t seg = xcb_generate_id(c);
    // The checked form waits for the server's verdict, so a server that cannot reach this segment
    // is noticed here, before any pixels are requested.
    xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg, std::uint32_t(id), 0));
    if (!err) {
      auto ck = xcb_shm_get_image(c, s->root, std::int16_t(m.x), std::int16_t(m.y), std::uint16_t(m.width),
                                  std::uint16_t(m.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0);
      auto* r = xcb_shm_get_image_reply(c, ck, &err);
      // A reply smaller than four bytes a pixel is left to the strips; the image is still
      // untouched then.
      if (r && r->depth >= 24 && r->size >= size) {
        convert_rows(Pixels{static_cast<const std::uint8_t*>(mem), m.width * 4}, m.height, 0, m.width, sh, img);
        ok = true;
      }
      std::free(r);
      xcb_shm_detach(c, seg);
      // Nothing after this waits for a reply, so without the flush the detach could sit in the
      // output buffer while the server keeps the segment.
      xcb_flush(c);
    }
    std::free(err);
    ::shmdt(mem);
    return ok;
  }

  static std::expected<Image, std::string> capture_strips(xcb_connection_t* c, xcb_screen_t* s, const Monitor& m,
                                                           Shifts sh, Image& img) {
    // Rows that fit in 4 MiB, at least one: a width of 1920 takes 7680 bytes a row, so 546 rows. A
    // height of 1080 then takes two strips, 546 and 534.
    const std::uint32_t strip = std::max<std::uint32_t>(1, (4u << 20) / (m.width * 4u));
    for (std::uint32_t y0 = 0; y0 < m.height; y0 += strip) {
      std::uint32_t rows = std::min(strip, m.height - y0);
      xcb_generic_error_t* err = nullptr;
      auto ck = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, std::int16_t(m.x),
                              std::int16_t(m.y + std::int32_t(y0)), std::uint16_t(m.width), std::uint16_t(rows), ~0u);
      auto* r = xcb_get_image_reply(c, ck, &err);
      if (!r) {
        // With no reply and no error either, as when the connection breaks, the code reported is
        // 0.
        int code = err ? err->error_code : 0;
        std::free(err);
        return std::unexpected("X 显示服务拒绝读取屏幕（错误 " + std::to_string(code) + "）");
      }
      int len = xcb_get_image_data_length(r);
      // Taken from the length received rather than from the width, so any row padding is counted.
      std::uint32_t stride = rows ? std::uint32_t(len) / rows : 0;
      // convert_rows reads four bytes for each pixel, so a narrower row would make it read past
      // the data.
      if (r->depth < 24 || stride < m.width * 4u) {
        int depth = r->depth;
        std::free(r);
        return std::unexpected("不支持的屏幕颜色深度 " + std::to_string(depth));
      }
      convert_rows(Pixels{xcb_get_image_data(r), stride}, rows, y0, m.width, sh, img);
      std::free(r);
    }
    // `img` is a reference, so a plain return would copy the pixels.
    return std::move(img);
  }

  // One connection for the monitor list and the capture that follows it.
  std::expected<XcbConn*, std::string> conn() {
    // A failed attempt leaves `conn_` empty, so the next call tries to connect again.
    if (!conn_) {
      auto x = connect_x();
      if (!x) return std::unexpected(x.error());
      conn_ = std::move(*x);
    }
    // Borrowed: the pointer lasts as long as this object.
    return conn_.get();
  }

  std::unique_ptr<XcbConn> conn_;
};

}  // namespace

// No connection is opened here, so an unreachable display shows up as an error from the first
// monitors() or capture() call.
std::unique_ptr<ScreenCapture> x11_screen_capture() { return std::make_unique<X11Capture>(); }

}  // namespace sx
