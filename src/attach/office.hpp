#pragma once
// Text of Office documents (the zip containers of Word, PowerPoint, Excel).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sx {

enum class OfficeKind { Docx, Pptx, Xlsx };

struct OfficeLimits {
  // No entry is decompressed beyond this, nor all entries together beyond
  // `total`: a small archive can unpack to gigabytes.
  std::uint64_t entry = 62914560;
  std::uint64_t total = 4 * 62914560ull;
};

// The document's text, or a user-facing error text.
std::expected<std::string, std::string> extract_office_text(std::string_view bytes, OfficeKind kind,
                                                            const OfficeLimits& lim = {});

// Text of one WordprocessingML/DrawingML part; `prefix` is "w" or "a".
std::string extract_wordml_text(std::string_view xml, std::string_view prefix);
std::vector<std::string> read_shared_strings(std::string_view xml);
std::uint32_t slide_number(std::string_view name);
std::uint32_t sheet_number(std::string_view name);
// The rows of one worksheet as TAB-separated lines.
std::string sheet_rows_text(std::string_view xml, const std::vector<std::string>& shared);

}  // namespace sx
