#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace sx::shell {

// The language of the few lines written on the terminal for a person (not
// the developer log): "zh", "zh-TW", "en", "ja" or "ko", chosen from the
// session's language names (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, in GLib's
// order) by the same rule as the page; "en" when none names one of ours.
std::string terminal_lang(const std::vector<std::string>& names);

// The printf format of one of those lines in lang, given its Chinese
// source; a source without a translation comes back unchanged. Every
// translation takes the same conversions in the same order as its source.
std::string terminal_text(std::string_view zh, std::string_view lang);

// terminal_text in the session's language.
std::string terminal_text(std::string_view zh);

// The sources that have translations, for tests.
std::vector<std::string_view> terminal_sources();

}  // namespace sx::shell
