/*
 * Checks how pictures are fitted, resampled, encoded, decoded and refused. Encoded results are
 * judged from the outside: jpeg_of turns the data URL back into bytes, then parse_jpeg reads the
 * headers or decode_rgb the pixels. Input comes from gradient, from ImageMagick's convert run as a
 * child process, or from hand-built headers that carry no pixels, so that a refusal can only rest
 * on the stated size. Random input uses fixed seeds, so each run sees the same bytes.
 */
#include "attach/image.hpp"
#include "attach/attachment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include <jpeglib.h>

#include "attach/fixtures.hpp"
#include "support/test_app.hpp"
#include "util/process.hpp"

namespace {

using sx::Image;
using sx::SampleType;

// Shifts six bits per character into v and emits a byte as soon as eight are waiting; older bits
// stay in v and are masked off. "/9j/" has the values 63, 61, 35, 63 and gives FF D8 FF. Decoding
// ends at the first '=', and the bits left over there are dropped. The input must hold only
// characters of the alphabet, since the result of find is used unchecked.
std::string unbase64(std::string_view s) {
  static const std::string A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    v = (v << 6) | static_cast<unsigned>(A.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

constexpr std::string_view kPrefix = "data:image/jpeg;base64,";

// A wrong prefix is recorded as a failure but does not stop the helper; a URL shorter than the
// prefix makes substr throw.
std::string jpeg_of(const std::string& url) {
  EXPECT_TRUE(url.starts_with(kPrefix));
  return unbase64(std::string_view(url).substr(kPrefix.size()));
}

// The markers of a JPEG up to the start of scan.
struct JpegInfo {
  unsigned w = 0, h = 0, sof = 0;
  std::vector<unsigned> sampling;          // one byte per component
  std::vector<std::vector<unsigned>> dqt;  // tables in file (zig-zag) order
  std::vector<unsigned> app;               // APPn markers met
  std::string jfif;                        // the APP0 body
};

// Walks the segments from just past the two-byte start marker. A segment's length counts its own
// two bytes but not the marker, hence the step of 2 + len. The walk ends at the start of scan
// (DA), because the compressed data after it carries no length. Only a segment's first four bytes
// are checked against the end, so the JPEG has to be whole.
JpegInfo parse_jpeg(const std::string& j) {
  JpegInfo info;
  auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(j[i])); };
  size_t i = 2;
  while (i + 4 <= j.size() && b(i) == 0xFF) {
    unsigned m = b(i + 1);
    size_t len = (b(i + 2) << 8) | b(i + 3);
    size_t body = i + 4;
    if (m >= 0xE0 && m <= 0xEF) info.app.push_back(m);
    if (m == 0xE0) info.jfif = j.substr(body, len - 2);
    if (m == 0xDB) {
      // One segment may carry several tables. Each takes 65 bytes: one for precision and table
      // number, skipped by starting q at 1, then 64 one-byte values.
      for (size_t k = body; k < i + 2 + len; k += 65) {
        std::vector<unsigned> t;
        for (size_t q = 1; q <= 64; ++q) t.push_back(b(k + q));
        info.dqt.push_back(t);
      }
    }
    // C4, C8 and CC lie in the range of the frame markers but do not start a frame, so they must
    // not overwrite the size.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      info.sof = m;
      // The body opens with the sample precision, then height before width, then the component
      // count. Each component has three bytes, of which the middle one holds the sampling factors.
      info.h = (b(body + 1) << 8) | b(body + 2);
      info.w = (b(body + 3) << 8) | b(body + 4);
      unsigned n = b(body + 5);
      for (unsigned c = 0; c < n; ++c) info.sampling.push_back(b(body + 6 + c * 3 + 1));
    }
    if (m == 0xDA) break;
    i += 2 + len;
  }
  return info;
}

