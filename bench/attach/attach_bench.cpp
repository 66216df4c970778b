// Attachment speed beside the tools a user would otherwise reach for: PDF
// text of a 200-page document against pdftotext, and a 6000×4000 photo to a
// 1568-pixel JPEG data URL against ImageMagick's convert. Inputs are made
// here, in a temporary folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "attach/attachment.hpp"
#include "attach/fixtures.hpp"
#include "attach/image.hpp"
#include "util/process.hpp"
#include "../best_of.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using sx::bench::best_of;

// Makes a PDF and a JPEG in a temporary folder, then times load_attachment on each and an outside
// command on the same file. A load counts as good when its error text is empty, a command when
// tool returns true, and best_of turns those results into a time. report divides our time by the
// other, so below 1 means ours was faster. One random generator feeds the page text first and the
// photo grain second, so a change to the text also changes the photo.
bool tool(const std::string& program, std::vector<std::string> args) {
  sx::ProcessSpec how;
  how.program = program;
  how.args = std::move(args);
  sx::RunOptions ro;
  ro.timeout = std::chrono::minutes(5);
  // 256 MiB. pdftotext is told to write to "-", its standard output, so the text of the whole
  // document has to fit here.
  ro.max_output = 256u << 20;
  return sx::run_process(how, ro).ok();
}

void report(const char* what, double ours, const char* other, double theirs, double target) {
  double ratio = ours / theirs;
  std::printf("%-34s ours %7.3f s   %-10s %7.3f s   ratio %.2f (target <= %.2f) %s\n", what, ours, other, theirs,
              ratio, target, ratio <= target ? "ok" : "SLOWER");
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number; max lifts that to one run.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fs::path dir = fs::temp_directory_path() / ("sx-attach-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // A 200-page document, 50 lines of prose a page.
  std::vector<std::vector<std::string>> pages(200);
  std::mt19937 rng(1);
  const char* words[] = {"model", "memory", "context", "layer", "token", "weights", "quantised", "server",
                         "download", "attachment", "the", "of", "and", "with", "runs", "fast"};
  for (auto& p : pages)
    for (int l = 0; l < 50; ++l) {
      std::string line;
      for (int w = 0; w < 12; ++w) line += std::string(words[rng() % 16]) + " ";
      p.push_back(line);
    }
  fs::path pdf = dir / "doc.pdf";
  // The unnamed stream closes at the end of this statement, so the whole file is written before
  // the first load.
  std::ofstream(pdf, std::ios::binary) << sx::test::make_pdf(pages);

  sx::LoadOptions opt;
  opt.pdf.helper = SX_PDF_HELPER;
  double ours_pdf = best_of(runs, [&] { return sx::load_attachment(pdf.string(), opt).error.empty(); });
  double pdftotext = best_of(runs, [&] { return tool("pdftotext", {pdf.string(), "-"}); });
  report("PDF text, 200 pages", ours_pdf, "pdftotext", pdftotext, 1.2);

  // A 6000×4000 photo-like picture: smooth gradients with grain.
  sx::Image img = sx::Image::make(6000, 4000, 3, sx::SampleType::U8);
  for (std::uint32_t y = 0; y < 4000; ++y)
    for (std::uint32_t x = 0; x < 6000; ++x) {
      std::uint8_t* p = img.u8.data() + (size_t(y) * 6000 + x) * 3;
      int grain = static_cast<int>(rng() % 24);
      // x / 24 ends at 249 and grain at 23, so the sum can reach 272, which the mask wraps to 16.
      p[0] = static_cast<std::uint8_t>((x / 24 + grain) & 0xFF);
      p[1] = static_cast<std::uint8_t>((y / 16 + grain) & 0xFF);
      p[2] = static_cast<std::uint8_t>(((x + y) / 40 + grain) & 0xFF);
    }
  fs::path photo = dir / "photo.jpg";
  std::ofstream(photo, std::ios::binary) << *sx::encode_jpeg_q85(img);
  // Lets go of 72,000,000 bytes of raw pixels before the timing starts.
  img = {};
  fs::path out = dir / "convert-out.jpg";
  double ours_jpg = best_of(runs, [&] { return sx::load_attachment(photo.string(), opt).error.empty(); });
  double convert = best_of(runs, [&] {
    // convert fits the picture inside this box and keeps its shape: 6000×4000 becomes 1568×1045.
    return tool("convert", {photo.string(), "-resize", "1568x1568", "-quality", "85", out.string()});
  });
  report("6000x4000 JPEG to 1568 data URL", ours_jpg, "convert", convert, 1.0);

  fs::remove_all(dir);
  return 0;
}
