#pragma once
// Text from outside bytes: files, program output, web pages.
#include <cstddef>
#include <string>
#include <string_view>

namespace sx {

// Bytes of unknown encoding as UTF-8 text; never fails. A byte order mark
// decides UTF-8/UTF-16; otherwise valid UTF-8 is kept, then GBK is tried,
// then UTF-8 with replacement characters.
std::string decode_text_bytes(std::string_view bytes);

// The same for the first bytes of a longer stream (output cut at a limit):
// a character cut in two at the end is left out before the encoding is
// decided, so the cut alone never makes UTF-8 look like another encoding.
std::string decode_text_prefix(std::string_view bytes);

// Removes everything from a "<" up to and including the next ">".
std::string strip_tags(std::string_view s);

// Decodes the few entities met in XML and HTML; "&amp;" last, so an escaped
// entity is decoded only once.
std::string decode_xml_entities(std::string_view s);

// The WHATWG GBK (gb18030) decoder. `malformed` tells whether any sequence
// had to be replaced by U+FFFD.
std::string decode_gbk(std::string_view bytes, bool* malformed);

// Characters (Unicode scalar values) of a UTF-8 text.
std::size_t utf8_chars(std::string_view s);
// The first `n` characters of a UTF-8 text.
std::string_view utf8_prefix(std::string_view s, std::size_t n);

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace sx
