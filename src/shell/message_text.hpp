#pragma once
#include <string>
#include <string_view>

namespace sx::shell {

// A page message as JSON text with every lone UTF-16 surrogate (an escape
// with no partner, or its bytes) replaced by U+FFFD. The page cuts and
// builds text in UTF-16 units, so half an emoji is an ordinary mishap, not
// a malformed message.
std::string mend_lone_surrogates(std::string_view json);

}  // namespace sx::shell
