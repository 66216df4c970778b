/*
 * Pins the exact user-visible text of the size, truncation, folder listing and file reading
 * helpers. Filesystem cases build a small tree in a temporary folder and compare whole strings, so
 * a change to wording, order or spacing fails here. Reading a folder is expected to give the same
 * text as listing it.
 */
#include "tools/tool_text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "attach/image.hpp"
#include "support/test_app.hpp"
#include "tools/tree.hpp"

namespace {

namespace fs = std::filesystem;

TEST(TruncateWithNotice, CountsCharacters) {
  // Each of these characters takes three UTF-8 bytes, so the first input is 9 bytes yet fits a
  // limit of 3.
  EXPECT_EQ(sx::truncate_with_notice("你好吗", 3), "你好吗");
  EXPECT_EQ(sx::truncate_with_notice("你好吗啊", 3), "你好吗\n……（内容太长，已截断，只显示前 3 字）");
  EXPECT_EQ(sx::truncate_with_notice("", 0), "");
}

TEST(FormatSize, UnitsAndRounding) {
  struct {
    std::uint64_t n;
    const char* s;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},         {1024, "1 KB"},        {1536, "2 KB"},
               {2560, "2 KB"},       {1048575, "1024 KB"},     {1048576, "1.0 MB"},   {1572864, "1.5 MB"},
               {1073741824, "1.0 GB"}, {5368709120ULL, "5.0 GB"}};
  // Exact halves go to the even number: 1536 is 1.5 KB and 2560 is 2.5 KB, and both give 2 KB. The
  // unit is chosen before rounding, so 1048575 stays at 1024 KB.
  for (const auto& c : cases) EXPECT_EQ(sx::format_size(c.n), c.s) << c.n;
}

TEST(ListDirText, FoldersFirstByteOrderAndHeading) {
  sx::test::TempDir d;
  for (const char* f : {"b", "a", "C"}) fs::create_directories(d / f);
  sx::test::put_file(d / "z.txt", std::string(2048, 'x'));
  sx::test::put_file(d / "Y.txt", "");
  sx::test::link_to(d / "a", d / "alink");
  const std::string p = d.path().string();
  auto r = sx::list_dir_text("  " + p + " \n");
  ASSERT_TRUE(r) << r.error();
  // A symlink's own size is the length of its target path, here p plus the two characters "/a".
  // The link is listed among the files although it points to a folder.
  const std::string link_line = "alink  (" + sx::format_size(p.size() + 2) + ")";
  EXPECT_EQ(*r, p + " 里有 6 项：\n[文件夹] C\n[文件夹] a\n[文件夹] b\nY.txt  (0 B)\n" + link_line + "\nz.txt  (2 KB)");
}

TEST(ListDirText, FiveHundredLinesAtMost) {
  sx::test::TempDir d;
  // Starting at 1000 keeps the names equally long, so f1000 to f1499 sort in number order and
  // f9999 comes last.
  for (int i = 0; i < 500; ++i) sx::test::put_file(d / ("f" + std::to_string(1000 + i)), "");
  auto r = sx::list_dir_text(d.path().string());
  ASSERT_TRUE(r);
  // One newline follows the heading and 499 separate the 500 entries.
  EXPECT_EQ(std::count(r->begin(), r->end(), '\n'), 500);
  EXPECT_EQ(r->find("还有"), std::string::npos);
  sx::test::put_file(d / "f9999", "");
  r = sx::list_dir_text(d.path().string());
  EXPECT_NE(r->find(" 里有 501 项：\n"), std::string::npos);
  EXPECT_TRUE(r->ends_with("\n……还有 1 项没列出"));
  EXPECT_EQ(r->find("f9999"), std::string::npos);
}

TEST(ListDirText, EmptyAndFailures) {
  sx::test::TempDir d;
  fs::create_directories(d / "empty");
  EXPECT_EQ(*sx::list_dir_text((d / "empty").string()), (d / "empty").string() + " 里有 0 项：\n");
  sx::test::put_file(d / "f.txt", "x");
  // The lambda runs at once for each path, so a failed ASSERT leaves only that round and the
  // remaining paths are still tested.
  for (std::string p : {(d / "missing").string(), (d / "f.txt").string(), std::string()}) [&] {
    SCOPED_TRACE("p = " + ::testing::PrintToString(p));
    auto r = sx::list_dir_text(p);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(r.error().starts_with("打不开文件夹：")) << r.error();
  }();
}

TEST(DescribeFileForRead, FolderPictureTextAndErrors) {
  sx::test::TempDir d;
  sx::test::put_file(d / "sub/a.txt", "hello");
  auto folder = sx::describe_file_for_read((d / "sub").string());
  EXPECT_EQ(*folder, *sx::list_dir_text((d / "sub").string()));
  EXPECT_EQ(*sx::describe_file_for_read((d / "sub/a.txt").string()),
            "文件 " + (d / "sub/a.txt").string() + " 的内容：\n\nhello");

  sx::Image img = sx::Image::make(4, 4, 3, sx::SampleType::U8);
  auto png = sx::encode_jpeg_q85(img);
  ASSERT_TRUE(png);
  sx::test::put_file(d / "p.jpg", *png);
  EXPECT_EQ(*sx::describe_file_for_read((d / "p.jpg").string()),
            (d / "p.jpg").string() + " 是一张图片（" + std::to_string(png->size()) + " 字节）。图片内容需要用户在对话里上传后才能看。");

  auto missing = sx::describe_file_for_read((d / "none.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "找不到这个文件，它可能已被移动、改名或删除");
}

TEST(DescribeFileForRead, NeverReadsDevicesOrPipes) {
  sx::test::TempDir d;
  // The pipe has no writer, so an ordinary blocking open for reading would hang, while /dev/zero
  // never reaches an end.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  for (std::string p : {std::string("/dev/zero"), (d / "fifo").string()}) [&] {
    SCOPED_TRACE("p = " + ::testing::PrintToString(p));
    auto r = sx::describe_file_for_read(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "读取失败：不是普通文件");
  }();
}

}  // namespace
