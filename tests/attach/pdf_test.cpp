#include "attach/pdf_text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "attach/fixtures.hpp"
#include "support/test_app.hpp"

namespace {

using namespace std::chrono_literals;

TEST(PdfText, PagesInOrder) {
  auto pdf = sx::test::make_pdf({{"Hello first page", "second line"}, {"Page two (here)"}});
  auto r = sx::extract_pdf_text(pdf);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto a = r->find("Hello first page"), b = r->find("second line"), c = r->find("Page two (here)");
  EXPECT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(c, std::string::npos);
}

TEST(PdfText, BrokenDocumentsGiveTheirTextAndWeCarryOn) {
  for (std::string bad : {std::string("%PDF-1.4\nnot really a pdf"), std::string("\x00\x01\x02", 3), std::string()}) [&] {
    SCOPED_TRACE("bad = " + ::testing::PrintToString(bad));
    auto r = sx::extract_pdf_text(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("PDF 读取失败：")) << r.error();
    EXPECT_GT(r.error().size(), std::string("PDF 读取失败：").size());
  }();
  // Still here, and the next document reads.
  EXPECT_TRUE(sx::extract_pdf_text(sx::test::make_pdf({{"after"}})).has_value());
}

// Stand-ins for a PDF library that hangs or crashes on a file.
std::string script(const sx::test::TempDir& d, const char* name, const std::string& body) {
  auto p = d / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
  return p.string();
}

TEST(PdfText, HangsAndCrashesStayInTheHelper) {
  sx::test::TempDir d;
  const std::string special = "PDF 读取失败（文件格式特殊），可以截图后按图片上传";
  // Taking too long is told apart from a file the library cannot read.
  const std::string slow = "PDF 读取超时（超过 1 秒），可以截图后按图片上传";
  sx::PdfOptions opt;
  opt.timeout = 500ms;

  // The helpers would hang for minutes: far from the bounds below.
  opt.helper = script(d, "hang", "cat >/dev/null; sleep 300");
  auto t0 = std::chrono::steady_clock::now();
  auto r = sx::extract_pdf_text(sx::test::make_pdf({{"x"}}), opt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_EQ(r.error(), slow);

  // Hanging before it reads its input: the writer must not block either.
  opt.helper = script(d, "deaf", "sleep 300");
  t0 = std::chrono::steady_clock::now();
  r = sx::extract_pdf_text(std::string(8 << 20, 'x'), opt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_EQ(r.error(), slow);

  // A stop request (the program shutting down) ends the wait at once.
  opt.timeout = 300s;
  opt.helper = script(d, "hang2", "cat >/dev/null; sleep 300");
  std::stop_source src;
  opt.stop = src.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    src.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sx::extract_pdf_text("%PDF", opt).error(), special);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  opt.stop = {};

  opt.timeout = 10s;
  opt.helper = script(d, "crash", "cat >/dev/null; kill -SEGV $$");
  EXPECT_EQ(sx::extract_pdf_text("%PDF", opt).error(), special);

  opt.helper = (d / "missing").string();
  EXPECT_TRUE(sx::extract_pdf_text("%PDF", opt).error().starts_with("PDF 读取失败："));
}

TEST(PdfText, OutputCutInsideACharacterStaysValidText) {
  sx::test::TempDir d;
  sx::PdfOptions opt;
  opt.helper = script(d, "cjk", "cat >/dev/null; printf '\\344\\270\\255\\346\\226\\207'");
  opt.max_output = 4;
  EXPECT_EQ(*sx::extract_pdf_text("%PDF", opt), "中\xEF\xBF\xBD");
  opt.max_output = 1 << 20;
  EXPECT_EQ(*sx::extract_pdf_text("%PDF", opt), "中文");
}

}  // namespace
