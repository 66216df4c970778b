// Saving texts and pictures where the user picks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/export.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"

namespace sx {
namespace {

namespace fs = std::filesystem;
using test::ScriptedDialogs;
using test::TempDir;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the bytes are there for the next line to read. An existing file is cut to nothing
// first.
void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(Base64, DecodesAndNamesTheFault) {
  struct Case { const char* in; std::optional<std::string> out; };
  // nullopt marks text that must be refused. The AP8A case passes the length 3 because its bytes
  // are 00 FF 00, and a string built from the bare literal would end before the first zero byte.
  const Case cases[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"AP8A", std::string("\0\xff\0", 3)},
      {"Zm9", std::nullopt}, {"Zm=v", std::nullopt}, {"Z m9", std::nullopt}, {"=Zm9", std::nullopt},
      {"Zg==Zg==", std::nullopt},
  };
  // ASSERT leaves only the function it stands in, so the lambda ends one case and the loop goes on
  // to the next.
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.in);
    auto r = base64_decode(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }();
}

TEST(ExportCommands, PictureFromItsFileOrItsData) {
  TempDir d;
  put(d / "b.webp", "WEBPDATA");
  put(d / "noext", "RAW");
  fs::create_directory(d / "dir.png");
  ScriptedDialogs dlg;
  std::stop_source stop;
  auto out = d / "out.bin";
  dlg.next_save = out.string();

  struct Case { std::string name, src, suggested, bytes; };
  // The suggested name takes its extension from the source file: photo.png from b.webp becomes
  // photo.webp, while noext has none to give and photo.png stays. A leading dot belongs to the
  // name, so .hidden.png becomes .hidden.webp.
  const Case cases[] = {
      {"photo.png", (d / "b.webp").string(), "photo.webp", "WEBPDATA"},
      {"photo.png", (d / "noext").string(), "photo.png", "RAW"},
      {"", (d / "b.webp").string(), "image.webp", "WEBPDATA"},
      {".hidden.png", (d / "b.webp").string(), ".hidden.webp", "WEBPDATA"},
      {"x.png", (d / "dir.png").string(), "x.png", "hi"},            // a folder: the data is used
      {"x.png", (d / "gone.png").string(), "x.png", "hi"},           // missing: the data is used
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.suggested);
    // aGk= decodes to hi, which neither source file holds, so the bytes in out tell which of the
    // two was saved.
    auto r = save_image_file_with(dlg, c.name, "data:image/png;base64,aGk=", c.src, stop.get_token());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get<std::string>(), out.string());
    EXPECT_EQ(dlg.saves.back(), std::make_pair(std::string("保存图片"), c.suggested));
    EXPECT_EQ(*read_file(out), c.bytes) << c.suggested;
  }();
  // Any header before the comma, with or without ";base64".
  ASSERT_TRUE(save_image_file_with(dlg, "a.png", "whatever,aGk=", std::nullopt, stop.get_token()));
  EXPECT_EQ(*read_file(out), "hi");

  EXPECT_EQ(save_image_file_with(dlg, "a.png", "no comma", std::nullopt, stop.get_token()).error(), "图片数据不完整");
  // Text that has a comma but can't be decoded gives the same message plus a colon and a detail;
  // only the beginning is compared.
  auto bad = save_image_file_with(dlg, "a.png", "data:,@@@@", std::nullopt, stop.get_token());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("图片数据不完整：", 0), 0u) << bad.error();

  dlg.next_save = (d / "no" / "such" / "dir" / "f.png").string();
  auto w = save_image_file_with(dlg, "a.png", "data:,aGk=", std::nullopt, stop.get_token());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().rfind("保存失败：", 0), 0u) << w.error();
}

TEST(ExportCommands, TextAndCancel) {
  TempDir d;
  ScriptedDialogs dlg;
  std::stop_source stop;
  // 26 bytes are replaced by 16, so a write that did not shorten the file would leave a tail of
  // the old text behind.
  put(d / "code.py", "old content that is longer");
  dlg.next_save = (d / "code.py").string();
  auto r = save_text_file_with(dlg, "code-20261216.py", "print('你好')\n", stop.get_token());
  ASSERT_TRUE(r);
  EXPECT_EQ(*read_file(d / "code.py"), "print('你好')\n");
  EXPECT_EQ(dlg.saves.back(), std::make_pair(std::string("保存代码"), std::string("code-20261216.py")));
  // An exported chat names its own dialog.
  save_text_file_with(dlg, "对话-2026-12-16.md", "# 对话\n", stop.get_token(), std::string("导出对话"));
  EXPECT_EQ(dlg.saves.back(), std::make_pair(std::string("导出对话"), std::string("对话-2026-12-16.md")));

  // With no path set the dialog counts as cancelled. That is a success holding null, not an error.
  dlg.next_save.reset();
  auto none = save_text_file_with(dlg, "x.md", "x", stop.get_token());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  auto none2 = save_image_file_with(dlg, "x.png", "data:,aGk=", std::nullopt, stop.get_token());
  ASSERT_TRUE(none2);
  EXPECT_TRUE(none2->is_null());
  EXPECT_FALSE(fs::exists(d / "x.md"));
}

}  // namespace
}  // namespace sx
