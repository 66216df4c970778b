#include "attach/text_decode.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace {

using sx::decode_text_bytes;
using namespace std::string_literals;

TEST(DecodeTextBytes, TableOfEncodings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\xEF\xBB\xBF" "a", "a"},
      {"\xEF\xBB\xBF\xFF", "\xEF\xBF\xBD"},  // a UTF-8 mark is never tried as GBK
      {"\xFF\xFE" "A\0B\0"s, "AB"},
      {"\xFF\xFE", ""},
      {"\xFE\xFF\0A"s, "A"},
      {"\xFF\xFE" "A\0B"s, "A\xEF\xBF\xBD"},                 // odd trailing byte
      {"\xFF\xFE\x00\xD8" "A\0"s, "\xEF\xBF\xBD" "A"},       // unpaired high surrogate
      {"\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},    // a surrogate pair
      {std::string("A\0B\0", 4), std::string("A\0B\0", 4)},  // UTF-16 without a mark
      {"\xC4\xE3\xBA\xC3", "你好"},
      {"\xFF" "A", "\xEF\xBF\xBD" "A"},
      {"\x80" "A", "€A"},
      {"\x81\x30\x81\x30", "\xC2\x80"},  // four-byte GB18030: U+0080
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"中文 UTF-8", "中文 UTF-8"},
      // GBK cut short: lossy UTF-8, one mark per maximal invalid sequence (C4, then E3 BA).
      {"\xC4\xE3\xBA", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text_bytes(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(DecodeGbk, ReportsMalformedInputAndRereadsAsciiAfterABadLead) {
  bool bad = false;
  EXPECT_EQ(sx::decode_gbk("\x81 A", &bad), "\xEF\xBF\xBD A");
  EXPECT_TRUE(bad);
  EXPECT_EQ(sx::decode_gbk("\xB0\xA1\xB0\xA2", &bad), "啊阿");
  EXPECT_FALSE(bad);
  // Codes whose mapping the web's index fixes in the private use area.
  EXPECT_EQ(sx::decode_gbk("\xFE\x51\xFE\x91", &bad), "\xEE\xA0\x96\xEE\xA1\x95");
  EXPECT_FALSE(bad);
  EXPECT_EQ(sx::decode_gbk("\xA6\xD9", &bad), "\xEF\xB8\x90");  // U+FE10
  EXPECT_EQ(sx::decode_gbk("\x84\x31\xA4\x39", &bad), "\xEF\xBF\xBF");  // last BMP four-byte code, U+FFFF
  EXPECT_FALSE(bad);
  EXPECT_EQ(sx::decode_gbk("\x90\x30\x81\x30", &bad), "\xF0\x90\x80\x80");  // U+10000
  EXPECT_EQ(sx::decode_gbk("\x84\x31\xA5\x30", &bad), "\xEF\xBF\xBD");  // between the ranges
  EXPECT_TRUE(bad);
}

TEST(StripTags, OnePassWithOneFlag) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"a<b>c</b>d", "acd"}, {"x > y", "x > y"}, {"a<b", "a"}, {"<<a>b>c", "b>c"},
      {"one<br/>two", "onetwo"}, {"  keep \n spaces &amp; ", "  keep \n spaces &amp; "},
  };
  for (const auto& c : cases) EXPECT_EQ(sx::strip_tags(c.in), c.want) << c.in;
}

TEST(DecodeXmlEntities, SevenPassesAmpLast) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"&amp;lt;", "&lt;"}, {"&amp;amp;", "&amp;"}, {"&#x27; &#34;", "&#x27; &#34;"},
      {"&lt;a&gt; &quot;q&quot; &apos;s&#39; a&nbsp;b", "<a> \"q\" 's' a b"}, {"&copy;", "&copy;"},
  };
  for (const auto& c : cases) EXPECT_EQ(sx::decode_xml_entities(c.in), c.want) << c.in;
}

TEST(Utf8Helpers, CountCutAndTrim) {
  EXPECT_EQ(sx::utf8_chars("a你b"), 3u);
  EXPECT_EQ(sx::utf8_prefix("a你b", 2), "a你");
  EXPECT_EQ(sx::utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(sx::trim_end_unicode("  x \t\xE3\x80\x80"), "  x");  // ideographic space
  EXPECT_EQ(sx::trim_end_unicode(" \n"), "");
}

}  // namespace
