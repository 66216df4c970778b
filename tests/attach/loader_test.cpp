/*
 * Checks what load_attachment reports for real files in a temporary folder, and the commands that
 * call it through the dispatcher. Each load gives one Attachment: a failure is told in its error
 * text, while name, size and kind are filled in as far as they were found out. The command tests
 * go through call, which waits for the asynchronous reply, and the picker is answered by a
 * scripted dialog. Error texts are compared in full where the wording is meant for the user, so
 * rewording one in the loader means changing it here too.
 */
#include "attach/attachment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "attach/attach_commands.hpp"
#include "attach/fixtures.hpp"
#include "attach/image.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kNoText = "没有读到文字（可能是扫描件或图片型 PDF，可以截图后按图片上传）";
const std::string kUnsupported = "不支持这种文件，可以上传图片、PDF、Word、PPT、Excel 或文本 / 代码文件";
const std::string kOldOffice = "不支持老版 Office 格式（.doc/.ppt/.xls），请另存为 .docx/.pptx/.xlsx 后再上传";
const std::string kTooLarge = "文件太大（超过 60 MB）";
const std::string kNotAPicture = "这不是能打开的图片，只支持 PNG、JPEG、WebP、GIF 和 BMP；请另存为其中一种后再试";

// The temporary stream is closed at the end of its statement, so the file is complete before the
// path is handed on.
std::string put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

std::string jpeg_bytes(std::uint32_t w, std::uint32_t h) {
  sx::Image img = sx::Image::make(w, h, 3, sx::SampleType::U8);
  return *sx::encode_jpeg_q85(img);
}

TEST(LoadAttachment, TextFilesTrimmedCountedAndCut) {
  sx::test::TempDir d;
  // data is the text after trimming and conversion, chars counts its characters, and bytes is the
  // size on disk: a.txt has 30 bytes but 26 characters. The extension decides first. An empty .txt
  // has no text, whereas an empty file without extension is unsupported. Names without a known
  // extension are judged by content: a zero byte near the start means binary, but one after 4096
  // bytes is let through.
  struct Case {
    const char* file;
    std::string bytes;
    std::string kind, data, error;
    std::uint64_t chars = 0;
  } cases[] = {
      {"a.txt", "  indented first line\nsecond\n\n", "text", "indented first line\nsecond", "", 26},
      {"gbk.md", "\xC4\xE3\xBA\xC3", "text", "你好", "", 2},
      {"blank.txt", " \n\t\n", "text", "", kNoText},
      {"empty.txt", "", "text", "", kNoText},
      {"empty", "", "text", "", kUnsupported},
      {"Makefile", "all:\n\tcc x.c\n", "text", "all:\n\tcc x.c", "", 12},
      {"binary.dat", std::string("ab\0cd", 5), "text", "", kUnsupported},
      {"late-zero.dat", std::string(4096, 'x') + std::string("\0", 1), "text", std::string(4096, 'x'), "", 4097},
      {"old.doc", "whatever", "text", "", kOldOffice},
      {"old.XLS", "whatever", "text", "", kOldOffice},
      {"notes.docx", "plain text, not a zip", "text", "", "文件损坏或不是 Office 文档"},
      {"plain.docx", sx::test::make_zip({{"a.txt", "x"}}), "text", "", "找不到正文（word/document.xml）"},
      // A document without text is not called a PDF.
      {"pictures.docx", sx::test::make_zip({{"word/document.xml", "<w:p><w:r><w:drawing/></w:r></w:p>"}}), "text", "",
       "没有读到文字（文档里可能只有图片，可以截图后按图片上传）"},
      {".bashrc", "export A=1", "text", "export A=1", "", 10},
      {"text.png", "not a picture", "image", "", kNotAPicture},
  };
  for (const auto& c : cases) {
    auto a = sx::load_attachment(put(d / c.file, c.bytes));
    EXPECT_EQ(a.name, c.file);
    EXPECT_EQ(a.kind, c.kind) << c.file;
    EXPECT_EQ(a.error, c.error) << c.file;
    EXPECT_EQ(a.bytes, c.bytes.size()) << c.file;
    // The expected data leaves out the trailing zero byte, so only the count is compared: 4096
    // letters and the zero.
    if (c.file == std::string("late-zero.dat")) {
      EXPECT_EQ(a.chars, 4097u);
      continue;
    }
    EXPECT_EQ(a.data, c.data) << c.file;
    EXPECT_EQ(a.chars, c.chars) << c.file;
    EXPECT_FALSE(a.truncated) << c.file;
  }
}

