/*
 * Checks the two steps that turn a fetched page into plain text, each on its own: decode_web_text
 * picks a charset and returns UTF-8 with the tags still in place, and html_to_text removes the
 * markup. The charset comes from a byte order mark first, then the header, then a meta tag near
 * the start, and otherwise from the bytes themselves. Both run through tables whose case names
 * appear in a failure message.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/web_text.hpp"

namespace {

const std::string kGbkNiHao = "\xC4\xE3\xBA\xC3";  // 你好 in GBK

TEST(DecodeWebText, CharsetFromHeaderPageOrMark) {
  std::string pad(2100, ' ');
  // An unknown or empty label counts as none, so the bytes decide. Broken input costs as little as
  // possible: in 0x82 0x20 only the first byte is replaced and the space survives.
  struct Case {
    const char* name;
    // A std::string because the UTF-16 case contains a zero byte and is built with its length:
    // 0x41 0x00 gives A, and the lone 0x42 after it becomes U+FFFD.
    std::string body, content_type, want;
  } cases[] = {
      {"header names gbk", kGbkNiHao, "text/html; charset=gbk", "你好"},
      {"header label quoted and upper case", kGbkNiHao, "text/html; charset=\"GB2312\"", "你好"},
      {"meta charset in the head", "<meta charset=\"windows-1252\">caf\xE9", "", "<meta charset=\"windows-1252\">café"},
      {"http-equiv form", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\xE9", "",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">é"},
      // Past byte 2048 the meta is not seen: the bytes go the unknown-charset
      // way, where a lone 0xE9 is no UTF-8 and no GBK.
      {"meta after byte 2048", pad + "<meta charset=windows-1252>\xE9<", "",
       pad + "<meta charset=windows-1252>\xEF\xBF\xBD<"},
      {"header wins over meta", "<meta charset=gbk>\xE9", "text/html; charset=windows-1252", "<meta charset=gbk>é"},
      {"a mark beats the header", "\xEF\xBB\xBF\xE4\xB8\xAD", "text/html; charset=gbk", "中"},
      {"UTF-16LE mark", std::string("\xFF\xFE\x2D\x4E", 4), "text/plain; charset=utf-8", "中"},
      {"unknown label", "\xE4\xB8\xAD", "text/html; charset=klingon", "中"},
      {"empty label", kGbkNiHao, "text/html; charset=", "你好"},
      {"no charset, GBK bytes", kGbkNiHao, "text/html", "你好"},
      {"Shift_JIS", "\x82\xA0", "text/html; charset=shift_jis", "あ"},
      {"EUC-KR", "\xB0\xA1", "text/html; charset=euc-kr", "가"},
      {"Big5", "\xA4\xA4", "text/html; charset=big5", "中"},
      {"KOI8-R", "\xC1", "text/plain; charset=koi8-r", "а"},
      {"windows-1252 euro and C1 gap", "\x80\x81", "text/plain; charset=latin1", "€\xC2\x81"},
      {"bad sequence in Shift_JIS", "\x82\x20x", "text/plain; charset=sjis", "\xEF\xBF\xBD x"},
      {"cut-off UTF-16", std::string("A\0B", 3), "text/plain; charset=utf-16le", "A\xEF\xBF\xBD"},
      {"replacement encoding", "abc", "text/html; charset=iso-2022-kr", "\xEF\xBF\xBD"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sx::decode_web_text(c.body, c.content_type), c.want);
  }
}

// Labels are trimmed and matched in any case, and some name a different encoding than they say:
// iso-8859-1 means windows-1252. An empty result means the label is not known, as for utf-7.
TEST(DecodeWebText, LabelsAreTheWebs) {
  EXPECT_EQ(sx::web_encoding_for_label("  UTF8 "), "UTF-8");
  EXPECT_EQ(sx::web_encoding_for_label("x-gbk"), "GBK");
  EXPECT_EQ(sx::web_encoding_for_label("iso-8859-1"), "windows-1252");
  EXPECT_EQ(sx::web_encoding_for_label("ks_c_5601-1987"), "EUC-KR");
  EXPECT_EQ(sx::web_encoding_for_label("utf-16"), "UTF-16LE");
  EXPECT_EQ(sx::web_encoding_for_label(""), "");
  EXPECT_EQ(sx::web_encoding_for_label("utf-7"), "");
}

// Entities are decoded after the tags are gone, and only once: &lt;b&gt; survives as the text <b>,
// and &amp;lt; ends as &lt;. Each line of output ends in a line break, a run of blank lines
// shrinks to one, and empty input stays empty.
TEST(HtmlToText, ElementsMarkersEntitiesAndLines) {
  struct Case {
    const char* name;
    std::string html, want;
  } cases[] = {
      {"br in lower and upper case breaks", "a<br>b<BR>c", "a\nb\nc\n"},
      {"mixed case does not", "a<Br>b", "ab\n"},
      {"self-closing forms", "a<br/>b<br />c", "a\nb\nc\n"},
      {"block ends", "<p>one</p><div>two</div><ul><li>x</li><LI>y</LI></ul>", "one\ntwo\nx\ny\n"},
      {"removed elements", "<head><title>T</title></head>a<script>var x=1<2;</script>b<STYLE>p{}</STYLE>c"
                           "<noscript>n</noscript><svg><text>s</text></svg>d",
       "abcd\n"},
      {"unclosed script drops the rest", "before<script>alert(1)</p>after", "before\n"},
      {"header is not head", "<header>top</header><head>h</head>x", "topx\n"},
      {"entities after the tags", "&lt;b&gt; &amp;lt; x&nbsp;&nbsp;y", "<b> &lt; x y\n"},
      {"white space collapses", "  a \t  b  \r\n\tc", "a b\nc\n"},
      {"blank lines fold", "a\n\n\n\nb", "a\n\nb\n"},
      {"leading empty line kept once", "\n\na", "\na\n"},
      {"a last line break starts no line", "a\r\n", "a\n"},
      {"nothing gives nothing", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sx::html_to_text(c.html), c.want);
  }
}

}  // namespace
