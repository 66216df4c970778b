// Picture decoders: libjpeg-turbo, libpng, libwebp, giflib; BMP by hand.
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>


#include "attach/image.hpp"
#include "attach/jpeg_err.hpp"

namespace sx {
namespace {

using Decoded = std::expected<Image, std::string>;

std::string too_large_text(std::uint64_t w, std::uint64_t h) {
  return "图片尺寸过大（" + std::to_string(w) + "×" + std::to_string(h) + "）";
}

// 64-bit parameters keep the product of two 32-bit sides from overflowing.
bool too_many_pixels(std::uint64_t w, std::uint64_t h) { return w * h > kMaxDecodedPixels; }

// ---- JPEG ----


struct JpegDecodeState {
  // Kept on the heap so that the buffers survive a longjmp out of libjpeg and are released by the
  // destructor when decode_jpeg returns.
  jpeg_decompress_struct cinfo;
  jpeg::ErrorJump err;
  Image img;
  std::vector<std::uint8_t> cmyk;
  std::string refused;
  ~JpegDecodeState() { jpeg_destroy_decompress(&cinfo); }
};

Decoded decode_jpeg(std::string_view b, std::uint32_t fit) {
  auto st = std::make_unique<JpegDecodeState>();
  st->cinfo.err = jpeg::install(st->err);
  jpeg_create_decompress(&st->cinfo);
  // Errors raised by the libjpeg calls below land here with the message already stored.
  if (setjmp(st->err.jump)) return std::unexpected(std::string(st->err.msg));
  jpeg_decompress_struct& c = st->cinfo;
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  jpeg_read_header(&c, TRUE);
  // The header alone gives the size, so an oversized picture is refused before decompression
  // starts.
  if (too_many_pixels(c.image_width, c.image_height))
    return std::unexpected(too_large_text(c.image_width, c.image_height));
  // A picture that will be shrunk anyway is decoded at 1/2, 1/4 or 1/8 of
  // its size by the decoder itself, never below the target.
  if (fit) {
    // Whole division keeps the result at or above `fit`: for 1568, a long side of 6000 gives k = 3
    // and is halved to 3000, 13000 gives k = 8 and becomes 1625, and 3000 gives k = 1 and stays.
    const std::uint32_t k = std::max(c.image_width, c.image_height) / fit;
    c.scale_num = 1;
    c.scale_denom = k >= 8 ? 8 : k >= 4 ? 4 : k >= 2 ? 2 : 1;
  }
  // libjpeg turns YCCK into CMYK but not into RGB, so both kinds are taken as CMYK and converted
  // by hand below.
  const bool cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
  if (cmyk) c.out_color_space = JCS_CMYK;
  else if (c.jpeg_color_space == JCS_GRAYSCALE) c.out_color_space = JCS_GRAYSCALE;
  else c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  const unsigned ch = cmyk ? 3 : static_cast<unsigned>(c.output_components);
  // The output size reflects the chosen scale and is final only after jpeg_start_decompress.
  st->img = Image::make(c.output_width, c.output_height, ch, SampleType::U8);
  if (cmyk) st->cmyk.resize(size_t(c.output_width) * 4);
  while (c.output_scanline < c.output_height) {
    // Recomputed on each round from output_scanline, because libjpeg may deliver fewer rows than
    // asked for.
    std::uint8_t* dst = st->img.u8.data() + size_t(c.output_scanline) * c.output_width * ch;
    if (!cmyk) {
      JSAMPROW rows[16];
      unsigned n = std::min<unsigned>(16, c.output_height - c.output_scanline);
      for (unsigned k = 0; k < n; ++k) rows[k] = dst + size_t(k) * c.output_width * ch;
      jpeg_read_scanlines(&c, rows, n);
    } else {
      JSAMPROW row = st->cmyk.data();
      jpeg_read_scanlines(&c, &row, 1);
      // Photoshop writes CMYK inverted; each channel times K gives the colour.
      for (size_t x = 0; x < c.output_width; ++x) {
        unsigned k = st->cmyk[x * 4 + 3];
        for (unsigned i = 0; i < 3; ++i)
          dst[x * 3 + i] = static_cast<std::uint8_t>((st->cmyk[x * 4 + i] * k + 127) / 255);
      }
    }
  }
  jpeg_finish_decompress(&c);
  return std::move(st->img);
}

// ---- PNG ----

struct PngState {
  // Holds everything the PNG reader needs across a longjmp, including the row pointers and the
  // sums for block averaging; the destructor frees libpng's structures on every return.
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string_view data;
  size_t pos = 0;
  std::string msg;
  Image img;
  std::vector<png_bytep> rows;
  std::vector<std::uint8_t> line;
  std::vector<std::uint32_t> sums;
  ~PngState() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

void png_err(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  // The message is copied before the jump, because decode_png reads it from the state afterwards.
  // libpng requires that an error handler does not return.
  st->msg = msg ? msg : "PNG error";
  png_longjmp(png, 1);
}
void png_warn(png_structp, png_const_charp) {}

void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(png));
  // `pos` never passes the end, so the subtraction cannot wrap. png_error does not return, so the
  // copy below runs only with enough data.
  if (st->data.size() - st->pos < n) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, st->data.data() + st->pos, n);
  st->pos += n;
}

