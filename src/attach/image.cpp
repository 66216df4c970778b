/*
 * Shrinks decoded rasters and encodes them as JPEG, as plain bytes or as a base64 data URL. The
 * target size is worked out first, the raster is resampled only when that size differs, and its
 * rows then go to libjpeg as 8-bit RGB. Resampling works on the two axes separately, with weights
 * computed once per axis, and keeps the sample type, so the reduction to 8 bits comes last.
 * libjpeg errors return by longjmp, which is why the encoder's state sits in a heap object that
 * outlasts the jump.
 */
#include "attach/image.hpp"
#include "util/base64.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "attach/jpeg_err.hpp"

namespace sx {

Image Image::make(std::uint32_t w, std::uint32_t h, unsigned channels, SampleType t) {
  Image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.type = t;
  // The count reads the fields set above, so they come first. resize fills with zeros, so a new
  // image is black, and fully transparent if it has alpha.
  size_t n = img.samples();
  switch (t) {
    case SampleType::U8: img.u8.resize(n); break;
    case SampleType::U16: img.u16.resize(n); break;
    case SampleType::F32: img.f32.resize(n); break;
  }
  return img;
}

Size fit_long_side(std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
  if (std::max(w, h) <= limit) return {w, h};
  // 4000 × 3000 with a limit of 1568 gives a ratio of 0.392 and a result of 1568 × 1176.
  double ratio = std::min(double(limit) / w, double(limit) / h);
  // A very thin picture would round to a side of 0: 10000 × 1 at 1568 gives 0.157, which is raised
  // to 1.
  double nw = std::max(1.0, std::round(w * ratio));
  double nh = std::max(1.0, std::round(h * ratio));
  constexpr double kMax = 4294967295.0;
  if (nw > kMax) {
    nh = std::max(1.0, std::round(nh * kMax / nw));
    nw = kMax;
  } else if (nh > kMax) {
    nw = std::max(1.0, std::round(nw * kMax / nh));
    nh = kMax;
  }
  return {static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh)};
}

namespace {

// The filter taps of one axis: for each output position the first source
// index and its normalised weights.
struct Taps {
  // Output position i uses count[i] weights starting at w[offset[i]], the first of them for source
  // index first[i].
  std::vector<std::uint32_t> first, count;
  std::vector<size_t> offset;  // into w
  std::vector<float> w;
};

// Computes the triangle weights for one axis. For src 4 and dst 2, position 0 has its centre at 1
// and a reach of 2, so sources 0, 1 and 2 weigh 0.75, 0.75 and 0.25, which become 0.43, 0.43 and
// 0.14 once divided by their sum.
Taps make_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  t.first.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  double r = double(src) / dst;
  // Shrinking widens the filter with the ratio so that no source sample is skipped; enlarging
  // keeps a reach of 1, which blends neighbours.
  double s = std::max(1.0, r);
  std::vector<double> tmp;
  for (std::uint32_t i = 0; i < dst; ++i) {
    double c = (i + 0.5) * r;
    double lo_d = std::floor(c - s), hi_d = std::ceil(c + s);
    auto lo = static_cast<std::int64_t>(std::max(0.0, lo_d));
    auto hi = static_cast<std::int64_t>(std::min<double>(src, hi_d));
    // Keeps at least one source index in range for every output position.
    lo = std::min<std::int64_t>(lo, std::int64_t(src) - 1);
    hi = std::max(hi, lo + 1);
    tmp.clear();
    double sum = 0;
    for (std::int64_t j = lo; j < hi; ++j) {
      double wt = std::max(0.0, 1.0 - std::abs(double(j) - (c - 0.5)) / s);
      tmp.push_back(wt);
      sum += wt;
    }
    t.first[i] = static_cast<std::uint32_t>(lo);
    t.count[i] = static_cast<std::uint32_t>(hi - lo);
    t.offset[i] = t.w.size();
    // Dividing by the sum keeps the brightness level, also at the borders where part of the
    // triangle is cut off. A sum of 0 falls back to equal weights.
    for (double wt : tmp) t.w.push_back(static_cast<float>(sum > 0 ? wt / sum : 1.0 / tmp.size()));
  }
  return t;
}

