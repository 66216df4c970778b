#include <gtest/gtest.h>

#include "shell/clipboard_words.hpp"

namespace {

// A picture kind we cannot attach is named as people know it: its type's
// name without the "x-" of an unregistered type or the "+xml" of its form.
TEST(ClipboardWords, APictureKindIsNamedPlainly) {
  struct Case {
    std::vector<std::string> types;
    const char* kind;
  };
  const Case cases[] = {
      {{"TARGETS", "TIMESTAMP", "image/x-portable-pixmap"}, "PORTABLE-PIXMAP"},
      {{"image/x-xcf"}, "XCF"},
      {{"image/x-MS-bmp"}, "MS-BMP"},
      {{"TARGETS", "image/svg+xml"}, "SVG"},
      {{"image/tiff", "image/x-xcf"}, "TIFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(sx::shell::clipboard_unpasted(c.types),
              std::string("剪贴板里的图片是 ") + c.kind + " 格式，不能直接粘贴；请另存为 PNG 或 JPEG 后再粘贴或拖进窗口");
  }
}

}  // namespace