Decoded decode_png(std::string_view b, std::uint32_t fit) {
  auto st = std::make_unique<PngState>();
  st->data = b;
  // The state is handed over as the error pointer, which is how png_err finds it.
  st->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st.get(), png_err, png_warn);
  if (!st->png) return std::unexpected("out of memory");
  st->info = png_create_info_struct(st->png);
  if (!st->info) return std::unexpected("out of memory");
  if (setjmp(png_jmpbuf(st->png))) return std::unexpected(st->msg);
  png_set_read_fn(st->png, st.get(), png_read_mem);
  png_read_info(st->png, st->info);
  png_uint_32 w = png_get_image_width(st->png, st->info);
  png_uint_32 h = png_get_image_height(st->png, st->info);
  // Refused from the header, before row buffers or the raster are allocated.
  if (too_many_pixels(w, h)) return std::unexpected(too_large_text(w, h));
  int color = png_get_color_type(st->png, st->info);
  int depth = png_get_bit_depth(st->png, st->info);
  // These expansions bring every file to 8 or 16 bits per sample with 1 to 4 channels, the layouts
  // Image can hold.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(st->png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(st->png);
  if (png_get_valid(st->png, st->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(st->png);
  // A picture that will be shrunk anyway is read at 8 bits; one that is
  // not interlaced is also read row by row and averaged into blocks of
  // k × k as it goes, so the full raster never exists.
  const std::uint32_t k = fit ? std::max(w, h) / fit : 0;
  // Interlaced rows are complete only after the last pass, so they cannot be averaged while being
  // read.
  const bool interlaced = png_get_interlace_type(st->png, st->info) != PNG_INTERLACE_NONE;
  if (depth == 16) {
    // PNG stores 16-bit samples high byte first. They are either cut to 8 bits or swapped to the
    // little-endian order that the u16 vector is read in.
    if (k >= 2) png_set_strip_16(st->png);
    else png_set_swap(st->png);
  }
  png_set_interlace_handling(st->png);
  // Channels and depth are asked for after this call, as it applies the transformations set above
  // to the reported values.
  png_read_update_info(st->png, st->info);
  unsigned ch = png_get_channels(st->png, st->info);
  if (k >= 2 && !interlaced) {
    // Rounded up so that leftover pixels get a block of their own: 5000 wide with k = 3 gives 1667
    // blocks, the last one 2 pixels wide.
    const std::uint32_t ow = (w + k - 1) / k, oh = (h + k - 1) / k;
    st->img = Image::make(ow, oh, ch, SampleType::U8);
    st->line.resize(size_t(w) * ch);
    st->sums.assign(size_t(ow) * ch, 0);
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(st->png, st->line.data(), nullptr);
      for (std::uint32_t x = 0; x < w; ++x)
        for (unsigned c = 0; c < ch; ++c) st->sums[size_t(x / k) * ch + c] += st->line[size_t(x) * ch + c];
      // Output is written once per band, after k rows or at the last row of the picture.
      if ((y + 1) % k != 0 && y + 1 != h) continue;
      // Rows actually summed in this band: with h = 3001 and k = 3 the final band holds 1.
      const std::uint32_t band = y % k + 1;
      std::uint8_t* out = st->img.u8.data() + size_t(y / k) * ow * ch;
      for (std::uint32_t ox = 0; ox < ow; ++ox) {
        // The real pixel count of the block, so smaller blocks at the right and bottom edges
        // average correctly. The 2-wide last block over 3 rows divides by 6.
        const std::uint32_t n = std::min(k, w - ox * k) * band;
        for (unsigned c = 0; c < ch; ++c) {
          std::uint32_t& sum = st->sums[size_t(ox) * ch + c];
          out[size_t(ox) * ch + c] = static_cast<std::uint8_t>((sum + n / 2) / n);
          // Cleared for the next band, which adds into the same sums.
          sum = 0;
        }
      }
    }
    return std::move(st->img);
  }
  // False for 16-bit files whose samples were stripped above, as the depth is the one after the
  // transformations.
  bool wide = png_get_bit_depth(st->png, st->info) == 16;
  st->img = Image::make(w, h, ch, wide ? SampleType::U16 : SampleType::U8);
  // The pointers lead into the image's own vector, so it must not be resized until png_read_image
  // is done.
  st->rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y)
    st->rows[y] = wide ? reinterpret_cast<png_bytep>(st->img.u16.data() + size_t(y) * w * ch)
                       : st->img.u8.data() + size_t(y) * w * ch;
  png_read_image(st->png, st->rows.data());
  return std::move(st->img);
}