template <class T>
struct Range;
template <>
struct Range<std::uint8_t> {
  // The clamp comes before the rounding, so the largest value is 255.5, which truncates to 255 and
  // cannot wrap.
  static std::uint8_t store(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }
};
template <>
struct Range<std::uint16_t> {
  static std::uint16_t store(float v) {
    return static_cast<std::uint16_t>(std::clamp(v, 0.0f, 65535.0f) + 0.5f);
  }
};
template <>
struct Range<float> {
  static float store(float v) { return std::clamp(v, 0.0f, 1.0f); }
};

template <class T>
void resample(const T* src, std::uint32_t sw, std::uint32_t sh, unsigned ch, T* dst,
              std::uint32_t dw, std::uint32_t dh) {
  const Taps ty = make_taps(sh, dh), tx = make_taps(sw, dw);
  const size_t src_row = size_t(sw) * ch;
  // Each output row: its vertical pass into one row of floats, then the
  // horizontal pass out of it while that row is still in cache.
  std::vector<float> acc_row(src_row);
  for (std::uint32_t y = 0; y < dh; ++y) {
    float* acc = acc_row.data();
    // The row is reused and added into, so the previous output row must be cleared out first.
    std::fill(acc_row.begin(), acc_row.end(), 0.0f);
    const float* wy = ty.w.data() + ty.offset[y];
    for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
      const T* row = src + size_t(ty.first[y] + k) * src_row;
      const float wk = wy[k];
      for (size_t x = 0; x < src_row; ++x) acc[x] += wk * static_cast<float>(row[x]);
    }
    T* out = dst + size_t(y) * dw * ch;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const float* w = tx.w.data() + tx.offset[x];
      const float* p = acc + size_t(tx.first[x]) * ch;
      const std::uint32_t n = tx.count[x];
      // Room for four channels, the most an Image has.
      float a[4] = {0, 0, 0, 0};
      if (ch == 3) {
        for (std::uint32_t k = 0; k < n; ++k, p += 3) {
          a[0] += w[k] * p[0];
          a[1] += w[k] * p[1];
          a[2] += w[k] * p[2];
        }
      } else if (ch == 4) {
        for (std::uint32_t k = 0; k < n; ++k, p += 4) {
          a[0] += w[k] * p[0];
          a[1] += w[k] * p[1];
          a[2] += w[k] * p[2];
          a[3] += w[k] * p[3];
        }
      } else {
        for (std::uint32_t k = 0; k < n; ++k, p += ch)
          for (unsigned c = 0; c < ch; ++c) a[c] += w[k] * p[c];
      }
      for (unsigned c = 0; c < ch; ++c) out[size_t(x) * ch + c] = Range<T>::store(a[c]);
    }
  }
}

// One row of any layout as 8-bit RGB: gray fills all three channels, alpha
// is dropped without blending.
void row_to_rgb8(const Image& img, std::uint32_t y, std::uint8_t* out) {
  const unsigned ch = img.channels;
  const size_t base = size_t(y) * img.width * ch;
  const bool gray = ch < 3;
  auto emit = [&](auto conv, const auto* row) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const auto* p = row + size_t(x) * ch;
      if (gray) {
        std::uint8_t g = conv(p[0]);
        out[x * 3] = out[x * 3 + 1] = out[x * 3 + 2] = g;
      } else {
        out[x * 3] = conv(p[0]);
        out[x * 3 + 1] = conv(p[1]);
        out[x * 3 + 2] = conv(p[2]);
      }
    }
  };
  switch (img.type) {
    case SampleType::U8:
      emit([](std::uint8_t v) { return v; }, img.u8.data() + base);
      break;
    case SampleType::U16:
      // Scales with rounding: 65535 gives 255, 129 gives 1 and 128 gives 0. The largest
      // intermediate, 16744192, fits in 32 bits.
      emit([](std::uint16_t v) { return static_cast<std::uint8_t>((std::uint32_t(v) * 255 + 32767) / 65535); },
           img.u16.data() + base);
      break;
    case SampleType::F32:
      emit([](float v) {
        // Written as a negated comparison so that NaN also ends up as 0 and never reaches the
        // integer cast.
        if (!(v > 0.0f)) return std::uint8_t(0);
        return static_cast<std::uint8_t>(std::min(v, 1.0f) * 255.0f + 0.5f);
      }, img.f32.data() + base);
      break;
  }
}

}  // namespace