TEST(LoadAttachment, CutAt120000Characters) {
  sx::test::TempDir d;
  std::string exact;
  // Three characters but five bytes per turn, so 120000 characters take 200000 bytes. A limit
  // counted in bytes would cut this text.
  for (int i = 0; i < 40000; ++i) exact += "a你b";  // 120000 characters
  auto a = sx::load_attachment(put(d / "exact.txt", exact));
  EXPECT_EQ(a.chars, 120000u);
  EXPECT_FALSE(a.truncated);
  EXPECT_EQ(a.data, exact);

  auto b = sx::load_attachment(put(d / "more.txt", exact + "Z"));
  // chars keeps the full count while data is cut, so the user can be told how much is missing.
  // Being cut is not an error.
  EXPECT_EQ(b.chars, 120001u);
  EXPECT_TRUE(b.truncated);
  EXPECT_EQ(b.data, exact);
  EXPECT_EQ(b.error, "");
}

TEST(LoadAttachment, SizeLimitIsExact) {
  sx::test::TempDir d;
  auto make = [&](const char* name, std::uint64_t size) {
    auto p = d / name;
    std::ofstream(p).put('x');
    fs::resize_file(p, size);  // sparse: the zeros after the x cost no disk
    return p.string();
  };
  // 60 · 1024 · 1024 = 62914560 is still accepted. One byte more is refused before a kind is
  // settled, with the size still reported.
  auto at = sx::load_attachment(make("at.log", 62914560));
  EXPECT_EQ(at.error, "");
  EXPECT_EQ(at.kind, "text");
  EXPECT_EQ(at.bytes, 62914560u);
  auto over = sx::load_attachment(make("over.log", 62914561));
  EXPECT_EQ(over.error, kTooLarge);
  EXPECT_EQ(over.kind, "");
  EXPECT_EQ(over.bytes, 62914561u);
  EXPECT_EQ(over.data, "");
}

