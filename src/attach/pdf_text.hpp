#pragma once
// Text of PDF documents, read by a helper process with a time limit.
#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

namespace sx {

struct PdfOptions {
  std::string helper;  // empty: "sarvenix-pdftext" beside our executable
  std::chrono::milliseconds timeout{60000};
  std::size_t max_output = 256u << 20;
  std::stop_token stop;  // a stop request kills the helper
};

// The helper's path beside the running executable.
std::string default_pdf_helper();

// The text of all pages in page order, or a user-facing error text. A crash
// or a hang of the PDF library ends only the helper.
std::expected<std::string, std::string> extract_pdf_text(std::string_view bytes,
                                                         const PdfOptions& opt = {});

}  // namespace sx