// Neighbouring pixels and channels differ, and values wrap at 256: x = 1, y = 2, channel 1 gives 7
// + 6 + 50 = 63.
Image gradient(std::uint32_t w, std::uint32_t h, unsigned ch = 3) {
  Image img = Image::make(w, h, ch, SampleType::U8);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (unsigned c = 0; c < ch; ++c)
        img.u8[(size_t(y) * w + x) * ch + c] = static_cast<std::uint8_t>((x * 7 + y * 3 + c * 50) & 0xFF);
  return img;
}

// The long side becomes n and the short side follows in proportion: 6000×100 at 1280 gives 100 ·
// 1280 / 6000 = 21.3, so 21. A picture already within n keeps its size (10×10), and a thin one
// keeps at least one pixel (1569×1).
TEST(FitLongSide, SizesOfTheRule) {
  struct Case {
    std::uint32_t w, h, n, ww, wh;
  } cases[] = {
      {4000, 3000, 1568, 1568, 1176}, {1920, 1080, 1280, 1280, 720}, {1000, 4, 500, 500, 2},
      {1568, 1000, 1568, 1568, 1000}, {1569, 1, 1568, 1568, 1},       {6000, 100, 1280, 1280, 21},
      {3000, 4000, 1568, 1176, 1568}, {10, 10, 1568, 10, 10},
  };
  for (const auto& c : cases) {
    auto s = sx::fit_long_side(c.w, c.h, c.n);
    EXPECT_EQ(s.w, c.ww) << c.w << "x" << c.h;
    EXPECT_EQ(s.h, c.wh) << c.w << "x" << c.h;
  }
}

TEST(Resample, TriangleWeightsWidenWithTheReduction) {
  // 4 → 2: r = 2, support 2; output 0 takes pixels 0..2 with weights 3/7,
  // 3/7, 1/7 and output 1 pixels 1..3 with 1/7, 3/7, 3/7.
  Image img = Image::make(4, 1, 1, SampleType::U8);
  img.u8 = {0, 70, 140, 210};
  Image out = sx::resample_triangle(img, 2, 1);
  // (3·0 + 3·70 + 140) / 7 = 50 and (70 + 3·140 + 3·210) / 7 = 160.
  EXPECT_EQ(out.u8, (std::vector<std::uint8_t>{50, 160}));

  // A larger random picture against a direct evaluation of the formula.
  std::mt19937 rng(7);
  // The sides do not divide evenly (37 to 10, 23 to 7), so the weights differ from one output
  // pixel to the next.
  Image src = Image::make(37, 23, 3, SampleType::U8);
  for (auto& v : src.u8) v = static_cast<std::uint8_t>(rng() & 0xFF);
  const std::uint32_t W = 10, H = 7;
  Image got = sx::resample_triangle(src, W, H);
  // c is the centre of output pixel i in source coordinates, s the half width of the triangle,
  // never below one pixel. For len 4, dst 2, i 0: r = 2, c = 1, s = 2, so pixels 0 to 2 weigh
  // 0.75, 0.75 and 0.25. Dividing by the sum, 1.75, gives 3/7, 3/7 and 1/7 and also makes up for
  // what is cut off at the borders.
  auto weights = [](std::uint32_t len, std::uint32_t dst, std::uint32_t i) {
    double r = double(len) / dst, s = std::max(1.0, r), c = (i + 0.5) * r;
    long lo = std::max(0L, long(std::floor(c - s))), hi = std::min(long(len), long(std::ceil(c + s)));
    std::vector<std::pair<long, double>> w;
    double sum = 0;
    for (long j = lo; j < hi; ++j) {
      double v = std::max(0.0, 1 - std::abs(j - (c - 0.5)) / s);
      w.push_back({j, v});
      sum += v;
    }
    for (auto& p : w) p.second /= sum;
    return w;
  };
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x)
      for (unsigned c = 0; c < 3; ++c) {
        // A source pixel's weight is the product of its row and column weights. The check below
        // allows one level of difference for rounding.
        double v = 0;
        for (auto [jy, wy] : weights(23, H, y))
          for (auto [jx, wx] : weights(37, W, x)) v += wy * wx * src.u8[(jy * 37 + jx) * 3 + c];
        EXPECT_NEAR(got.u8[(y * W + x) * 3 + c], std::round(v), 1.0) << x << "," << y;
      }
}

