// load_attachments and pick_attachments.
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "attach/attachment.hpp"
#include "attach/attach_commands.hpp"

namespace sx {

// "*.[jJ][pP][gG]": the dialog's patterns are matched case by case, and
// cameras name their photos .JPG.
std::string any_case_pattern(const std::string& ext) {
  // Each lowercase letter becomes a two-letter bracket set and other characters pass through, so
  // "ps1" gives "*.[pP][sS]1".
  std::string p = "*.";
  for (char c : ext) {
    if (c >= 'a' && c <= 'z') {
      p += '[';
      p += c;
      p += static_cast<char>(c - 'a' + 'A');
      p += ']';
    } else {
      p += c;
    }
  }
  return p;
}

CmdResult load_attachment_list(App& app, std::vector<std::string> paths, std::stop_token stop,
                               const LoadOptions& opt) {
  // The caller's options are const, so the stop token goes into a copy, which carries it on to the
  // PDF extraction.
  LoadOptions with_stop = opt;
  with_stop.pdf.stop = stop;
  // The job owns its paths and options, because this call can return on a stop or a timeout while
  // the loading is still running.
  auto job = app.rt.blocking([paths = std::move(paths), opt = std::move(with_stop)] {
    std::vector<Attachment> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(load_attachment(p, opt));
    return out;
  });
  // Every PDF run has its own limit; this bounds a long list of them.
  auto list = job.wait(stop, std::chrono::minutes(15));
  if (!list) {
    // The order matters: a failed job reports its own text, an empty result without a stop request
    // is a timeout, and what remains is a cancel.
    if (job.failed()) return std::unexpected(job.error_text());
    if (!stop.stop_requested()) return std::unexpected(std::string("读取附件超时"));
    return std::unexpected("已取消");
  }
  OJson arr = OJson::array();
  // A file that failed still has an entry with its error, so the array matches the paths in length
  // and order.
  for (const auto& a : *list) arr.push_back(attachment_json(a));
  return arr;
}

CmdResult pick_attachment_list(App& app, std::stop_token stop, const LoadOptions& opt) {
  auto job = app.rt.blocking([&app, stop] {
    std::vector<std::string> patterns;
    for (const auto& e : attachment_extensions()) patterns.push_back(any_case_pattern(e));
    return app.dialogs.pick_files("选择图片或文档", {FileFilter{"图片和文档", patterns}}, stop);
  });
  auto paths = job.wait(stop);
  if (!paths) {
    // Without a failure, an empty result is reported as a cancel, and nothing is loaded.
    if (job.failed()) return std::unexpected(job.error_text());
    return std::unexpected("已取消");
  }
  return load_attachment_list(app, std::move(*paths), stop, opt);
}

namespace {

CmdResult load_attachments_cmd(CallContext& c, Args& a) {
  auto paths = a.strings("paths");
  // The arguments are checked after the read, since a bad "paths" shows up in the state of `a`.
  if (!a.ok()) return args_failed(a);
  return load_attachment_list(c.app, std::move(paths), c.stop, {});
}

CmdResult pick_attachments_cmd(CallContext& c, Args&) { return pick_attachment_list(c.app, c.stop, {}); }

}  // namespace

void register_attach_commands(CommandTable& t) {
  t.add("load_attachments", RunKind::Task, load_attachments_cmd);
  t.add("pick_attachments", RunKind::Task, pick_attachments_cmd);
}

}  // namespace sx