// ---- WebP ----

Decoded decode_webp(std::string_view b) {
  auto* data = reinterpret_cast<const uint8_t*>(b.data());
  WebPBitstreamFeatures f;
  VP8StatusCode rc = WebPGetFeatures(data, b.size(), &f);
  if (rc != VP8_STATUS_OK) return std::unexpected("WebP 解码失败（错误码 " + std::to_string(rc) + "）");
  if (too_many_pixels(f.width, f.height)) return std::unexpected(too_large_text(f.width, f.height));
  // The plain decode functions do not handle animations, so the animation decoder is used and only
  // its first frame is taken.
  if (f.has_animation) {
    WebPData wd{data, b.size()};
    WebPAnimDecoderOptions opt;
    WebPAnimDecoderOptionsInit(&opt);
    opt.color_mode = MODE_RGBA;
    opt.use_threads = 0;
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(
        WebPAnimDecoderNew(&wd, &opt), WebPAnimDecoderDelete);
    WebPAnimInfo info;
    if (!dec || !WebPAnimDecoderGetInfo(dec.get(), &info)) return std::unexpected("WebP 动图解码失败");
    if (too_many_pixels(info.canvas_width, info.canvas_height))
      return std::unexpected(too_large_text(info.canvas_width, info.canvas_height));
    uint8_t* frame = nullptr;
    int ts = 0;
    if (!WebPAnimDecoderGetNext(dec.get(), &frame, &ts)) return std::unexpected("WebP 动图解码失败");
    Image img = Image::make(info.canvas_width, info.canvas_height, 4, SampleType::U8);
    // `frame` points into memory the decoder owns, so it is copied before `dec` goes out of scope.
    std::memcpy(img.u8.data(), frame, img.u8.size());
    return img;
  }
  unsigned ch = f.has_alpha ? 4 : 3;
  Image img = Image::make(f.width, f.height, ch, SampleType::U8);
  int stride = f.width * static_cast<int>(ch);
  uint8_t* ok = f.has_alpha ? WebPDecodeRGBAInto(data, b.size(), img.u8.data(), img.u8.size(), stride)
                            : WebPDecodeRGBInto(data, b.size(), img.u8.data(), img.u8.size(), stride);
  // The decoders return null on failure; the pixels already written are dropped with `img`.
  if (!ok) return std::unexpected("WebP 解码失败");
  return img;
}

// ---- GIF (the first frame on its canvas) ----

struct GifSrc {
  std::string_view data;
  size_t pos = 0;
};

int gif_read(GifFileType* g, GifByteType* out, int n) {
  auto* s = static_cast<GifSrc*>(g->UserData);
  // At the end of the data fewer bytes than asked are returned, which giflib treats as a read
  // error.
  size_t k = std::min<size_t>(static_cast<size_t>(n), s->data.size() - s->pos);
  std::memcpy(out, s->data.data() + s->pos, k);
  s->pos += k;
  return static_cast<int>(k);
}

