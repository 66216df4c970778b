#include "shell/dialog_lang.hpp"

#include <libintl.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>

// gettext keeps what it has looked up; a change of LANGUAGE is seen only
// once this counter moves (the documented way to switch at run time).
extern "C" int _nl_msg_cat_cntr;

namespace sx::shell {

std::string gettext_language(std::string_view page_lang) {
  if (page_lang == "zh") return "zh_CN";
  if (page_lang == "zh-TW") return "zh_TW";
  if (page_lang == "en" || page_lang == "ja" || page_lang == "ko") return std::string(page_lang);
  return {};
}

void prepare_dialog_language() {
  const char* cur = setlocale(LC_MESSAGES, nullptr);
  if (!cur || !std::strcmp(cur, "C") || !std::strcmp(cur, "POSIX")) {
    // The same messages as "C", but a locale in which LANGUAGE counts.
    if (!setlocale(LC_MESSAGES, "C.UTF-8")) setlocale(LC_MESSAGES, "C.utf8");
  }
  // From here on a change only replaces the value of an existing entry.
  if (!std::getenv("LANGUAGE")) setenv("LANGUAGE", "", 0);
}

void use_dialog_language(std::string_view page_lang) {
  std::string want = gettext_language(page_lang);
  if (want.empty()) return;
  const char* cur = std::getenv("LANGUAGE");
  if (cur && want == cur) return;
  setenv("LANGUAGE", want.c_str(), 1);
  ++_nl_msg_cat_cntr;
}

}  // namespace sx::shell
