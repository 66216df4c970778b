// Text helpers: lossy UTF-8 decoding and white-space trimming.
#include <gtest/gtest.h>

#include "util/text.hpp"

namespace sx {
namespace {

TEST(Text, LossyDecodingMarksEachBrokenSequenceOnce) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ok 你好", "ok 你好"},
      {"\xE4\xBD", R},                       // a three-byte character cut short
      {"a\xE4\xBDz", "a" + R + "z"},
      {"\xF0\x9F\x98", R},                   // four bytes cut short
      {"\xFF\xFE", R + R},                   // bytes that never start a character
      {"\xC0\xAF", R + R},                   // an overlong form
      {"\xED\xA0\x80", R + R + R},           // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},   // beyond U+10FFFF
      {"\xE0\x80\x80", R + R + R},
      {"\x80z", R + "z"},
  };
  for (auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Text, SizeTextGoesToMegabytesBelowOneGigabyte) {
  constexpr double MiB = 1048576.0, GiB = 1073741824.0;
  struct {
    double bytes;
    const char* want;
  } cases[] = {
      {0, "0 MB"},           {1, "1 MB"},          {0.4 * MiB, "1 MB"},
      {350 * MiB, "350 MB"}, {1023 * MiB, "1023 MB"}, {GiB, "1.0 GB"},
      {4.5 * GiB, "4.5 GB"}, {-5, "0 MB"},
  };
  for (auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.want) << c.bytes;
}

TEST(Text, TrimEndKeepsLeadingSpace) {
  EXPECT_EQ(trim_end_unicode("  a b \t\r\u3000"), "  a b");
  EXPECT_EQ(trim_end_unicode(" \t\r"), "");
  EXPECT_EQ(trim_unicode("\u00A0 a \u2028"), "a");
}

}  // namespace
}  // namespace sx
