/*
 * Checks on raw JSON text that mend_lone_surrogates replaces a surrogate half standing alone and
 * leaves the rest of each sample as it was.
 */
#include "shell/message_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MessageText, LoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    const char* what;
    std::string in, want;
  } cases[] = {
      {"a pair stays", R"({"a":"x\ud83d\ude00"})", R"({"a":"x\ud83d\ude00"})"},
      {"high at the end of a string", R"({"a":"x\ud83d"})", R"({"a":"x\ufffd"})"},
      {"high before a letter", R"({"a":"\uD83Dx"})", R"({"a":"\ufffdx"})"},
      {"low alone", R"({"a":"\udc00y"})", R"({"a":"\ufffdy"})"},
      {"two highs", R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
      {"an escaped backslash before u", R"(["\\ud83d"])", R"(["\\ud83d"])"},
      {"other escapes", R"(["\n\"\u00e9"])", R"(["\n\"\u00e9"])"},
      {"a surrogate as bytes", std::string("[\"a\xED\xA0\xBD\"]"), "[\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"a backslash at the very end", "\"\\", "\"\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(sx::shell::mend_lone_surrogates(c.in), c.want) << c.what;
}

}  // namespace
