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

// Output cut at a byte limit: the character the cut split is left out, and
// the encoding is decided on what came before it.
TEST(DecodeTextPrefix, ACutCharacterDecidesNothing) {
  const std::string ni = "\xE4\xBD\xA0", hao = "\xE5\xA5\xBD";  // 你 好 in UTF-8
  std::string pairs;
  for (int i = 0; i < 50; ++i) pairs += ni + hao;
  struct Case {
    const char* what;
    std::string in, want;
  } cases[] = {
      // Cut after the first byte of 好: the bytes pair up as GBK and were read as 浣犲ソ….
      {"utf-8 cut after one byte of three", pairs + ni + hao.substr(0, 1), pairs + ni},
      {"utf-8 cut after two bytes of three", pairs + ni + hao.substr(0, 2), pairs + ni},
      {"utf-8 cut after the first byte", pairs + ni.substr(0, 1), pairs},
      {"four-byte character cut", "a\xF0\x9F\x98", "a"},
      {"nothing cut", pairs + ni, pairs + ni},
      {"utf-8 mark, cut", "\xEF\xBB\xBF" "a" + ni.substr(0, 1), "a"},
      {"gbk with its lead byte cut", "\xC4\xE3\xBA\xC3\xC4", "你好"},
      {"gbk four-byte sequence cut", "\xC4\xE3\x81\x30\x81", "你"},
      {"utf-16 odd byte", "\xFF\xFE" "A\0B"s, "A"},
      {"utf-16 half a pair", "\xFF\xFE" "A\0\x3D\xD8"s, "A"},
      {"utf-16 big endian half a pair", "\xFE\xFF\0A\xD8\x3D"s, "A"},
      {"bytes of no encoding", "\xFF\xFF" "a", "\xEF\xBF\xBD\xEF\xBF\xBD" "a"},
      {"bytes of no encoding, ending in a lead", "\xFF" "a\x81", "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(sx::decode_text_prefix(c.in), c.want) << c.what;
  // Read whole, the same bytes end in a replacement instead.
  EXPECT_EQ(decode_text_bytes("a\xF0\x9F\x98"), "a\xEF\xBF\xBD");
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
