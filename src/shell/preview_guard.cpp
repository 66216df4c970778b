// The rules that keep previewed pages away from this computer's and the
// local network's addresses, compiled once per start; a preview is shown
// only once they are in place.
#include <filesystem>
#include <memory>

#include "shell/preview_rules.hpp"
#include "shell/shell_internal.hpp"
#include "util/paths.hpp"

namespace sx::shell {

void Shell::guard_previews() {
  // Compiled into the data folder, one program's at a time, and replaced at
  // each start: a folder of this run's own under /tmp stayed behind for
  // good whenever the program was killed.
  std::string store_dir;
  std::error_code ec;
  const auto kept = data_dir() / "preview-rules";
  if (std::filesystem::create_directories(kept, ec) || std::filesystem::is_directory(kept, ec)) {
    store_dir = kept.string();
  } else {
    std::string err;
    const std::string& dir = session_dir(&err);
    if (dir.empty()) {
      on_preview_guard(nullptr, err);
      return;
    }
    store_dir = dir + "/filters";
  }
  auto* store = webkit_user_content_filter_store_new(store_dir.c_str());
  const std::string rules = preview_block_rules(std::string(kOrigin) + "/__preview/");
  GBytes* src = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(
      store, "preview", src, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer p) {
        std::unique_ptr<ShellRef> job(static_cast<ShellRef*>(p));
        GError* e = nullptr;
        WebKitUserContentFilter* f =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(o), res, &e);
        if (*job->alive) job->self->on_preview_guard(f, f ? "" : (e ? e->message : "?"));
        if (f) webkit_user_content_filter_unref(f);
        if (e) g_error_free(e);
        g_object_unref(o);
      },
      new ShellRef{alive_, this});
  g_bytes_unref(src);
  // A compiler that never answers must not hold previews for good.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 15000,
      [](gpointer p) -> gboolean {
        auto* job = static_cast<ShellRef*>(p);
        if (*job->alive) job->self->on_preview_guard(nullptr, "timed out");
        return G_SOURCE_REMOVE;
      },
      new ShellRef{alive_, this}, [](gpointer p) { delete static_cast<ShellRef*>(p); });
}

void Shell::on_preview_guard(WebKitUserContentFilter* filter, const std::string& error) {
  // Rules that arrive late still count; a failure only settles a wait.
  if (filter) {
    if (!preview_filter_) preview_filter_ = webkit_user_content_filter_ref(filter);
    preview_guard_ = Guard::Ready;
  } else if (preview_guard_ == Guard::Pending) {
    preview_guard_ = Guard::Failed;
    preview_guard_error_ = error;
  }
  auto waiting = std::move(waiting_previews_);
  waiting_previews_.clear();
  for (auto& w : waiting) w();
}

// A preview asked for while the rules are still being compiled waits for
// them; without them it is refused with the reason.
void Shell::show_guarded_preview(const nlohmann::json& args, Reply reply) {
  std::string html = args.contains("html") && args["html"].is_string() ? args["html"].get<std::string>() : std::string();
  auto show = [this, html = std::move(html), rect = args.value("rect", nlohmann::json::object()), reply]() {
    if (preview_guard_ != Guard::Ready)
      return reply(reply_err("预览的网络限制没能启用：" + preview_guard_error_));
    preview_show(html, rect);
    reply(reply_ok(nullptr));
  };
  if (preview_guard_ == Guard::Pending) waiting_previews_.push_back(std::move(show));
  else show();
}

}  // namespace sx::shell