Decoded decode_gif(std::string_view b) {
  // Declared ahead of the guard, so it still exists when giflib closes the file.
  GifSrc src{b, 0};
  int err = 0;
  GifFileType* g = DGifOpen(&src, gif_read, &err);
  if (!g) return std::unexpected(std::string(GifErrorString(err) ? GifErrorString(err) : "GIF error"));
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> guard(g, [](GifFileType* p) {
    int e = 0;
    DGifCloseFile(p, &e);
  });
  auto fail = [&](const char* what) -> Decoded {
    const char* t = GifErrorString(g->Error);
    return std::unexpected(std::string(t ? t : what));
  };
  // Pixel indexes run from 0 to 255, so -1 matches none and means no transparent colour.
  int transparent = -1;
  while (true) {
    GifRecordType rec;
    if (DGifGetRecordType(g, &rec) == GIF_ERROR) return fail("GIF error");
    if (rec == TERMINATE_RECORD_TYPE) return std::unexpected("GIF 里没有图像");
    if (rec == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return fail("GIF error");
      if (code == GRAPHICS_EXT_FUNC_CODE && ext) {
        GraphicsControlBlock gcb;
        // The control block comes before the image it applies to, so its index is remembered until
        // the image record arrives.
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // An extension is a chain of sub-blocks that must be read through to its null end before the
      // next record can be found.
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return fail("GIF error");
      }
      continue;
    }
    if (rec != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return fail("GIF error");
    const GifImageDesc& d = g->Image;
    // A canvas side stated as 0 falls back to the frame's own side.
    std::uint64_t cw = g->SWidth ? g->SWidth : d.Width, chh = g->SHeight ? g->SHeight : d.Height;
    if (too_many_pixels(cw, chh)) return std::unexpected(too_large_text(cw, chh));
    if (too_many_pixels(d.Width, d.Height)) return std::unexpected(too_large_text(d.Width, d.Height));
    const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (!cmap) return std::unexpected("GIF 没有调色板");
    // The zero fill makes the canvas transparent, which is what stays wherever the frame does not
    // reach or a pixel is skipped.
    Image img = Image::make(static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(chh), 4, SampleType::U8);
    std::vector<GifPixelType> line(static_cast<size_t>(std::max(d.Width, 0)));
    // Places one decoded line on the canvas. The frame may lie partly outside it, so rows and
    // pixels beyond the edges are dropped.
    auto put_row = [&](int ry) {
      int y = d.Top + ry;
      if (y < 0 || std::uint64_t(y) >= chh) return;
      for (int rx = 0; rx < d.Width; ++rx) {
        int x = d.Left + rx;
        if (x < 0 || std::uint64_t(x) >= cw) continue;
        int idx = line[rx];
        // A transparent index, or one beyond the colour table, leaves the canvas pixel as it is.
        if (idx == transparent || idx >= cmap->ColorCount) continue;
        std::uint8_t* p = img.u8.data() + (size_t(y) * cw + x) * 4;
        p[0] = cmap->Colors[idx].Red;
        p[1] = cmap->Colors[idx].Green;
        p[2] = cmap->Colors[idx].Blue;
        p[3] = 255;
      }
    };
    if (d.Interlace) {
      // Interlaced lines arrive in four passes: for 10 rows the order is 0, 8, then 4, then 2, 6,
      // then 1, 3, 5, 7, 9.
      static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int ry = start[pass]; ry < d.Height; ry += step[pass]) {
          if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return fail("GIF error");
          put_row(ry);
        }
    } else {
      for (int ry = 0; ry < d.Height; ++ry) {
        if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return fail("GIF error");
        put_row(ry);
      }
    }
    return img;
  }
}

// ---- BMP (uncompressed and bit-field forms) ----

