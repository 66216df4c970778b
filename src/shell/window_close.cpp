// Closing the window without losing the chat being saved: the page is asked
// whether it may close, then given a bounded time to finish its last save
// while the window is already off the screen.
#include <memory>

#include "shell/shell_internal.hpp"

namespace sx::shell {

namespace {

// How long the page may take to say whether it must ask before closing; a
// stuck page must not keep the window from closing.
constexpr guint kCloseAskLimitMs = 3000;

// How long a closing window waits for the page's last save: a full disk or a
// stuck page must not keep the program from ending.
constexpr guint kCloseSaveLimitMs = 5000;

// Runs a function body in the page; `then` gets the value it gave (null when
// it failed), whether or not the shell is still there.
void call_page(WebKitWebView* view, const char* body, ShellRef ref, void (*then)(const ShellRef&, JSCValue*)) {
  struct Call {
    ShellRef ref;
    void (*then)(const ShellRef&, JSCValue*);
  };
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Call> call(static_cast<Call*>(p));
        GError* e = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), res, &e);
        if (e) g_error_free(e);
        call->then(call->ref, v);
        if (v) g_object_unref(v);
      },
      new Call{std::move(ref), then});
}

}  // namespace

gboolean Shell::on_close_asked(bool ask) {
  if (closing_) return TRUE;
  if (!view_ || !page_loaded_) return FALSE;  // nothing of the page to wait for
  if (!ask) {
    begin_close();
    return TRUE;
  }
  if (asking_close_) return TRUE;
  asking_close_ = true;
  // True (close) unless saves are failing and the person keeps the window.
  static const char kAsk[] = "return typeof chatCloseAllowed === 'function' ? chatCloseAllowed() : true;";
  call_page(view_, kAsk, ShellRef{alive_, this}, [](const ShellRef& job, JSCValue* v) {
    bool close = !v || !jsc_value_is_boolean(v) || jsc_value_to_boolean(v);
    if (!*job.alive || !job.self->asking_close_) return;
    job.self->asking_close_ = false;
    if (close) job.self->begin_close();
  });
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kCloseAskLimitMs,
      [](gpointer p) -> gboolean {
        auto* job = static_cast<ShellRef*>(p);
        // A question on the screen waits for its answer; a page that never
        // answered is not waited for.
        if (*job->alive && job->self->asking_close_ && job->self->dialogs_open_ == 0) {
          job->self->asking_close_ = false;
          job->self->begin_close();
        }
        return G_SOURCE_REMOVE;
      },
      new ShellRef{alive_, this}, [](gpointer p) { delete static_cast<ShellRef*>(p); });
  return TRUE;
}

void Shell::begin_close() {
  if (closing_ || !window_) return;
  closing_ = true;
  asking_close_ = false;
  // Gone from the screen at once; the program ends when the save is done.
  gtk_widget_hide(window_);
  static const char kFlush[] = "return typeof flushChats === 'function' ? flushChats().then(() => null, () => null) : null;";
  call_page(view_, kFlush, ShellRef{alive_, this}, [](const ShellRef& job, JSCValue*) {
    if (*job.alive) job.self->finish_close();
  });
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kCloseSaveLimitMs,
      [](gpointer p) -> gboolean {
        auto* job = static_cast<ShellRef*>(p);
        if (*job->alive) job->self->finish_close();
        return G_SOURCE_REMOVE;
      },
      new ShellRef{alive_, this}, [](gpointer p) { delete static_cast<ShellRef*>(p); });
}

void Shell::close_from_outside() {
  // Told again while the last save runs (a second Ctrl+C, a session's end
  // that sends more than one signal): the save goes on, and its own bound
  // still ends the program should the page never finish it.
  if (window_ && closing_) return;
  if (window_ && on_close_asked()) return;
  gtk_main_quit();
}

void Shell::finish_close() {
  if (window_) gtk_widget_destroy(window_);
}

}  // namespace sx::shell