Image resample_triangle(const Image& img, std::uint32_t w, std::uint32_t h) {
  Image out = Image::make(w, h, img.channels, img.type);
  // make_taps divides by the target size and clamps to the last source index, so neither side may
  // be 0.
  if (img.width == 0 || img.height == 0 || w == 0 || h == 0) return out;
  switch (img.type) {
    case SampleType::U8:
      resample(img.u8.data(), img.width, img.height, img.channels, out.u8.data(), w, h);
      break;
    case SampleType::U16:
      resample(img.u16.data(), img.width, img.height, img.channels, out.u16.data(), w, h);
      break;
    case SampleType::F32:
      resample(img.f32.data(), img.width, img.height, img.channels, out.f32.data(), w, h);
      break;
  }
  return out;
}

std::string base64_encode(std::string_view in) {
  std::string out;
  base64_encode_append(out, in);
  return out;
}

std::expected<std::string, std::string> image_to_jpeg(Image img, std::uint32_t limit) {
  if (img.width == 0 || img.height == 0) return std::unexpected(std::string("empty picture"));
  Size s = fit_long_side(img.width, img.height, limit);
  // `img` is this function's own copy, so the full-size raster can be replaced by the small one
  // before encoding.
  if (s.w != img.width || s.h != img.height) img = resample_triangle(img, s.w, s.h);
  return encode_jpeg_q85(img);
}

std::string image_to_jpeg_data_url(Image img, std::uint32_t limit) {
  std::string url = "data:image/jpeg;base64,";
  auto jpeg = image_to_jpeg(std::move(img), limit);
  if (!jpeg) return url;
  url += base64_encode(*jpeg);
  return url;
}

namespace {

// State the encoder keeps in memory that a longjmp must not lose.
struct EncodeState {
  jpeg_compress_struct cinfo;
  jpeg::ErrorJump err;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> row;
  // The buffer made through jpeg_mem_dest belongs to the caller and comes from malloc, hence the
  // free. It is null if nothing was allocated.
  ~EncodeState() {
    jpeg_destroy_compress(&cinfo);
    std::free(buf);
  }
};

}  // namespace

std::expected<std::string, std::string> encode_jpeg_q85(const Image& img) {
  if (img.width == 0 || img.height == 0 || img.width > 65535 || img.height > 65535)
    return std::unexpected("image size out of range for JPEG");
  auto st = std::make_unique<EncodeState>();
  st->cinfo.err = jpeg::install(st->err);
  jpeg_create_compress(&st->cinfo);
  // A libjpeg error after this point jumps back here with its message; returning destroys `st`,
  // which releases the encoder and its buffer.
  if (setjmp(st->err.jump)) return std::unexpected(std::string(st->err.msg));
  jpeg_compress_struct& c = st->cinfo;
  jpeg_mem_dest(&c, &st->buf, &st->size);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Needs in_color_space to be set already and resets the other parameters, so quality, sampling
  // and header fields must come after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  for (int i = 0; i < c.num_components; ++i) {
    c.comp_info[i].h_samp_factor = 1;
    c.comp_info[i].v_samp_factor = 1;
  }
  c.write_JFIF_header = TRUE;
  c.density_unit = 0;
  c.X_density = 1;
  c.Y_density = 1;
  c.write_Adobe_marker = FALSE;
  c.optimize_coding = FALSE;
  jpeg_start_compress(&c, TRUE);
  // 8-bit RGB rows are passed straight from the image; any other layout is converted one row at a
  // time.
  const bool direct = img.type == SampleType::U8 && img.channels == 3;
  if (!direct) st->row.resize(size_t(img.width) * 3);
  while (c.next_scanline < c.image_height) {
    JSAMPROW rp;
    if (direct) {
      // libjpeg's type is not const, but the compressor only reads the row.
      rp = const_cast<JSAMPROW>(img.u8.data() + size_t(c.next_scanline) * img.width * 3);
    } else {
      row_to_rgb8(img, c.next_scanline, st->row.data());
      rp = st->row.data();
    }
    jpeg_write_scanlines(&c, &rp, 1);
  }
  // Flushes the last data and sets the final `buf` and `size`, so the copy below has to wait for
  // it.
  jpeg_finish_compress(&c);
  return std::string(reinterpret_cast<const char*>(st->buf), st->size);
}

}  // namespace sx