Decoded decode_bmp(std::string_view b) {
  // These readers do no bounds checks, so each use must follow a size test that covers its offset.
  auto u8 = [&](size_t o) -> std::uint32_t { return static_cast<unsigned char>(b[o]); };
  auto u16 = [&](size_t o) { return u8(o) | (u8(o + 1) << 8); };
  auto u32 = [&](size_t o) { return u16(o) | (u16(o + 2) << 16); };
  if (b.size() < 26) return std::unexpected("BMP 文件不完整");
  std::uint32_t data_off = u32(10), dib = u32(14);
  std::int64_t w, h;
  unsigned bpp;
  std::uint32_t comp = 0, colors_used = 0;
  size_t pal_entry = 4;
  // The 12-byte header has 16-bit sides and 3-byte palette entries; the longer ones have 32-bit
  // sides and 4-byte entries.
  if (dib == 12) {
    w = u16(18);
    h = static_cast<std::int16_t>(u16(20));
    bpp = u16(24);
    pal_entry = 3;
  } else if (dib >= 40 && b.size() >= 14 + 40) {
    w = static_cast<std::int32_t>(u32(18));
    h = static_cast<std::int32_t>(u32(22));
    bpp = u16(28);
    comp = u32(30);
    colors_used = u32(46);
  } else {
    return std::unexpected("BMP 文件头无法识别");
  }
  // A negative height means the rows are stored top to bottom. The sign is noted before it is
  // removed, and in 64 bits even the lowest 32-bit value can be negated.
  const bool top_down = h < 0;
  if (h < 0) h = -h;
  if (w <= 0 || h <= 0) return std::unexpected("BMP 尺寸无效");
  if (too_many_pixels(std::uint64_t(w), std::uint64_t(h))) return std::unexpected(too_large_text(w, h));
  std::uint32_t masks[4] = {0, 0, 0, 0};
  if (comp == 3 || comp == 6) {
    size_t n = comp == 6 ? 4 : 3;
    // The masks start at byte 54, right after the first 40 bytes of the header. Only the first
    // three are used, as the result has no alpha.
    size_t at = 14 + 40;
    if (b.size() < at + n * 4) return std::unexpected("BMP 文件不完整");
    for (size_t i = 0; i < n; ++i) masks[i] = u32(at + i * 4);
    if (bpp != 16 && bpp != 32) return std::unexpected("BMP 位深不支持");
  } else if (comp == 0) {
    if (bpp == 16) {
      // Without masks of its own, a 16-bit picture has 5 bits for each colour.
      masks[0] = 0x7C00;
      masks[1] = 0x03E0;
      masks[2] = 0x001F;
    }
  } else {
    return std::unexpected("不支持压缩的 BMP");
  }
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return std::unexpected("BMP 位深不支持");
  std::vector<std::uint8_t> pal;
  if (bpp <= 8) {
    // A stated count of 0 means the full table, 256 entries at 8 bits; larger claims are cut to
    // that.
    size_t count = colors_used ? colors_used : (1u << bpp);
    count = std::min<size_t>(count, 1u << bpp);
    size_t at = 14 + dib;
    // A palette cut short by the end of the file simply stops here, and pixels pointing past it
    // come out black. Entries are stored blue first, so they are reversed.
    for (size_t i = 0; i < count && at + i * pal_entry + 2 < b.size(); ++i) {
      pal.push_back(static_cast<std::uint8_t>(u8(at + i * pal_entry + 2)));
      pal.push_back(static_cast<std::uint8_t>(u8(at + i * pal_entry + 1)));
      pal.push_back(static_cast<std::uint8_t>(u8(at + i * pal_entry)));
    }
  }
  // Rows are padded to 4 bytes: 5 pixels at 24 bits take 15 bytes and occupy 16.
  const size_t stride = (size_t(w) * bpp + 31) / 32 * 4;
  // Comparing the offset first keeps the subtraction from wrapping, and dividing by the stride
  // avoids a product that might overflow. Once past this, each row read below lies inside the
  // data.
  if (data_off > b.size() || (b.size() - data_off) / stride < size_t(h))
    return std::unexpected("BMP 文件不完整");
  // A mask's value scaled to 0..255.
  auto field = [](std::uint32_t px, std::uint32_t mask) -> std::uint8_t {
    // Counting the trailing zeros of 0 is undefined, so a missing mask returns early. For mask
    // 0x03E0 the shift is 5 and the maximum 31, so a field of 16 becomes 131.
    if (!mask) return 0;
    unsigned shift = static_cast<unsigned>(__builtin_ctz(mask));
    std::uint32_t max = mask >> shift;
    return static_cast<std::uint8_t>(((px & mask) >> shift) * 255u / max);
  };
  Image img = Image::make(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 3, SampleType::U8);
  for (std::int64_t y = 0; y < h; ++y) {
    // Without a negative height the file's first row is the bottom one, so the source row is
    // counted from the end.
    size_t src_y = top_down ? size_t(y) : size_t(h - 1 - y);
    const auto* row = reinterpret_cast<const unsigned char*>(b.data()) + data_off + src_y * stride;
    std::uint8_t* out = img.u8.data() + size_t(y) * size_t(w) * 3;
    for (std::int64_t x = 0; x < w; ++x) {
      std::uint8_t* p = out + x * 3;
      if (bpp <= 8) {
        unsigned bit = static_cast<unsigned>(x) * bpp;
        // The leftmost pixel sits in the highest bits: at 4 bits, x = 2 reads byte 1 shifted by 4,
        // and x = 3 reads the same byte shifted by 0.
        unsigned v = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        if (size_t(v) * 3 + 2 < pal.size()) {
          p[0] = pal[v * 3];
          p[1] = pal[v * 3 + 1];
          p[2] = pal[v * 3 + 2];
        } else {
          p[0] = p[1] = p[2] = 0;
        }
      } else if (bpp == 24) {
        p[0] = row[x * 3 + 2];
        p[1] = row[x * 3 + 1];
        p[2] = row[x * 3];
      } else if (bpp == 32 && comp == 0) {
        p[0] = row[x * 4 + 2];
        p[1] = row[x * 4 + 1];
        p[2] = row[x * 4];
      } else {
        // Pixels are put together low byte first, then split by the masks, which also covers
        // 16-bit pictures using the default ones.
        std::uint32_t px = bpp == 16 ? std::uint32_t(row[x * 2]) | (std::uint32_t(row[x * 2 + 1]) << 8)
                                     : std::uint32_t(row[x * 4]) | (std::uint32_t(row[x * 4 + 1]) << 8) |
                                           (std::uint32_t(row[x * 4 + 2]) << 16) |
                                           (std::uint32_t(row[x * 4 + 3]) << 24);
        p[0] = field(px, masks[0]);
        p[1] = field(px, masks[1]);
        p[2] = field(px, masks[2]);
      }
    }
  }
  return img;
}

}  // namespace

