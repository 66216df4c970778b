#pragma once
// Text of Office documents (the zip containers of Word, PowerPoint, Excel).
#include <cstddef>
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
  // Text stops growing at this many characters: one shared string can be
  // referenced by every cell of a sheet, so the output is not bounded by
  // what was decompressed.
  std::size_t chars = 1u << 20;
  // A spreadsheet reads at most this many shared strings and this many
  // cells: a few bytes of XML ("<si>", "<c />") make one, and empty ones add
  // no text, so the text's bound alone does not bound the work. Reading
  // stops where either runs out, with the text gathered until then.
  std::size_t shared_strings = 1u << 20;
  std::size_t cells = 1u << 20;
};

// The document's text, or a user-facing error text.
std::expected<std::string, std::string> extract_office_text(std::string_view bytes, OfficeKind kind,
                                                            const OfficeLimits& lim = {});

inline constexpr std::size_t kNoTextLimit = static_cast<std::size_t>(-1);

// Text of one WordprocessingML/DrawingML part; `prefix` is "w" or "a". At
// most `max_chars` characters are built.
std::string extract_wordml_text(std::string_view xml, std::string_view prefix,
                                std::size_t max_chars = kNoTextLimit);
// The shared strings in order, at most `max_count` of them; `cut` (when
// given) tells whether more followed.
std::vector<std::string> read_shared_strings(std::string_view xml, std::size_t max_count = kNoTextLimit,
                                             bool* cut = nullptr);
std::uint32_t slide_number(std::string_view name);
std::uint32_t sheet_number(std::string_view name);
// The rows of one worksheet as TAB-separated lines, at most `max_chars`
// characters of them.
std::string sheet_rows_text(std::string_view xml, const std::vector<std::string>& shared,
                            std::size_t max_chars = kNoTextLimit);

}  // namespace sx
