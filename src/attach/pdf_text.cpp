#include "attach/pdf_text.hpp"

#include <unistd.h>

#include <filesystem>

#include "util/process.hpp"
#include "util/text.hpp"

namespace sx {

std::string default_pdf_helper() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "sarvenix-pdftext";
  return (exe.parent_path() / "sarvenix-pdftext").string();
}

std::expected<std::string, std::string> extract_pdf_text(std::string_view bytes, const PdfOptions& opt) {
  ProcessSpec how;
  how.program = opt.helper.empty() ? default_pdf_helper() : opt.helper;
  // The helper ends itself should we end first without reaping it.
  how.args = {std::to_string(::getpid())};
  how.stdin_data.assign(bytes);
  RunOptions ro;
  ro.timeout = opt.timeout;
  ro.max_output = opt.max_output;
  RunResult r = run_process(how, ro, opt.stop);
  if (!r.started) return std::unexpected("PDF 读取失败：" + r.start_error);
  // The output is cut at the cap, perhaps inside a character; the texts
  // travel on as JSON, which needs whole UTF-8.
  if (!r.timed_out && !r.cancelled && r.exit_code == 0)
    return is_valid_utf8(r.out) ? std::move(r.out) : utf8_lossy(r.out);
  if (!r.timed_out && !r.cancelled && r.exit_code == 3)
    return std::unexpected("PDF 读取失败：" + utf8_lossy(r.out));
  if (r.timed_out) {
    auto secs = (opt.timeout.count() + 999) / 1000;
    return std::unexpected("PDF 读取超时（超过 " + std::to_string(secs) + " 秒），可以截图后按图片上传");
  }
  return std::unexpected("PDF 读取失败（文件格式特殊），可以截图后按图片上传");
}

}  // namespace sx