std::optional<Size> stated_size(std::string_view b) {
  auto u8 = [&](size_t o) -> std::uint32_t { return static_cast<unsigned char>(b[o]); };
  auto be16 = [&](size_t o) { return (u8(o) << 8) | u8(o + 1); };
  auto le16 = [&](size_t o) { return u8(o) | (u8(o + 1) << 8); };
  auto le32 = [&](size_t o) { return le16(o) | (le16(o + 2) << 16); };
  if (b.starts_with("\x89PNG\r\n\x1a\n")) {
    // IHDR is the first chunk, with its width at byte 16 and height at byte 20, both big-endian,
    // so 24 bytes are enough.
    if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
    return Size{(be16(16) << 16) | be16(18), (be16(20) << 16) | be16(22)};
  }
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) {
    if (b.size() < 10) return std::nullopt;
    // This is the canvas size, not the size of the first frame.
    return Size{le16(6), le16(8)};
  }
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
    int w = 0, h = 0;
    if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &w, &h)) return std::nullopt;
    return Size{std::uint32_t(w), std::uint32_t(h)};
  }
  if (b.starts_with("BM")) {
    if (b.size() < 26) return std::nullopt;
    if (le32(14) == 12) return Size{le16(18), le16(20)};
    const auto h = static_cast<std::int32_t>(le32(22));
    // Subtracting as unsigned gives the magnitude of a top-down height without overflowing on the
    // lowest 32-bit value.
    return Size{le32(18), h < 0 ? 0u - std::uint32_t(h) : std::uint32_t(h)};
  }
  if (b.starts_with("\xFF\xD8")) {
    // Markers up to the frame header; only the stand-alone ones carry no length.
    for (size_t i = 2; i + 4 <= b.size();) {
      if (u8(i) != 0xFF) return std::nullopt;
      const std::uint32_t m = u8(i + 1);
      if (m == 0xFF) {
        // Extra 0xFF bytes may pad the space before a marker, so only one byte is passed.
        ++i;
      } else if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
        i += 2;
      } else if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
        if (i + 9 > b.size()) return std::nullopt;
        return Size{be16(i + 7), be16(i + 5)};
      } else {
        // The length counts its own two bytes but not the marker, so a stated 16 moves on by 18.
        i += 2 + be16(i + 2);
      }
    }
  }
  return std::nullopt;
}

PictureFormat picture_format(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return PictureFormat::Png;
  if (b.starts_with("\xFF\xD8\xFF")) return PictureFormat::Jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return PictureFormat::Gif;
  // The size test comes first because substr throws when its start lies beyond the end.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return PictureFormat::WebP;
  if (b.starts_with("BM")) return PictureFormat::Bmp;
  return PictureFormat::Unknown;
}

std::expected<Image, std::string> decode_image(std::string_view b, std::uint32_t fit) {
  switch (picture_format(b)) {
    case PictureFormat::Png: return decode_png(b, fit);
    // `fit` reaches only the PNG and JPEG decoders; the other formats come back at full size and
    // are left for the caller to shrink.
    case PictureFormat::Jpeg: return decode_jpeg(b, fit);
    case PictureFormat::Gif: return decode_gif(b);
    case PictureFormat::WebP: return decode_webp(b);
    case PictureFormat::Bmp: return decode_bmp(b);
    case PictureFormat::Unknown: break;
  }
  return std::unexpected("无法识别的图片格式");
}

}  // namespace sx
