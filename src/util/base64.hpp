#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace sx {

// Standard Base64 (RFC 4648 section 4) with padding; white space is not
// allowed. The error names the first offending position.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// Appends the standard Base64 (RFC 4648 section 4, padded) of `bytes` to
// `out`, so a data URL is built without copying its body again.
void base64_encode_append(std::string& out, std::string_view bytes);

}  // namespace sx
