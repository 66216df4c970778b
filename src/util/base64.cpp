/*
 * Converts between bytes and padded Base64 text. Decoding takes four characters at a time, checks
 * each through a reverse table and stops at the first bad one; encoding grows the caller's string
 * once and writes in place, three bytes at a time. Each lookup table is built on first use and
 * then only read.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

namespace sx {

std::expected<std::string, std::string> base64_decode(std::string_view in) {
  static const std::array<signed char, 256> table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(abc[i])] = static_cast<signed char>(i);
    return t;
  }();
  // Empty input passes and decodes to an empty string.
  if (in.size() % 4 != 0) return std::unexpected("Invalid input length");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      // Unsigned, as a byte above 127 could otherwise index below the table.
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      bool last = i + 4 == in.size();
      // Padding counts only at the end of the last group; any other '=' meets its -1 in the table
      // and is refused.
      if (c == '=' && last && k >= 2 && (k == 3 || in[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (table[c] < 0 || pad) return std::unexpected("Invalid byte " + std::to_string(c) + ", offset " + std::to_string(i + k) + ".");
      v[k] = table[c];
    }
    // "TWE=" gives 19, 22, 4, 0, so n is 0x4D6100; with one pad only "Ma" is written.
    unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

void base64_encode_append(std::string& out, std::string_view in) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Two output characters per 12 input bits: half the table look-ups.
  static const std::array<std::array<char, 2>, 4096> pairs = [] {
    std::array<std::array<char, 2>, 4096> t{};
    for (int v = 0; v < 4096; ++v) t[v] = {A[v >> 6], A[v & 63]};
    return t;
  }();
  // `in` must not view `out`: the resize may move that storage.
  std::size_t o = out.size();
  out.resize(o + (in.size() + 2) / 3 * 4);
  char* dst = out.data() + o;
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(src[i]) << 16) | (std::uint32_t(src[i + 1]) << 8) | src[i + 2];
    const auto& hi = pairs[v >> 12];
    const auto& lo = pairs[v & 4095];
    dst[0] = hi[0];
    dst[1] = hi[1];
    dst[2] = lo[0];
    dst[3] = lo[1];
    dst += 4;
  }
  // One or two bytes are left: "M" alone becomes "TQ==".
  if (i < in.size()) {
    std::uint32_t v = std::uint32_t(src[i]) << 16;
    if (i + 1 < in.size()) v |= std::uint32_t(src[i + 1]) << 8;
    dst[0] = A[v >> 18];
    dst[1] = A[(v >> 12) & 63];
    dst[2] = i + 1 < in.size() ? A[(v >> 6) & 63] : '=';
    dst[3] = '=';
  }
}

}  // namespace sx
