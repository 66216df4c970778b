/*
 * Builds small zip archives in memory, runs them through the extractor for word-processing, slide
 * and spreadsheet documents, and compares the exact text or error that comes back. The string
 * helpers wrap test text in just enough markup, make_zip packs it under the entry names the
 * extractor looks for, and the kind argument picks how the archive is read. Later tests lower the
 * limits or use inputs that pack small and unpack large. Breaching an unpacked-size cap gives an
 * error, while running past a cell, shared-string or character bound succeeds with the text
 * gathered so far.
 */
#include "attach/office.hpp"

#include <gtest/gtest.h>

#include "attach/fixtures.hpp"
#include "attach/text_decode.hpp"

namespace {

using sx::OfficeKind;
using sx::test::make_zip;

std::string docx_body(const std::string& inner) {
  return "<?xml version=\"1.0\"?><w:document xmlns:w=\"x\"><w:body>" + inner + "</w:body></w:document>";
}
std::string para(const std::string& runs) { return "<w:p>" + runs + "</w:p>"; }
std::string run(const std::string& t) { return "<w:r><w:t>" + t + "</w:t></w:r>"; }

// A paragraph with text ends in one newline, and a run of empty paragraphs shrinks to a single
// blank line. A tab at the end of a line is trimmed, but leading spaces stay. The bare break tag
// becomes a newline, while the one with a type attribute leaves nothing, so "a" and "b" join.
TEST(WordmlText, ParagraphsTabsBreaksAndBlankLines) {
  struct Case {
    const char* what;
    std::string xml, want;
  } cases[] = {
      {"two paragraphs with three empty ones between",
       para(run("first")) + "<w:p/><w:p></w:p><w:p></w:p><w:p></w:p>" + para(run("second")),
       "first\n\nsecond\n"},
      {"tab between runs", para(run("a") + "<w:tab/>" + run("b")), "a\tb\n"},
      {"tab at the end", para(run("a") + "<w:tab/>"), "a\n"},
      {"plain break", para(run("a") + "<w:br/>" + run("b")), "a\nb\n"},
      {"break with attributes joins", para(run("a") + "<w:br w:type=\"page\"/>" + run("b")), "ab\n"},
      {"entities once", para(run("&amp;lt;x&gt; &quot;q&quot;")), "&lt;x> \"q\"\n"},
      {"leading spaces stay", para(run("  indented  ")), "  indented\n"},
      {"table cells on their own lines",
       "<w:tbl><w:tr><w:tc>" + para(run("c1")) + "</w:tc><w:tc>" + para(run("c2")) + "</w:tc></w:tr></w:tbl>",
       "c1\nc2\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sx::extract_wordml_text(docx_body(c.xml), "w"), c.want) << c.what;
  // The second argument is the tag prefix, which lets the same routine read slide markup. The "y"
  // sits outside any run and is still kept.
  EXPECT_EQ(sx::extract_wordml_text("<a:p><a:r><a:t>x</a:t></a:r><a:br/>y</a:p>", "a"), "x\ny\n");
}

TEST(OfficeText, DocxBodyAndItsErrors) {
  auto ok = sx::extract_office_text(make_zip({{"word/document.xml", docx_body(para(run("你好")))}}), OfficeKind::Docx);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "你好\n");

  // Bytes that do not open as a zip are called damaged; a zip that lacks the body entry gets a
  // message naming that entry.
  EXPECT_EQ(sx::extract_office_text("just text, not a zip", OfficeKind::Docx).error(), "文件损坏或不是 Office 文档");
  EXPECT_EQ(sx::extract_office_text(make_zip({{"readme.txt", "hi"}}), OfficeKind::Docx).error(),
            "找不到正文（word/document.xml）");
  // Entry names are matched exactly.
  EXPECT_EQ(sx::extract_office_text(make_zip({{"Word/Document.xml", docx_body("")}}), OfficeKind::Docx).error(),
            "找不到正文（word/document.xml）");
  // A body whose bytes are not valid UTF-8 gets the same message as an absent one.
  EXPECT_EQ(sx::extract_office_text(make_zip({{"word/document.xml", "\xFF\xFE"}}), OfficeKind::Docx).error(),
            "找不到正文（word/document.xml）");
}

std::string slide(const std::string& text) {
  return "<p:sld><p:txBody><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></p:txBody></p:sld>";
}

TEST(OfficeText, PptxSlidesInNumberOrder) {
  // Sorting by name would put slide10 before slide2, so the order must come from the parsed
  // number. The header shows the position in that order, not the number in the name: slide10 is
  // third and becomes page 3. The relationship and notes entries must not be taken for slides.
  auto bytes = make_zip({{"ppt/slides/slide10.xml", slide("ten")},
                         {"ppt/slides/_rels/slide1.xml.rels", "<x/>"},
                         {"ppt/slides/slide2.xml", slide("two")},
                         {"ppt/slides/slide1.xml", slide("one")},
                         {"ppt/notesSlides/notesSlide1.xml", slide("note")}});
  EXPECT_EQ(*sx::extract_office_text(bytes, OfficeKind::Pptx),
            "【第 1 页】\none\n\n\n【第 2 页】\ntwo\n\n\n【第 3 页】\nten\n\n\n");

  // An unreadable slide uses up its number; an empty slide keeps its header.
  auto broken = make_zip({{"ppt/slides/slide1.xml", slide("one")},
                          {"ppt/slides/slide2.xml", "\xC3\x28"},
                          {"ppt/slides/slide10.xml", "<p:sld/>"}});
  EXPECT_EQ(*sx::extract_office_text(broken, OfficeKind::Pptx), "【第 1 页】\none\n\n\n【第 3 页】\n\n\n");
  // An archive without slides is a success with empty text, unlike a word-processing archive
  // without its body, which is an error.
  EXPECT_EQ(*sx::extract_office_text(make_zip({{"a.txt", "x"}}), OfficeKind::Pptx), "");
}

TEST(OfficeText, EntryNumbers) {
  // Zero stands for "no usable number": no digits, a letter in their place, or a value that does
  // not fit 32 bits. 4294967295 is the largest that still fits, and one more gives 0.
  EXPECT_EQ(sx::slide_number("ppt/slides/slide10.xml"), 10u);
  EXPECT_EQ(sx::slide_number("ppt/slides/slide.xml"), 0u);
  EXPECT_EQ(sx::slide_number("ppt/slides/slideX.xml"), 0u);
  EXPECT_EQ(sx::slide_number("ppt/slides/slide+7.xml.xml"), 7u);
  EXPECT_EQ(sx::sheet_number("xl/worksheets/sheet4294967296.xml"), 0u);
  EXPECT_EQ(sx::sheet_number("xl/worksheets/sheet4294967295.xml"), 4294967295u);
}

TEST(OfficeText, XlsxSharedStringsNumbersAndCells) {
  // Cells point into this list by zero-based index: 0 is the plain name, 1 is "rich run" joined
  // from two runs, and 2 is "a&b" after entity decoding.
  const std::string shared =
      "<sst><si><t>名字</t></si><si><r><t>rich</t></r><r><t xml:space=\"preserve\"> run</t></r></si>"
      "<si><t>a&amp;b</t></si></sst>";
  auto sheet = [](const std::string& rows) { return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"; };
  // Row 1 loses the tab before its empty last cell. In row 2 the index " 1 " is read despite its
  // spaces, and 99 is past the list, so that cell is empty but keeps its tab. Row 3 gets no
  // padding for the skipped columns A and B. Rows 4 and 5 leave no line at all.
  const std::string rows =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>42.5</v></c><c r=\"C1\" s=\"1\"/></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v> 1 </v></c><c r=\"B2\" t=\"s\"><v>99</v></c>"
      "<c r=\"C2\" t=\"inlineStr\"><is><t>x &amp; y</t></is></c></row>"
      "<row r=\"3\"><c r=\"C3\" t=\"s\"><v>2</v></c></row>"
      "<row r=\"4\"><c><v>bare</v></c></row>"
      "<row r=\"5\"><c r=\"A5\"/></row>";
  auto bytes = make_zip({{"xl/worksheets/sheet2.xml", sheet("")},
                         {"xl/worksheets/sheet1.xml", sheet(rows)},
                         {"xl/sharedStrings.xml", shared}});
  EXPECT_EQ(*sx::extract_office_text(bytes, OfficeKind::Xlsx),
            "【工作表 1】\n名字\t42.5\nrich run\t\tx & y\na&b\n\n【工作表 2】\n\n");

  // Without the shared strings the numbers still show.
  auto no_shared = make_zip({{"xl/worksheets/sheet1.xml", sheet(rows)}});
  // Cells that point at missing strings turn empty but hold their column, hence the leading tabs.
  // Row 3 held nothing else, so its line disappears.
  EXPECT_EQ(*sx::extract_office_text(no_shared, OfficeKind::Xlsx), "【工作表 1】\n\t42.5\n\t\tx & y\n\n");
}

TEST(OfficeText, DecompressionIsCapped) {
  // A few kilobytes that unpack to megabytes: refused, not read to the end.
  std::string big(3 << 20, 'a');
  auto bytes = make_zip({{"word/document.xml", big}});
  // Proves that the packed size is small, so the refusal below can only come from the unpacked
  // size.
  EXPECT_LT(bytes.size(), 64u << 10);
  sx::OfficeLimits lim;
  lim.entry = 1 << 20;
  // The wording is fixed: it quotes 60 MB even though the cap here is 1 MiB.
  EXPECT_EQ(sx::extract_office_text(bytes, OfficeKind::Docx, lim).error(), "文档解压后太大（其中一部分超过 60 MB）");

  // Many entries each under the cap still meet the total.
  std::string part(600 << 10, 'b');
  sx::test::ZipEntries slides;
  // Eight parts of 600 KiB each stay under the 1 MiB entry cap. Three make 1800 KiB and the fourth
  // brings 2400 KiB, past the 2048 KiB total.
  for (int i = 1; i <= 8; ++i) slides.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml", part});
  lim.total = 2 << 20;
  lim.chars = 16 << 20;  // text that fills up first ends the reading before the total is met
  EXPECT_EQ(sx::extract_office_text(make_zip(slides), OfficeKind::Pptx, lim).error(), "文档解压后太大（合计超过 240 MB）");
}

std::string sheet_of(const std::string& rows) {
  return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>";
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(OfficeText, SpreadsheetsStopAtTheirBoundsWithTheTextSoFar) {
  // A few bytes of XML ("<si>", "<c />") make one shared string or one cell: a small file can
  // name millions. Past either bound the reading stops, and the text is
  // what came before.
  const size_t many = (1u << 20) + 10;
  // The list below has one real string, many - 2 bare openings and one more real string, so the
  // final entry has index many - 1, which is 1048585.
  const std::string last = std::to_string(many - 1);
  // In the first two cases the text ends at the last finished row and the second sheet never
  // appears. The third shows the contrast: with the list read whole, index 7 is merely an empty
  // cell and reading goes on.
  struct Case {
    const char* what;
    std::string shared, rows, want;
  } cases[] = {
      {"a cell names a shared string past those read",
       "<sst><si><t>首</t></si>" + repeat("<si>", many - 2) + "<si><t>末</t></si></sst>",
       "<row><c t=\"s\"><v>0</v></c></row><row><c t=\"s\"><v>1</v></c><c t=\"s\"><v>" + last + "</v></c></row>",
       "【工作表 1】\n首\n"},
      {"a row of empty cells runs past the cell budget", "",
       "<row><c t=\"inlineStr\"><is><t>前</t></is></c></row><row>" + repeat("<c />", many) +
           "<c t=\"inlineStr\"><is><t>后</t></is></c></row>",
       "【工作表 1】\n前\n"},
      {"shared strings under the bound read whole", "<sst><si><t>a</t></si><si><t>b</t></si></sst>",
       "<row><c t=\"s\"><v>1</v></c><c t=\"s\"><v>7</v></c><c t=\"s\"><v>0</v></c></row>",
       "【工作表 1】\nb\t\ta\n\n【工作表 2】\n2\n\n"},
  };
  // The body is a lambda called on the spot because a failed ASSERT returns from the enclosing
  // function; here it ends one case and the rest still run.
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    sx::test::ZipEntries entries = {{"xl/worksheets/sheet1.xml", sheet_of(c.rows)},
                                    {"xl/worksheets/sheet2.xml", sheet_of("<row><c r=\"A1\"><v>2</v></c></row>")}};
    if (!c.shared.empty()) entries.push_back({"xl/sharedStrings.xml", c.shared});
    auto bytes = make_zip(entries);
    EXPECT_LT(bytes.size(), 256u << 10) << c.what;
    auto text = sx::extract_office_text(bytes, OfficeKind::Xlsx);
    ASSERT_TRUE(text.has_value()) << c.what;
    // A failure shows the start: a text that ran on is a megabyte of TABs.
    EXPECT_TRUE(*text == c.want) << c.what << ": " << text->size() << " bytes, " << text->substr(0, 60);
  }();

  // Smaller bounds, counted over the whole workbook.
  sx::OfficeLimits lim;
  // The two cells of the first sheet and the first of the second use up the budget of 3, so the
  // text stops after "3", without a closing newline.
  lim.cells = 3;
  auto two_sheets = make_zip({{"xl/worksheets/sheet1.xml", sheet_of("<row><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c></row>")},
                              {"xl/worksheets/sheet2.xml", sheet_of("<row><c r=\"A1\"><v>3</v></c><c r=\"B1\"><v>4</v></c></row>")}});
  EXPECT_EQ(*sx::extract_office_text(two_sheets, OfficeKind::Xlsx, lim), "【工作表 1】\n1\t2\n\n【工作表 2】\n3");
  bool cut = false;
  EXPECT_EQ(sx::read_shared_strings("<si><t>x</t></si><si><t>y</t></si>", 1, &cut), std::vector<std::string>{"x"});
  EXPECT_TRUE(cut);
  // A list that exactly fills the bound is not cut, and the call must clear the flag left true by
  // the previous one.
  EXPECT_EQ(sx::read_shared_strings("<si><t>x</t></si>", 1, &cut), std::vector<std::string>{"x"});
  EXPECT_FALSE(cut);
}

TEST(OfficeText, ReferencedTextCountsAgainstTheBudget) {
  // A few kilobytes: one long shared string named by many cells. Copying it
  // into every cell would build hundreds of megabytes.
  const std::string shared = "<sst><si><t>" + std::string(1 << 20, 'x') + "</t></si><si><t>短</t></si></sst>";
  std::string row = "<row r=\"1\">";
  for (int i = 0; i < 500; ++i) row += "<c t=\"s\"><v>0</v></c>";
  row += "</row>";
  auto bytes = make_zip({{"xl/sharedStrings.xml", shared},
                         {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + row + "</sheetData></worksheet>"}});
  EXPECT_LT(bytes.size(), 16u << 10);
  sx::OfficeLimits lim;
  auto text = sx::extract_office_text(bytes, OfficeKind::Xlsx, lim);
  ASSERT_TRUE(text.has_value());
  // The default character budget is filled exactly, with the sheet header counted in it.
  EXPECT_EQ(sx::utf8_chars(*text), lim.chars);
  EXPECT_TRUE(text->starts_with("【工作表 1】\nxxx"));

  // The cut falls on a character boundary, for sheets, slides and paragraphs.
  lim.chars = 10;
  auto cjk = make_zip({{"xl/sharedStrings.xml", "<sst><si><t>表格里的中文内容很长</t></si></sst>"},
                       {"xl/worksheets/sheet1.xml",
                        "<worksheet><sheetData><row><c t=\"s\"><v>0</v></c></row></sheetData></worksheet>"}});
  // The header takes 7 characters and its newline 1, which leaves 2 of the 10 for cell text. The
  // slide header below has the same length.
  EXPECT_EQ(*sx::extract_office_text(cjk, OfficeKind::Xlsx, lim), "【工作表 1】\n表格");
  EXPECT_EQ(*sx::extract_office_text(make_zip({{"ppt/slides/slide1.xml", slide("一二三四五六七八九十")}}),
                                     OfficeKind::Pptx, lim),
            "【第 1 页】\n一二");
  EXPECT_EQ(*sx::extract_office_text(make_zip({{"word/document.xml", docx_body(para(run("一二三四五六七八九十百")))}}),
                                     OfficeKind::Docx, lim),
            "一二三四五六七八九十");
}

}  // namespace