TEST(LoadAttachment, WhatCannotBeOpenedOrRead) {
  sx::test::TempDir d;
  auto missing = sx::load_attachment((d / "missing.txt").string());
  EXPECT_NE(missing.error, "");
  EXPECT_EQ(missing.bytes, 0u);
  EXPECT_EQ(missing.kind, "");

  fs::create_directory(d / "folder");
  struct stat st;
  ::stat((d / "folder").c_str(), &st);
  // The size is reported even though the load fails, and it is the one stat gives for the folder
  // itself.
  auto folder = sx::load_attachment((d / "folder").string());
  EXPECT_NE(folder.error, "");
  EXPECT_EQ(folder.bytes, static_cast<std::uint64_t>(st.st_size));
  EXPECT_EQ(folder.kind, "");

  // Files whose size says nothing: a device that never ends, a pipe with no
  // writer. Neither is read; both answer at once.
  auto t0 = std::chrono::steady_clock::now();
  auto zero = sx::load_attachment("/dev/zero");
  EXPECT_TRUE(zero.error.starts_with("读取失败：")) << zero.error;
  auto fifo = (d / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto p = sx::load_attachment(fifo);
  EXPECT_TRUE(p.error.starts_with("读取失败：")) << p.error;
  // Either read would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);

  // A /proc file reports size 0 but has content: it is read, to the limit.
  auto proc = sx::load_attachment("/proc/self/status");
  EXPECT_EQ(proc.error, "");
  EXPECT_NE(proc.data.find("Name:"), std::string::npos);

  // Root may read a file whatever its mode, so the check makes sense only for other users. The
  // size, 6 for "secret", is known without opening the file.
  if (::geteuid() != 0) {
    auto locked = put(d / "locked.txt", "secret");
    ::chmod(locked.c_str(), 0);
    auto l = sx::load_attachment(locked);
    EXPECT_NE(l.error, "");
    EXPECT_EQ(l.bytes, 6u);
  }
}

// What is wrong with a file or a picture is said in words the user can act
// on, never as the system's or the decoder's own ("No such file or
// directory (os error 2)", "bad adaptive filter value").
TEST(LoadAttachment, SaysWhatIsWrongAndWhatToDo) {
  sx::test::TempDir d;
  const std::string missing = "找不到这个文件，它可能已被移动、改名或删除";
  const std::string broken = "图片已损坏或不完整，打不开；请用看图软件重新保存一份后再试";
  fs::create_directory(d / "dir");
  // The link exists but its target does not; it must read the same as a missing file.
  fs::create_symlink(d / "gone.txt", d / "link.txt");
  // One row of a 1×1 picture whose filter byte names no filter.
  put(d / "damaged.png", sx::test::make_png(1, 1, std::string("\x07\x10\x20\x30", 4)));
  // 40 million pixels are within the limit of 100 million, so this one counts as broken for its
  // empty IDAT. The next, with 400 million, is refused for its size.
  put(d / "wide.png", sx::test::make_png(40000000, 1));
  put(d / "huge.png", sx::test::make_png(20000, 20000));
  // The same samples as damaged.png with filter byte 0, which shows that the filter byte alone
  // spoils the other file.
  put(d / "fine.png", sx::test::make_png(1, 1, std::string("\x00\x10\x20\x30", 4)));
  put(d / "tiff.png", std::string("II*\0\x08\0\0\0", 8));
  struct Case {
    const char* file;
    std::string error;
  } cases[] = {
      {"nope.txt", missing},
      {"link.txt", missing},
      {"nope/inside.txt", missing},
      {"dir", "这是一个文件夹，不是文件；请打开文件夹，选其中的文件"},
      {"damaged.png", broken},
      {"wide.png", broken},
      {"huge.png", "图片太大（超过 1 亿像素），请缩小后再试"},
      {"tiff.png", kNotAPicture},
      {"fine.png", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sx::load_attachment((d / c.file).string()).error, c.error) << c.file;
  if (::geteuid() != 0) {
    auto locked = put(d / "locked.txt", "secret");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(sx::load_attachment(locked).error, "没有权限读取这个文件");
  }
}

TEST(LoadAttachment, PicturesAndDocuments) {
  sx::test::TempDir d;
  auto big = sx::load_attachment(put(d / "photo.JPG", jpeg_bytes(2000, 1000)));
  EXPECT_EQ(big.kind, "image");
  EXPECT_EQ(big.error, "");
  // "/9j/" is base64 for FF D8 FF, the first bytes of a JPEG.
  EXPECT_TRUE(big.data.starts_with("data:image/jpeg;base64,/9j/"));
  EXPECT_EQ(big.chars, 0u);

  // A JPEG named .png decodes all the same.
  auto named = sx::load_attachment(put(d / "really-jpeg.png", jpeg_bytes(10, 10)));
  EXPECT_EQ(named.error, "");

  auto docx = sx::load_attachment(put(
      d / "r.docx", sx::test::make_zip({{"word/document.xml", "<w:p><w:r><w:t>  报告  </w:t></w:r></w:p>"}})));
  EXPECT_EQ(docx.kind, "text");
  EXPECT_EQ(docx.data, "报告");
  EXPECT_EQ(docx.chars, 2u);

  auto pdf = sx::load_attachment(put(d / "doc.pdf", sx::test::make_pdf({{"Hello from a PDF"}})));
  EXPECT_EQ(pdf.error, "");
  EXPECT_EQ(pdf.data, "Hello from a PDF");

  // One page without lines: the PDF is valid, but there is no text to take from it.
  auto empty_pdf = sx::load_attachment(put(d / "scan.pdf", sx::test::make_pdf({{}})));
  EXPECT_EQ(empty_pdf.error, kNoText);

  // A small Office file that unpacks past the limit says that its contents
  // are too large, not the file.
  std::string huge(62914561, ' ');
  // The entry is one byte over 60 MB, yet spaces compress so well that the file stays below 1 MiB.
  // The size check on the file cannot catch it; the limit has to be applied while unpacking.
  auto bomb = sx::load_attachment(put(d / "bomb.docx", sx::test::make_zip({{"word/document.xml", huge}})));
  EXPECT_EQ(bomb.error, "文档解压后太大（其中一部分超过 60 MB）");
  EXPECT_LT(bomb.bytes, 1u << 20);
}

TEST(LoadAttachment, JsonKeysInOrder) {
  sx::Attachment a{"n", "/p/n", "text", "d", 3, 1, true, ""};
  // Comparing the dumped text also fixes the order of the keys, which comparing JSON values might
  // not.
  EXPECT_EQ(sx::attachment_json(a).dump(),
            R"({"name":"n","path":"/p/n","kind":"text","data":"d","bytes":3,"chars":1,"truncated":true,"error":""})");
}

TEST(LoadAttachment, ExtensionLists) {
  EXPECT_EQ(sx::text_extensions().size(), 53u);
  // 63 is the 53 text extensions after 10 others. Index 9 is the last of those and index 10 the
  // first text one.
  ASSERT_EQ(sx::attachment_extensions().size(), 63u);
  EXPECT_EQ(sx::attachment_extensions()[9], "xlsx");
  EXPECT_EQ(sx::attachment_extensions()[10], "txt");
  EXPECT_EQ(sx::attachment_extensions().back(), "scala");
}

// Turns the dispatcher's callback into a plain return value. The promise is shared with the
// callback, so it lives until the reply is set, even if that happens after command_dispatcher has
// returned. The table is built on the first call and used again by later ones.
sx::CmdResult call(sx::App& app, const std::string& name, sx::Json args) {
  auto prom = std::make_shared<std::promise<sx::CmdResult>>();
  static const sx::CommandTable table = [] {
    sx::CommandTable t;
    sx::register_attach_commands(t);
    return t;
  }();
  bool known = sx::command_dispatcher(app, table, {name, std::move(args), {}, [prom](sx::CmdResult r) {
                                                                    prom->set_value(std::move(r));
                                                                  }});
  EXPECT_TRUE(known) << name;
  auto f = prom->get_future();
  EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
  return f.get();
}

TEST(AttachmentCommands, LoadKeepsOrderAndReportsEachFile) {
  sx::test::TestApp t;
  sx::test::TempDir d;
  auto a = put(d / "a.txt", "alpha");
  auto c = put(d / "c.md", "gamma");
  // The middle path does not exist. The command still succeeds, with one entry per path in the
  // order given, and the failure shows only in that entry.
  auto r = call(t.app, "load_attachments", {{"paths", {a, (d / "b.txt").string(), c}}});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0]["data"], "alpha");
  EXPECT_EQ((*r)[1]["error"], "找不到这个文件，它可能已被移动、改名或删除");
  EXPECT_EQ((*r)[1]["name"], "b.txt");
  EXPECT_EQ((*r)[2]["data"], "gamma");

  auto empty = call(t.app, "load_attachments", {{"paths", sx::Json::array()}});
  EXPECT_EQ(empty->dump(), "[]");
  // Paths that are not an array, or missing altogether, fail the command as a whole.
  auto bad = call(t.app, "load_attachments", {{"paths", "a.txt"}});
  EXPECT_FALSE(bad.has_value());
  auto none = call(t.app, "load_attachments", sx::Json::object());
  EXPECT_FALSE(none.has_value());
}

