// The lines written on the terminal for a person follow the session's language.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/terminal_text.hpp"

namespace sx::shell {
namespace {

TEST(TerminalText, LanguageFromTheSessionNamesByThePageRule) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"en_US.UTF-8", "en_US", "en.UTF-8", "en", "C"}, "en"},
      {{"zh_CN.UTF-8", "zh_CN", "zh", "C"}, "zh"},
      {{"zh_TW", "zh", "C"}, "zh-TW"},
      {{"zh_HK.UTF-8", "C"}, "zh-TW"},
      {{"zh-Hant", "C"}, "zh-TW"},
      {{"ja_JP.UTF-8", "ja", "C"}, "ja"},
      {{"ko_KR", "C"}, "ko"},
      {{"de_DE.UTF-8", "de", "ko", "C"}, "ko"},  // the first that names one of ours
      {{"pt_BR", "C"}, "en"},
      {{"C.UTF-8", "C"}, "en"},
      {{}, "en"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& n : c.names) joined += n + " ";
    EXPECT_EQ(terminal_lang(c.names), c.want) << joined;
  }
}

// Counts the printf conversions, in order.
std::string conversions(std::string_view f) {
  std::string out;
  for (size_t i = 0; i + 1 < f.size(); ++i)
    if (f[i] == '%') out += f[++i];
  return out;
}

TEST(TerminalText, EveryLineTranslatedWithTheSameConversions) {
  const auto sources = terminal_sources();
  ASSERT_GE(sources.size(), 6u);
  for (auto zh : sources) {
    EXPECT_EQ(terminal_text(zh, "zh"), std::string(zh));
    for (const char* lang : {"zh-TW", "en", "ja", "ko"}) {
      const std::string t = terminal_text(zh, lang);
      EXPECT_NE(t, std::string(zh)) << lang << ": " << zh;
      EXPECT_EQ(conversions(t), conversions(zh)) << lang << ": " << t;
      EXPECT_EQ(t.back(), '\n') << lang << ": " << t;
    }
  }
  EXPECT_EQ(terminal_text("Sarvenix 已在运行，已切换到它的窗口\n", "en"),
            "Sarvenix is already running; switched to its window\n");
  // A line without a translation stays as written.
  EXPECT_EQ(terminal_text("别的\n", "en"), "别的\n");
}

}  // namespace
}  // namespace sx::shell
