#pragma once
#include <string>
#include <vector>

namespace sx::shell {

// Why a paste brings nothing, from the types the clipboard offers when it
// holds no picture we decode and no text: a kind of picture we cannot
// attach, a copy of files we cannot read, or something else. Empty when the
// clipboard offers nothing at all.
std::string clipboard_unpasted(const std::vector<std::string>& types);

}  // namespace sx::shell
