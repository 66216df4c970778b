#pragma once
#include <string>
#include <string_view>

namespace sx::shell {

// GTK words its own parts of the program's dialogs (buttons, a file
// chooser's places and columns) through gettext, in the session's language;
// the page may show another. These make those words follow the page.

// The gettext language name for one of the page's codes ("zh", "zh-TW",
// "en", "ja", "ko"); empty for anything else.
std::string gettext_language(std::string_view page_lang);

// Once, before the program starts its threads: gettext heeds LANGUAGE only
// outside the "C" locale, and a later first setenv of LANGUAGE could move
// the environment under a thread reading it.
void prepare_dialog_language();

// On the UI thread, before a dialog is built: GTK's words (and the C
// library's messages) from now on in the page's language. An unknown code
// changes nothing.
void use_dialog_language(std::string_view page_lang);

}  // namespace sx::shell