// Remembers what the dialog was asked.
struct AskedDialogs : sx::test::ScriptedDialogs {
  std::string title;
  std::vector<sx::FileFilter> filters;
  std::vector<std::string> pick_files(const std::string& t, const std::vector<sx::FileFilter>& f,
                                      std::stop_token) override {
    title = t;
    filters = f;
    return next_files;
  }
};

TEST(AttachmentCommands, PickShowsTheDialogAndLoadsTheChoice) {
  sx::test::TestApp t;
  AskedDialogs dialogs;
  // Built from the parts of t, with the recording dialogs in place of its own.
  sx::App app{t.state, t.rt, t.events, t.ui, dialogs, t.opener, t.windows};
  // next_files is still empty, as when the user picks nothing: the answer is an empty list, not an
  // error.
  auto r = call(app, "pick_attachments", sx::Json::object());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), "[]");
  EXPECT_EQ(dialogs.title, "选择图片或文档");
  ASSERT_EQ(dialogs.filters.size(), 1u);
  EXPECT_EQ(dialogs.filters[0].name, "图片和文档");
  ASSERT_EQ(dialogs.filters[0].patterns.size(), 63u);
  // Each letter becomes a pair of both cases, so that PHOTO.PNG matches as well; digits stay as
  // they are, as in ps1. The order follows attachment_extensions.
  EXPECT_EQ(dialogs.filters[0].patterns[0], "*.[pP][nN][gG]");
  EXPECT_EQ(dialogs.filters[0].patterns[9], "*.[xX][lL][sS][xX]");
  EXPECT_EQ(sx::any_case_pattern("ps1"), "*.[pP][sS]1");

  sx::test::TempDir d;
  dialogs.next_files = {put(d / "x.txt", "picked"), put(d / "y.csv", "a,b")};
  r = call(app, "pick_attachments", sx::Json::object());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]["data"], "picked");
  EXPECT_EQ((*r)[1]["data"], "a,b");
}

}  // namespace
