#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sx {

// Bytes as UTF-8 text, each maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Trims characters with the Unicode White_Space property at both ends.
std::string trim_unicode(std::string_view s);
// The same at the end only; leading white space stays.
std::string trim_end_unicode(std::string_view s);
bool is_unicode_white_space(char32_t c);
// The code point at s[i] and its length in bytes; an invalid byte counts as
// one U+FFFD.
size_t utf8_next(std::string_view s, size_t i, char32_t* cp);
// The first `n` characters (code points, not bytes) of a text.
std::string first_chars(std::string_view s, size_t n);
// Blank: nothing left after trim_unicode.
bool is_blank(std::string_view s);
// Trims ASCII white space (space, tab, CR, LF, VT, FF).
std::string trim_ascii(std::string_view s);

bool starts_with(std::string_view s, std::string_view p);
bool ends_with(std::string_view s, std::string_view p);
std::string to_lower_ascii(std::string_view s);
// Unicode simple lower case, code point by code point; invalid bytes become
// U+FFFD.
std::string to_lower_unicode(std::string_view s);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// An unsigned decimal number with an optional leading "+"; nothing for any
// other character, an empty text or an overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// A size for people: whole MB below 1 GB (never "0 MB" for something that is
// there), else GB with one decimal. 1 GB is 2^30 bytes.
std::string size_text(double bytes);

// The text of errno, as the system says it.
std::string errno_text(int err);

}  // namespace sx
