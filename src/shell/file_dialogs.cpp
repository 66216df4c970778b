// The desktop's file choosers, opened for commands running on worker
// threads: the chooser runs on the window's thread while the command waits
// for the person's choice, or gives up when it is stopped.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "shell/dialog_lang.hpp"
#include "shell/shell_internal.hpp"
#include "util/paths.hpp"

namespace sx::shell {

namespace {
// Shared between the waiting worker and the UI thread through a shared_ptr, so it lasts until the
// later of them is finished. mu guards done and result; dlg is used on the UI thread only.
struct DialogWait {
  std::mutex mu;
  // The _any kind, because only its wait accepts a stop_token.
  std::condition_variable_any cv;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting before it opened (UI thread only)
  std::vector<std::string> result;
  GtkFileChooserNative* dlg = nullptr;
};

// How long a dialog waits for the page to translate its texts.
constexpr guint kPageTextsWaitMs = 1000;

// One request for translated texts, raced between the page's answer and a timer. Each holds a
// reference and calls finish; the first call wins and the other does nothing.
struct PageTextsAsk {
  std::vector<std::string> texts;
  std::function<void(std::vector<std::string>)> then;
  bool done = false;
  guint timer = 0;

  // Calls then once, with as many strings as were asked for. For 3 texts the page sends 4 strings,
  // the last being its language, which is taken off here. If the count is still not 3 after that,
  // as with the timer's empty list, the original texts are passed on.
  void finish(std::vector<std::string> out) {
    if (done) return;
    done = true;
    // Removing the source deletes the timer's reference to this object; page_texts_answer still
    // holds its own, so the members stay valid below.
    if (timer) g_source_remove(timer);
    timer = 0;
    // The page's language comes after its texts: the dialog's own words follow it.
    if (!out.empty() && out.size() == texts.size() + 1) {
      use_dialog_language(out.back());
      out.pop_back();
    }
    then(out.size() == texts.size() ? std::move(out) : std::move(texts));
  }
};
using PageTextsRef = std::shared_ptr<PageTextsAsk>;

// Takes over the heap-held reference in p and frees it on return. A failed script, a result that
// is not a string, or text that is not a JSON array leaves out empty, and finish then falls back
// to the original texts.
void page_texts_answer(GObject* src, GAsyncResult* res, gpointer p) {
  std::unique_ptr<PageTextsRef> ask(static_cast<PageTextsRef*>(p));
  std::vector<std::string> out;
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
  if (err) g_error_free(err);
  if (v) {
    if (jsc_value_is_string(v)) {
      char* text = jsc_value_to_string(v);
      auto j = nlohmann::json::parse(text ? text : "", nullptr, false);
      g_free(text);
      if (j.is_array())
        for (auto& e : j)
          if (e.is_string()) out.push_back(e.get<std::string>());
    }
    g_object_unref(v);
  }
  (*ask)->finish(std::move(out));
}
}  // namespace

// Passes then the texts in the page's language. With no loaded page to ask, then runs before this
// returns, with the texts unchanged; otherwise it runs later, on the page's answer or after
// kPageTextsWaitMs.
void Shell::page_texts(std::vector<std::string> texts,
                       std::function<void(std::vector<std::string>)> then) {
  if (!view_ || !page_loaded_ || texts.empty()) {
    then(std::move(texts));
    return;
  }
  auto ask = std::make_shared<PageTextsAsk>();
  ask->then = std::move(then);
  // The texts enter the script as a JSON literal, so a quote in a title cannot break it, and the
  // replace handler keeps dump from throwing on bytes that are not UTF-8. Where the page has no
  // tr, the texts come back as they are; window.LANG is appended last, where finish expects it.
  std::string js =
      "(function (a) { try { return JSON.stringify(a.map(function (t) {"
      " return typeof tr === 'function' ? String(tr(t)) : t; }).concat([String(window.LANG || '')]));"
      " } catch (e) { return ''; } })(" +
      nlohmann::json(texts).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  ask->texts = std::move(texts);
  ask->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kPageTextsWaitMs,
      +[](gpointer p) -> gboolean {
        auto& a = *static_cast<PageTextsRef*>(p);
        a->timer = 0;  // this source ends here
        a->finish({});
        return G_SOURCE_REMOVE;
      },
      new PageTextsRef(ask), [](gpointer p) { delete static_cast<PageTextsRef*>(p); });
  webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                      nullptr, nullptr, page_texts_answer, new PageTextsRef(ask));
}