TEST(JpegDataUrl, SizesAndTheBarePrefix) {
  struct Case {
    std::uint32_t w, h, n, ww, wh;
  } cases[] = {{4000, 3000, 1568, 1568, 1176}, {6000, 100, 1280, 1280, 21}, {1568, 1000, 1568, 1568, 1000},
               {1569, 1, 1568, 1568, 1}};
  for (const auto& c : cases) {
    auto info = parse_jpeg(jpeg_of(sx::image_to_jpeg_data_url(gradient(c.w, c.h), c.n)));
    EXPECT_EQ(info.w, c.ww);
    EXPECT_EQ(info.h, c.wh);
  }
  // With no pixels there is nothing to encode, and the URL is the prefix alone. The height of 5000
  // is past the limit, so the same must hold where a reduction would otherwise be due.
  EXPECT_EQ(sx::image_to_jpeg_data_url(Image::make(0, 10, 3, SampleType::U8), 1568), kPrefix);
  EXPECT_EQ(sx::image_to_jpeg_data_url(Image::make(0, 5000, 3, SampleType::U8), 1568), kPrefix);
}

TEST(JpegDataUrl, BaselineQuality85NoSubsamplingNoMetadata) {
  std::string j = jpeg_of(sx::image_to_jpeg_data_url(gradient(64, 48), 1568));
  ASSERT_GE(j.size(), 4u);
  EXPECT_EQ(j.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(j.substr(j.size() - 2), "\xFF\xD9");
  JpegInfo info = parse_jpeg(j);
  EXPECT_EQ(info.sof, 0xC0u);  // baseline
  EXPECT_EQ(info.sampling, (std::vector<unsigned>{0x11, 0x11, 0x11}));
  EXPECT_EQ(info.app, (std::vector<unsigned>{0xE0}));  // JFIF only: no EXIF (E1), no ICC (E2)
  // 14 is the APP0 length of 16 less its own two bytes, which leaves no room for a thumbnail.
  // Bytes 5 and 6, the version, are not checked.
  ASSERT_EQ(info.jfif.size(), 14u);
  EXPECT_EQ(info.jfif.substr(0, 5), std::string("JFIF\0", 5));
  EXPECT_EQ(info.jfif[7], 0);                            // no unit
  EXPECT_EQ(info.jfif.substr(8, 4), std::string("\0\1\0\1", 4));  // 1:1

  static const unsigned lum[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                   14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                   18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                   49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  // zz[k] is the row-order index of the value stored at position k. zz[2] is 8, so the third
  // stored value comes from lum[8] = 12.
  static const unsigned zz[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  auto chroma = [](unsigned n) {
    unsigned r = n / 8, c = n % 8;
    static const unsigned top[4][4] = {{17, 18, 24, 47}, {18, 21, 26, 66}, {24, 26, 56, 99}, {47, 66, 99, 99}};
    return r < 4 && c < 4 ? top[r][c] : 99u;
  };
  // Quality 85 scales the base tables by 200 − 2·85 = 30 percent, rounded: 16 becomes (480 + 50) /
  // 100 = 5 and 99 becomes 30.
  auto scaled = [](unsigned v) { return std::clamp((v * 30 + 50) / 100, 1u, 255u); };
  // One table for luminance and one shared by both colour components, expected in that order.
  ASSERT_EQ(info.dqt.size(), 2u);
  for (unsigned k = 0; k < 64; ++k) {
    EXPECT_EQ(info.dqt[0][k], scaled(lum[zz[k]])) << k;
    EXPECT_EQ(info.dqt[1][k], scaled(chroma(zz[k]))) << k;
  }
}

// Decodes a JPEG to 8-bit RGB with libjpeg.
std::vector<std::uint8_t> decode_rgb(const std::string& j, unsigned* w, unsigned* h) {
  jpeg_decompress_struct c;
  jpeg_error_mgr e;
  // The error manager must be set before the decompressor is created, which already reports
  // through it. Its standard handler ends the process on a fatal error, so a JPEG that cannot be
  // decoded stops the whole test program instead of failing one test.
  c.err = jpeg_std_error(&e);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(j.data()), j.size());
  jpeg_read_header(&c, TRUE);
  // Has to come after jpeg_read_header, which picks a default, and before jpeg_start_decompress.
  // It fixes three samples per pixel, which the buffer size and the row offsets count on.
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  *w = c.output_width;
  *h = c.output_height;
  std::vector<std::uint8_t> px(size_t(*w) * *h * 3);
  // jpeg_read_scanlines advances output_scanline, so it serves both as loop counter and as row
  // index.
  while (c.output_scanline < c.output_height) {
    JSAMPROW r = px.data() + size_t(c.output_scanline) * *w * 3;
    jpeg_read_scanlines(&c, &r, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return px;
}

TEST(JpegDataUrl, AlphaDroppedDeepAndFloatSamplesScaled) {
  // Fully transparent red: the stored colour comes through, not a background.
  Image rgba = Image::make(16, 16, 4, SampleType::U8);
  // Only red is written; the transparency and the check for green near 0 rest on the other samples
  // being zero after make.
  for (size_t i = 0; i < rgba.u8.size(); i += 4) rgba.u8[i] = 200;
  unsigned w, h;
  auto px = decode_rgb(jpeg_of(sx::image_to_jpeg_data_url(std::move(rgba), 1568)), &w, &h);
  EXPECT_NEAR(px[0], 200, 4);
  EXPECT_NEAR(px[1], 0, 4);

  Image g16 = Image::make(2000, 10, 1, SampleType::U16);
  // 32767 of 65535 is half scale, about 128 of 255. The width is past 1568, so these samples are
  // resampled too, and the height becomes 10 · 1568 / 2000 = 7.84, so 8.
  for (auto& v : g16.u16) v = 65535 / 2;
  px = decode_rgb(jpeg_of(sx::image_to_jpeg_data_url(std::move(g16), 1568)), &w, &h);
  EXPECT_EQ(w, 1568u);
  EXPECT_EQ(h, 8u);
  EXPECT_NEAR(px[0], 128, 3);
  EXPECT_NEAR(px[2], 128, 3);

  Image f = Image::make(20, 10, 4, SampleType::F32);
  for (size_t i = 0; i < f.f32.size(); i += 4) {
    f.f32[i] = 0.0f;
    f.f32[i + 1] = 1.0f;
    f.f32[i + 2] = 2.0f;  // out of range: clamped
    f.f32[i + 3] = 0.0f;
  }
  px = decode_rgb(jpeg_of(sx::image_to_jpeg_data_url(std::move(f), 1568)), &w, &h);
  EXPECT_EQ(w, 20u);
  EXPECT_NEAR(px[0], 0, 4);
  EXPECT_NEAR(px[1], 255, 4);
  EXPECT_NEAR(px[2], 255, 4);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Pictures written by ImageMagick in each format the decoder knows.
TEST(DecodeImage, EveryFormatByContent) {
  sx::test::TempDir dir;
  struct Case {
    const char* file;
    std::vector<std::string> args;
    unsigned channels;
  } cases[] = {
      {"a.png", {"-size", "30x20", "xc:#FF8000"}, 3},
      {"a.jpg", {"-size", "30x20", "xc:#FF8000", "-quality", "95"}, 3},
      {"a.webp", {"-size", "30x20", "xc:#FF8000", "-define", "webp:lossless=true"}, 3},
      {"a.gif", {"-size", "30x20", "xc:#FF8000"}, 4},
      {"a.bmp", {"-size", "30x20", "xc:#FF8000"}, 3},
      {"bmp3.bmp", {"-size", "30x20", "xc:#FF8000", "-type", "palette", "BMP3:"}, 3},
      {"g16.png", {"-size", "30x20", "xc:gray50", "-define", "png:bit-depth=16", "-define", "png:color-type=0"}, 1},
      {"pal.png", {"-size", "30x20", "xc:#FF8000", "PNG8:"}, 3},
  };
  // An ASSERT returns from the function it stands in. Inside a lambda it ends only the current
  // case, and the loop goes on to the next format.
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.file);
    auto out = dir / c.file;
    sx::ProcessSpec how;
    how.program = "convert";
    how.args = c.args;
    std::string target = out.string();
    // A last argument ending in a colon is a format prefix. "BMP3:" is joined to the path as
    // BMP3:<path>, which makes convert write that format whatever the extension says.
    if (how.args.back().ends_with(":")) {
      target = how.args.back() + target;
      how.args.pop_back();
    }
    how.args.push_back(target);
    auto r = sx::run_process(how);
    ASSERT_TRUE(r.ok()) << c.file << r.err;
    const std::string bytes = read_file(out);
    auto stated = sx::stated_size(bytes);
    ASSERT_TRUE(stated.has_value()) << c.file;
    EXPECT_EQ(std::pair(stated->w, stated->h), std::pair(30u, 20u)) << c.file;
    auto img = sx::decode_image(bytes);
    ASSERT_TRUE(img.has_value()) << c.file << ": " << img.error();
    EXPECT_EQ(img->width, 30u) << c.file;
    EXPECT_EQ(img->height, 20u) << c.file;
    EXPECT_EQ(img->channels, c.channels) << c.file;
    EXPECT_EQ(img->type, std::string(c.file) == "g16.png" ? SampleType::U16 : SampleType::U8) << c.file;
    unsigned w, h;
    auto px = decode_rgb(jpeg_of(sx::image_to_jpeg_data_url(std::move(*img), 1568)), &w, &h);
    // The grey picture is checked on one sample only; the others are FF8000, that is 255, 128, 0,
    // with room for JPEG loss.
    if (std::string(c.file) == "g16.png") {
      EXPECT_NEAR(px[0], 127, 4) << c.file;
    } else {
      EXPECT_NEAR(px[0], 255, 6) << c.file;
      EXPECT_NEAR(px[1], 128, 6) << c.file;
      EXPECT_NEAR(px[2], 0, 6) << c.file;
    }
  }();
}

TEST(DecodeImage, LargePicturesAreReducedWhileTheyAreRead) {
  sx::test::TempDir dir;
  // Left part red, right part blue, 16 bits per sample.
  auto make = [&](const char* name, bool interlaced) {
    sx::ProcessSpec how;
    how.program = "convert";
    // The rectangle includes both corners, so column 499 is the last red one and 500 the first
    // blue one.
    how.args = {"-size", "1000x600", "xc:red", "-fill", "blue", "-draw", "rectangle 500,0 999,599",
                "-define", "png:bit-depth=16"};
    if (interlaced) how.args.insert(how.args.end(), {"-interlace", "PNG"});
    how.args.push_back("PNG48:" + (dir / name).string());
    auto r = sx::run_process(how);
    EXPECT_TRUE(r.ok()) << r.err;
    return read_file(dir / name);
  };
  const std::string plain = make("p.png", false), inter = make("i.png", true);

  auto full = sx::decode_image(plain);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->type, SampleType::U16);
  EXPECT_EQ(full->width, 1000u);

  // Three times the target fits: blocks of 3 × 3, never below the target.
  auto small = sx::decode_image(plain, 300);
  ASSERT_TRUE(small.has_value()) << small.error();
  EXPECT_EQ(small->type, SampleType::U8);
  // 1000 / 3 is rounded up to 334, so the last block is one column wide (column 999). It still has
  // to come out as full blue below, which means averaging over the pixels a block really has.
  EXPECT_EQ(small->width, 334u);
  EXPECT_EQ(small->height, 200u);
  ASSERT_EQ(small->channels, 3u);
  auto at = [&](unsigned x, unsigned y, unsigned c) { return small->u8[(size_t(y) * small->width + x) * 3 + c]; };
  EXPECT_EQ(at(0, 0, 0), 255);
  EXPECT_EQ(at(0, 199, 2), 0);
  EXPECT_EQ(at(333, 199, 2), 255);
  EXPECT_EQ(at(333, 199, 0), 0);
  // The block across the edge (columns 498..500) is two parts red, one blue.
  EXPECT_NEAR(at(166, 100, 0), 170, 1);
  EXPECT_NEAR(at(166, 100, 2), 85, 1);
  unsigned w, h;
  // The reduced picture still goes through the exact fit: 200 · 300 / 334 = 179.6, so 180, the
  // height the full picture would give.
  decode_rgb(jpeg_of(sx::image_to_jpeg_data_url(std::move(*small), 300)), &w, &h);
  EXPECT_EQ(w, 300u);
  EXPECT_EQ(h, 180u);

  // Interlaced rows come in passes: the whole raster is read, at 8 bits.
  auto i8 = sx::decode_image(inter, 300);
  ASSERT_TRUE(i8.has_value()) << i8.error();
  EXPECT_EQ(i8->type, SampleType::U8);
  EXPECT_EQ(i8->width, 1000u);
  // Nothing to gain below twice the target: read as it is.
  EXPECT_EQ(sx::decode_image(plain, 501)->type, SampleType::U16);

  // A JPEG is scaled by its decoder, by a power of two that keeps the target.
  sx::ProcessSpec jpg;
  jpg.program = "convert";
  jpg.args = {"-size", "1000x600", "xc:red", (dir / "j.jpg").string()};
  ASSERT_TRUE(sx::run_process(jpg).ok());
  const std::string jbytes = read_file(dir / "j.jpg");
  // Halving goes on while the width stays at or above fit: 300 stops at 500, as 250 would be too
  // small. For 20 the result is still 125, since an eighth is the strongest reduction expected.
  // 600 allows no halving, and 0 means no target at all.
  for (auto [fit, w] : {std::pair{300u, 500u}, {200u, 250u}, {120u, 125u}, {20u, 125u}, {600u, 1000u}, {0u, 1000u}}) [&] {
    SCOPED_TRACE("fit = " + ::testing::PrintToString(fit));
    auto j = sx::decode_image(jbytes, fit);
    ASSERT_TRUE(j.has_value()) << j.error();
    EXPECT_EQ(j->width, w) << fit;
    EXPECT_NEAR(j->u8[0], 254, 3);
  }();
}

// A PNG that only declares its size: IHDR and an empty IDAT.
std::string png_header(std::uint32_t w, std::uint32_t h) { return sx::test::make_png(w, h); }

TEST(DecodeImage, RefusesHugeDeclaredSizesAndUnknownBytes) {
  // The IDAT is empty, so an error that names the size shows that the check comes before any pixel
  // is read.
  auto r = sx::decode_image(png_header(100000, 100000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "图片尺寸过大（100000×100000）");

  // The same refusal for a BMP header that promises too much.
  std::string bmp(54, '\0');
  // 54 bytes are the 14-byte file header and a 40-byte info header: its length at 14, width at 18,
  // height at 22 and bits per pixel at 28, all little-endian.
  bmp[0] = 'B';
  bmp[1] = 'M';
  bmp[14] = 40;
  auto put32 = [&](size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bmp[at + k] = char(v >> (8 * k));
  };
  put32(18, 50000);
  put32(22, 50000);
  bmp[28] = 24;
  EXPECT_EQ(sx::decode_image(bmp).error(), "图片尺寸过大（50000×50000）");

  EXPECT_EQ(sx::decode_image("just some text").error(), "无法识别的图片格式");
  auto cut = sx::decode_image(std::string("\xFF\xD8\xFF\xE0", 4));
  EXPECT_FALSE(cut.has_value());
  EXPECT_FALSE(cut.error().empty());
}

// Headers alone, as a picture's first bytes state its size.
std::string le(std::uint32_t v, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += char(v >> (8 * k));
  return out;
}
std::string gif_header(std::uint16_t w, std::uint16_t h) { return "GIF89a" + le(w, 2) + le(h, 2) + std::string(3, '\0'); }
// A 12-byte header stores its sides in 16 bits, the others in 32. A negative height marks rows
// stored top-down; the cast keeps its two's complement bits, so −6000 is written as FFFFE890.
std::string bmp_header(std::uint32_t dib, std::int32_t w, std::int32_t h) {
  std::string b = "BM" + le(0, 12) + le(dib, 4);
  b += dib == 12 ? le(std::uint32_t(w), 2) + le(std::uint32_t(h), 2) : le(std::uint32_t(w), 4) + le(std::uint32_t(h), 4);
  return b + std::string(40, '\0');
}
// A JFIF segment and a table before the frame header, as encoders write them.
std::string jpeg_header(std::uint16_t w, std::uint16_t h) {
  auto be = [](std::uint16_t v) { return std::string{char(v >> 8), char(v)}; };
  // Each length counts its own two bytes: 16 for the 14-byte JFIF body, 5 for the three zeros, 17
  // for the frame. The frame states height before width.
  return std::string("\xFF\xD8\xFF\xE0", 4) + be(16) + std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14) +
         std::string("\xFF\xC4", 2) + be(5) + std::string(3, '\0') + std::string("\xFF\xC2", 2) + be(17) + "\x08" + be(h) +
         be(w) + std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
}

TEST(StatedSize, ReadFromTheHeaderAlone) {
  // The cuts fall inside the size fields' segments: 20 bytes of PNG end after the width, 30 bytes
  // of JPEG inside the frame's length. In the out-of-step case a plausible frame header follows
  // two stray bytes; it must not be found by searching ahead.
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  } cases[] = {
      {"png", png_header(20000, 20000), std::pair(20000u, 20000u)},
      {"gif", gif_header(640, 480), std::pair(640u, 480u)},
      {"bmp bottom-up", bmp_header(40, 8000, 6000), std::pair(8000u, 6000u)},
      {"bmp top-down", bmp_header(40, 8000, -6000), std::pair(8000u, 6000u)},
      {"bmp core header", bmp_header(12, 300, 200), std::pair(300u, 200u)},
      {"progressive jpeg", jpeg_header(12000, 9000), std::pair(12000u, 9000u)},
      {"png cut short", png_header(100, 100).substr(0, 20), std::nullopt},
      {"jpeg cut before its frame", jpeg_header(10, 10).substr(0, 30), std::nullopt},
      {"jpeg with bytes out of step", std::string("\xFF\xD8\x00\x00\xFF\xC0\x00\x11\x08\x00\x10\x00\x10", 13), std::nullopt},
      {"text", "just some text", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = sx::stated_size(c.bytes);
    EXPECT_EQ(got.has_value(), c.size.has_value()) << c.what;
    if (got && c.size) {
      EXPECT_EQ(std::pair(got->w, got->h), *c.size) << c.what;
    }
  }
}

// A picture past the bound is refused from what its header states: these
// carry no pixels at all, so a decoder would fail on them otherwise.
TEST(PastedPicture, RefusedFromTheStatedSizeShrunkOtherwise) {
  const std::string too_large = "粘贴的图片太大了（超过 4000 万像素），请缩小后再粘贴";
  // The bound is 40,000,000 pixels and is itself allowed: 8000×5000 passes the size check and
  // fails only for its missing pixels, with the other text, while 8000×5001 is refused for its
  // size.
  struct Case {
    const char* what;
    std::string bytes;
    bool refused_for_size;
  } cases[] = {
      {"png 20000×20000", png_header(20000, 20000), true},
      {"png one row past the bound", png_header(8000, 5001), true},
      {"png at the bound", png_header(8000, 5000), false},
      {"jpeg", jpeg_header(10000, 4001), true},
      {"gif", gif_header(65535, 1000), true},
      {"bmp", bmp_header(40, 8000, -5001), true},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    auto r = sx::pasted_picture(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    if (c.refused_for_size) EXPECT_EQ(r.error(), too_large) << c.what;
    else EXPECT_EQ(r.error(), "图片已损坏或不完整，打不开；请用看图软件重新保存一份后再试") << c.what;
  }();
  EXPECT_EQ(sx::pasted_picture("just some text").error(), "这不是能打开的图片，只支持 PNG、JPEG、WebP、GIF 和 BMP；请另存为其中一种后再试");

  // A photo-sized picture comes back as a JPEG of the attachments' size.
  sx::test::TempDir dir;
  sx::ProcessSpec how;
  how.program = "convert";
  how.args = {"-size", "3000x1000", "xc:#FF8000", (dir / "p.png").string()};
  ASSERT_TRUE(sx::run_process(how).ok());
  auto url = sx::pasted_picture(read_file(dir / "p.png"));
  ASSERT_TRUE(url.has_value()) << url.error();
  unsigned w, h;
  auto px = decode_rgb(jpeg_of(*url), &w, &h);
  // 1000 · 1568 / 3000 = 522.7, so 523.
  EXPECT_EQ(std::pair(w, h), std::pair(1568u, 523u));
  EXPECT_NEAR(px[0], 255, 6);
  EXPECT_NEAR(px[1], 128, 6);
}

// Damaged pictures of every format: cut short or with bytes changed, each
// gives a picture or an error text, never a crash.
TEST(DecodeImage, DamagedFilesAreRefusedCleanly) {
  sx::test::TempDir dir;
  std::vector<std::string> files;
  const std::vector<std::vector<std::string>> makes = {
      {"-size", "17x9", "gradient:red-blue", "PNG:"},         {"-size", "17x9", "gradient:red-blue", "JPG:"},
      {"-size", "17x9", "gradient:red-blue", "WEBP:"},        {"-size", "17x9", "gradient:red-blue", "GIF:"},
      {"-size", "17x9", "gradient:red-blue", "BMP:"},         {"-size", "17x9", "gradient:red-blue", "BMP2:"},
      {"-size", "17x9", "gradient:red-blue", "-interlace", "line", "GIF:"},
      {"-size", "17x9", "gradient:red-blue", "-type", "palette", "BMP3:"},
  };
  for (size_t i = 0; i < makes.size(); ++i) {
    sx::ProcessSpec how;
    how.program = "convert";
    how.args = makes[i];
    std::string fmt = how.args.back();
    how.args.pop_back();
    // The name has no extension, and decode_image gets only the bytes. Each file must decode
    // undamaged first, so that later errors come from the damage.
    auto out = dir / ("f" + std::to_string(i));
    how.args.push_back(fmt + out.string());
    ASSERT_TRUE(sx::run_process(how).ok()) << fmt;
    files.push_back(read_file(out));
    ASSERT_TRUE(sx::decode_image(files.back()).has_value()) << fmt;
  }
  std::mt19937 rng(11);
  for (const auto& f : files) {
    // The step keeps it to at most 40 cuts per file, beginning with the empty input. A cut that
    // still decodes is accepted.
    for (size_t cut = 0; cut < f.size(); cut += 1 + f.size() / 40) {
      auto r = sx::decode_image(f.substr(0, cut));
      if (!r) {
        EXPECT_FALSE(r.error().empty());
      }
    }
    for (int round = 0; round < 200; ++round) {
      std::string g = f;
      // Changes up to three bytes but leaves the first two, so that part of the signature survives
      // and more rounds get past format detection.
      for (int k = 0; k < 3; ++k) g[2 + rng() % (g.size() - 2)] = static_cast<char>(rng());
      auto r = sx::decode_image(g);
      if (r) {
        // The result is dropped; the call makes sure that whatever a damaged file decoded to can
        // also be reduced and encoded.
        sx::image_to_jpeg_data_url(std::move(*r), 8);
      } else {
        EXPECT_FALSE(r.error().empty());
      }
    }
  }
}

}  // namespace
