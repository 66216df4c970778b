#pragma once
// Web page bytes to text a model can read.
#include <string>
#include <string_view>

namespace sx {

// The body as UTF-8 text, in the charset the content type (lower-cased,
// possibly empty) or else the first 2048 bytes of the page name; a byte order
// mark wins over both. Unknown or missing charsets fall back to
// decode_text_bytes. Never fails.
std::string decode_web_text(std::string_view body, std::string_view content_type);

// The canonical name of the encoding a charset label names on the web, or
// empty when it names none.
std::string_view web_encoding_for_label(std::string_view label);

// An HTML page as plain lines: scripts, styles, noscript, svg and the head
// removed, block ends turned into line breaks, tags stripped, entities
// decoded, white space collapsed, at most one blank line in a row.
std::string html_to_text(std::string_view html);

// Appends the text with every run of white space made one space and both
// ends trimmed.
void append_collapsed(std::string_view text, std::string& out);

}  // namespace sx
