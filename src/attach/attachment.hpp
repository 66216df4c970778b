#pragma once
// Files turned into chat input: pictures as JPEG data URLs, documents and
// text files as text.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "attach/pdf_text.hpp"

namespace sx {

struct Attachment {
  std::string name;
  std::string path;
  std::string kind;  // "image", "text", or empty when the file could not be read
  std::string data;  // JPEG data URL or text; empty whenever error is set
  std::uint64_t bytes = 0;
  std::uint64_t chars = 0;
  bool truncated = false;
  std::string error;  // empty when loaded
};

nlohmann::ordered_json attachment_json(const Attachment& a);

constexpr std::uint64_t kAttachmentMaxBytes = 62914560;
constexpr std::size_t kAttachmentMaxChars = 120000;
constexpr std::uint32_t kAttachmentImageSide = 1568;

const std::vector<std::string>& text_extensions();
// Offered by the file dialog.
const std::vector<std::string>& attachment_extensions();

struct LoadOptions {
  std::uint64_t max_bytes = kAttachmentMaxBytes;
  PdfOptions pdf;
};

// One file; every problem is reported in the entry's error. Blocking.
Attachment load_attachment(const std::string& path, const LoadOptions& opt = {});
// The same for bytes already read from `path` by the caller (who chose how to
// open it); the path gives the name and the kind.
Attachment attachment_from_bytes(const std::string& path, std::string bytes, const LoadOptions& opt = {});

// A picture pasted from the clipboard (the bytes its owner offered) as a
// JPEG data URL of at most kAttachmentImageSide, or the text to show. One
// whose header states more than kMaxPastePixels is refused before any of it
// is decoded: its pixels would take gigabytes.
constexpr std::uint64_t kMaxPastePixels = 40'000'000;
std::expected<std::string, std::string> pasted_picture(std::string_view bytes);

}  // namespace sx