// Blocks the calling worker until the person answers or stop is requested. The work is posted to
// the UI thread, which gets the translated texts first, then builds the chooser; its response
// handler fills the DialogWait and wakes the worker. Cancelling, stopping and a missing window all
// give an empty list, so callers cannot tell them apart.
std::vector<std::string> Shell::run_file_dialog(GtkFileChooserAction action,
                                                const std::string& title,
                                                const std::vector<FileFilter>& filters,
                                                bool multiple, const std::string& name,
                                                std::stop_token stop, const std::string& folder) {
  // The dialog runs on the UI thread and this waits for it: from the UI
  // thread itself that would never end.
  if (app_->ui.on_ui_thread() || !window_) return {};
  auto w = std::make_shared<DialogWait>();
  // The title and the filters' names are the page's texts: shown in its language.
  std::vector<std::string> texts{title};
  for (auto& f : filters) texts.push_back(f.name);
  app_->ui.post([this, w, action, texts = std::move(texts), filters, multiple, name, folder] {
    page_texts(texts, [this, w, action, filters, multiple, name, folder](std::vector<std::string> shown) {
      // The window may have gone, or the caller stopped, while the texts were awaited. done is set
      // even so: a caller still waiting would otherwise sleep until it is stopped.
      if (!window_ || w->abandoned) {
        std::lock_guard lk(w->mu);
        w->done = true;
        w->cv.notify_all();
        return;
      }
      auto* dlg = gtk_file_chooser_native_new(shown[0].c_str(), GTK_WINDOW(window_), action,
                                              nullptr, nullptr);
      w->dlg = dlg;
      auto* fc = GTK_FILE_CHOOSER(dlg);
      gtk_file_chooser_set_select_multiple(fc, multiple);
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        gtk_file_chooser_set_current_name(fc, name.c_str());
      }
      if (!folder.empty() && g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(fc, folder.c_str());
      for (std::size_t i = 0; i < filters.size(); i++) {
        auto& f = filters[i];
        auto* ff = gtk_file_filter_new();
        // shown keeps the order of texts, with the title at 0, so filter 0 has its name at 1.
        gtk_file_filter_set_name(ff, shown[i + 1].c_str());
        for (auto& p : f.patterns) gtk_file_filter_add_pattern(ff, p.c_str());
        gtk_file_chooser_add_filter(fc, ff);
      }
      // The handler owns this heap copy, deleted along with its closure, so the wait state is
      // still there if the response comes after the worker has left.
      auto* keep = new std::shared_ptr<DialogWait>(w);
      g_signal_connect_data(
          dlg, "response",
          G_CALLBACK(+[](GtkNativeDialog* d, gint resp, gpointer p) {
            auto& w = *static_cast<std::shared_ptr<DialogWait>*>(p);
            std::vector<std::string> out;
            if (resp == GTK_RESPONSE_ACCEPT) {
              GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
              for (GSList* l = files; l; l = l->next) {
                out.push_back(path_text(static_cast<char*>(l->data)));
                g_free(l->data);
              }
              g_slist_free(files);
            }
            std::lock_guard lk(w->mu);
            w->result = std::move(out);
            w->done = true;
            w->cv.notify_all();
          }),
          keep, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<DialogWait>*>(p); },
          GConnectFlags(0));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
    });
  });
  std::unique_lock lk(w->mu);
  // Returns on done or on a stop request. done is what decides afterwards, so a choice made just
  // as the stop arrives is still returned.
  w->cv.wait(lk, stop, [&] { return w->done; });
  if (!w->done) {
    // Stopped while the user still looks at it: close the dialog.
    lk.unlock();
    app_->ui.post([w] {
      w->abandoned = true;  // still waiting for its texts: it never opens
      if (!w->dlg) return;
      // Destroying a native dialog does not drop the reference its creation gave, hence the
      // separate unref.
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(w->dlg));
      g_object_unref(w->dlg);
      w->dlg = nullptr;
    });
    return {};
  }
  auto out = std::move(w->result);
  lk.unlock();
  // The dialog is released on the UI thread, since GTK objects are not to be touched from a
  // worker. dlg is null when the chooser never opened.
  app_->ui.post([w] {
    if (w->dlg) g_object_unref(w->dlg);
  });
  return out;
}

std::optional<std::string> Shell::pick_file(const std::string& title,
                                            const std::vector<FileFilter>& f, std::stop_token stop) {
  // With multiple off the list holds at most one path; an empty one, from a cancel or a stop,
  // becomes nullopt.
  auto r = run_file_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, title, f, false, "", stop);
  if (r.empty()) return std::nullopt;
  return r.front();
}

std::vector<std::string> Shell::pick_files(const std::string& title, const std::vector<FileFilter>& f,
                                           std::stop_token stop) {
  return run_file_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, title, f, true, "", stop);
}

std::optional<std::string> Shell::pick_folder(const std::string& title, std::stop_token stop) {
  auto r = run_file_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, {}, false, "", stop);
  if (r.empty()) return std::nullopt;
  return r.front();
}

// start is only a wish: run_file_dialog ignores it unless it names an existing folder.
std::optional<std::string> Shell::pick_folder_in(const std::string& title, const std::string& start,
                                                 std::stop_token stop) {
  auto r = run_file_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, {}, false, "", stop, start);
  if (r.empty()) return std::nullopt;
  return r.front();
}

// name is filled in as the suggestion. The chooser asks before an existing file is chosen, so the
// path returned may name one that is already there.
std::optional<std::string> Shell::save_file(const std::string& title, const std::string& name,
                                            std::stop_token stop) {
  // Saved where the user keeps documents, else at home; never the folder
  // the program happened to start in.
  const gchar* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  std::string folder = docs && g_file_test(docs, G_FILE_TEST_IS_DIR) ? docs : g_get_home_dir();
  auto r = run_file_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, title, {}, false, name, stop, folder);
  if (r.empty()) return std::nullopt;
  return r.front();
}

}  // namespace sx::shell
