#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sx {

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Trims characters with the Unicode White_Space property at both ends.
std::string trim_unicode(std::string_view s);
// Trims them at the end only.
std::string_view trim_end_unicode(std::string_view s);
// Blank: nothing left after trim_unicode.
bool is_blank(std::string_view s);
// Trims ASCII white space (space, tab, CR, LF, VT, FF).
std::string trim_ascii(std::string_view s);

bool starts_with(std::string_view s, std::string_view p);
bool ends_with(std::string_view s, std::string_view p);
std::string to_lower_ascii(std::string_view s);

// An unsigned decimal number with an optional leading "+"; nothing for any
// other character, an empty text or an overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// The text of errno, as the system says it.
std::string errno_text(int err);

}  // namespace sx
