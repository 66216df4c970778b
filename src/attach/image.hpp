#pragma once
// Decoded pictures, and pictures as JPEG data URLs for the models.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sx {

enum class SampleType { U8, U16, F32 };

// A decoded raster, rows top to bottom, channels interleaved: 1 gray,
// 2 gray + alpha, 3 RGB, 4 RGBA. Only the vector of `type` holds samples.
struct Image {
  std::uint32_t width = 0, height = 0;
  unsigned channels = 3;
  SampleType type = SampleType::U8;
  std::vector<std::uint8_t> u8;
  std::vector<std::uint16_t> u16;
  std::vector<float> f32;

  static Image make(std::uint32_t w, std::uint32_t h, unsigned channels, SampleType t);
  std::size_t samples() const { return std::size_t(width) * height * channels; }
};

// Decoders refuse pictures larger than this before allocating their pixels.
constexpr std::uint64_t kMaxDecodedPixels = 100'000'000;

enum class PictureFormat { Unknown, Png, Jpeg, Gif, WebP, Bmp };

// The format a picture's first bytes name; Unknown for anything else.
PictureFormat picture_format(std::string_view bytes);

// Decodes PNG, JPEG, WebP, GIF (first frame) or BMP, told apart by content.
// The error is the decoder's display text. With `fit` non-zero the picture
// is about to be shrunk to that long side: a large PNG or JPEG may then
// come back already reduced by a whole factor (PNG: block average at 8 bits
// per sample; JPEG: the decoder's own 1/2, 1/4, 1/8), never below `fit`, so
// memory stays near the size of the result.
std::expected<Image, std::string> decode_image(std::string_view bytes, std::uint32_t fit = 0);

// The size a picture gets when its long side is brought down to `limit`;
// unchanged when it already fits.
struct Size {
  std::uint32_t w, h;
};
Size fit_long_side(std::uint32_t w, std::uint32_t h, std::uint32_t limit);

// The width and height a PNG, JPEG, WebP, GIF or BMP states in its header,
// read without decoding anything; nothing when the header is not one of
// these or is cut short.
std::optional<Size> stated_size(std::string_view bytes);

// Triangle-filter resampling to w × h; the layout stays.
Image resample_triangle(const Image& img, std::uint32_t w, std::uint32_t h);

// Baseline JPEG, quality 85, no chroma subsampling, JFIF 1:1, no metadata.
// Nothing for an image the encoder refuses (a side of 0 or above 65535).
std::expected<std::string, std::string> encode_jpeg_q85(const Image& img);

std::string base64_encode(std::string_view bytes);

// The picture shrunk to the long-side limit, as JPEG bytes.
std::expected<std::string, std::string> image_to_jpeg(Image img, std::uint32_t limit);
// The same encoded as "data:image/jpeg;base64,…"; only the prefix when it
// cannot be encoded.
std::string image_to_jpeg_data_url(Image img, std::uint32_t limit);

}  // namespace sx
