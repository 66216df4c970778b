// The page's web process ending under a running program (a crash, the
// out-of-memory killer, a stray signal): the window would otherwise keep its
// last picture, or go blank, while the work the page asked for runs on for
// nobody. The work is ended, the page is loaded again from what is saved and
// told why; a page that keeps dying is not reloaded in a loop.
#include "app/page_work.hpp"
#include "shell/shell_internal.hpp"

namespace sx::shell {

namespace {

// This many ends within the window below stop the reloading: the cause
// (memory, a page that crashes as it starts) is then still there.
constexpr std::size_t kEndsBeforeGivingUp = 3;
constexpr gint64 kEndsWindowUs = 60 * G_USEC_PER_SEC;

void web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  static_cast<Shell*>(self)->on_web_process_ended(reason);
}

const char* reason_name(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "memory";
    default: return "ended";
  }
}

// The dead page's alert() and confirm() boxes answer nobody now: they go as
// if cancelled, rather than stay over the page that comes back.
void cancel_page_message_boxes(GtkWidget* window) {
  GList* tops = gtk_window_list_toplevels();
  g_list_foreach(tops, [](gpointer w, gpointer) { g_object_ref(w); }, nullptr);
  for (GList* l = tops; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (GTK_IS_MESSAGE_DIALOG(w) && gtk_window_get_transient_for(w) == GTK_WINDOW(window))
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
  }
  g_list_free_full(tops, g_object_unref);
}

}  // namespace

std::string stopped_page_address() { return std::string(kOrigin) + "/stopped.html"; }

bool is_stopped_page_address(std::string_view uri) {
  size_t end = uri.find_first_of("?#");
  return uri.substr(0, end) == stopped_page_address();
}

void Shell::connect_web_process_end() {
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(web_process_terminated_cb), this);
}

bool Shell::on_stopped_page() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && is_stopped_page_address(uri);
}

void Shell::on_web_process_ended(WebKitWebProcessTerminationReason reason) {
  // A closing window does not come back: its save's bound still ends the
  // program, and its flush call fails at once with the page gone.
  if (closing_ || !window_ || !view_) return;
  // Ended by the program itself (a view being torn down) is no failure.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  g_printerr("sarvenix: the page's web process ended (%s)\n", reason_name(reason));
  // Nothing can answer what was queued for the dead page, nor take the
  // events meant for it; the page that comes back asks for the state.
  page_loaded_ = false;
  pending_events_.clear();
  if (app_) end_page_work(app_->rt);
  cancel_page_message_boxes(window_);
  // The notice's own process ended: loading it again could loop just as
  // the page did, and the window stays as it is.
  if (on_stopped_page()) return;

  const gint64 now = g_get_monotonic_time();
  while (!page_ends_.empty() && now - page_ends_.front() > kEndsWindowUs) page_ends_.pop_front();
  page_ends_.push_back(now);
  if (page_ends_.size() >= kEndsBeforeGivingUp) {
    // A page loaded again through the notice's button starts a fresh count.
    page_ends_.clear();
    page_given_up_ = true;
    webkit_web_view_load_uri(view_, stopped_page_address().c_str());
    return;
  }
  // Queued until the new page has loaded, so its listeners are there.
  emit("page-reloaded", {{"reason", reason_name(reason)}});
  webkit_web_view_load_uri(view_, page_address().c_str());
}

}  // namespace sx::shell
