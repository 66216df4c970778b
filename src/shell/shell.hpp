#pragma once
// The window shell: the only code that touches GTK and WebKit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/system_opener.hpp"
#include "shell/desktop_scheme.hpp"
#include "util/runtime.hpp"

namespace sx::shell {

inline constexpr const char* kScheme = "sarvenix";
inline constexpr const char* kOrigin = "sarvenix://localhost";

// What the shell needs before GTK starts: the page files, the access rules
// and the window configuration. Built on a thread of its own.
struct ShellContext {
  struct File {
    const unsigned char* data;
    size_t size;
    std::string mime;
  };
  std::vector<std::pair<std::string, File>> files;  // path → file
  std::string csp;
  std::string preview_csp;  // for model-written pages shown in the code preview
  std::string token;  // proves a command came from our own page's main frame
  const File* find(std::string_view path) const;
};

std::optional<ShellContext> build_shell_context(std::string* error);

struct Options {
  bool autostart = false;
  bool automation = false;
  std::string dri_dir = "/dev/dri";  // where a GPU's render node would be
};

class Shell;

// Event sink and UI-thread poster bound to the one window.
class GtkUi : public UiThread {
 public:
  void post(std::function<void()> fn) override;
  bool on_ui_thread() const override;
  static void mark_ui_thread();
};

class Shell : public EventSink, public WindowCtl, public Opener, public Dialogs {
 public:
  Shell(ShellContext ctx, Options opt);
  ~Shell() override;

  // Creates the main window, places and shows it. False (with the reason)
  // when it cannot be created.
  bool setup(App& app, std::string* error);
  void run();  // the GTK loop; returns when the window is closed
  // Brings the main window to the front, out of the task bar if minimised,
  // for a later start with the launcher's start-up id (empty for none).
  void present(const std::string& startup_id = "");
  // A stop asked from outside (SIGTERM, a logout): closes as the close
  // button does, so the last chat save finishes; asked again, or with no
  // page to wait for, the loop ends at once.
  void close_from_outside();

  // EventSink
  void emit(const std::string& name, const nlohmann::ordered_json& payload) override;
  // WindowCtl
  void set_theme(const WindowRef& w, const std::string& theme) override;
  std::optional<MainWindowState> main_window_state() override;
  void hide_main_window() override;
  void show_main_window() override;
  // Opener
  std::optional<std::string> open(const std::string& target) override;
  std::optional<std::string> reveal(const std::string& path) override;
  // Dialogs
  std::optional<std::string> pick_file(const std::string& title, const std::vector<FileFilter>& f,
                                       std::stop_token stop) override;
  std::vector<std::string> pick_files(const std::string& title, const std::vector<FileFilter>& f,
                                      std::stop_token stop) override;
  std::optional<std::string> pick_folder(const std::string& title, std::stop_token stop) override;
  std::optional<std::string> pick_folder_in(const std::string& title, const std::string& start,
                                            std::stop_token stop) override;
  std::optional<std::string> save_file(const std::string& title, const std::string& name,
                                       std::stop_token stop) override;

  // Used by the GTK callbacks.
  void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void serve(WebKitURISchemeRequest* req);
  void serve_preview(WebKitURISchemeRequest* req, const std::string& id);
  void serve_invoke(WebKitURISchemeRequest* req);
  void serve_card(WebKitURISchemeRequest* req, const std::string& uri);
  void pump_cards();
  void drop_cards(const char* why);
  // The code preview's own web view, over the page's panel (preview_view.cpp).
  void preview_show(const std::string& html, const nlohmann::json& rect);
  void preview_place(const nlohmann::json& rect);
  void preview_close();
  gboolean decide_policy(WebKitPolicyDecision* d, WebKitPolicyDecisionType type);
  void on_load_started();
  void on_load_finished();
  // The page's web process ended (web_process_end.cpp): the work it asked
  // for is ended and the page loaded again, unless it keeps dying.
  void on_web_process_ended(WebKitWebProcessTerminationReason reason);
  void on_view_destroyed();
  void on_window_destroyed();
  // The window's close button: while the page's chat saves keep failing the
  // person is asked first (closing then loses what is not saved); then the
  // window hides, lets the page finish the save it has under way (bounded),
  // and closes for real. A close from outside (a signal, a logout) asks
  // nobody.
  gboolean on_close_asked(bool ask = false);
  void begin_close();
  void finish_close();
  WebKitWebView* on_automation_create_view();
  void on_automation_started();
  void on_window_state(GdkEventWindowState* e);
  void on_drag_motion();
  void on_drag_leave();
  void on_drag_data(GtkSelectionData* data, int x, int y);
  // The path the page gets for a dropped file: the path itself, or for one
  // that is not UTF-8 a link to it whose name is.
  std::string dropped_path(const std::string& raw);
  void on_preview_guard(WebKitUserContentFilter* filter, const std::string& error);

  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  WebKitWebContext* web_context() const { return web_ctx_; }
  const ShellContext& context() const { return ctx_; }

 private:
  void eval_js(const std::string& js);
  // On the UI thread: the texts in the page's language (through its
  // translator), given to `then` on the UI thread; unchanged when the page
  // cannot answer in time.
  void page_texts(std::vector<std::string> texts,
                  std::function<void(std::vector<std::string>)> then);
  std::vector<std::string> run_file_dialog(GtkFileChooserAction action, const std::string& title,
                                           const std::vector<FileFilter>& filters, bool multiple,
                                           const std::string& name, std::stop_token stop,
                                           const std::string& folder = "");
  // How an answer to the page's call goes back (from any thread).
  using Reply = std::function<void(std::string)>;
  // The shell's own messages from the page (shell_messages.cpp), each by
  // its name after "__shell:".
  void handle_shell_message(const std::string& cmd, const nlohmann::json& args, Reply reply);
  void message_box(const nlohmann::json& args, bool is_confirm, Reply reply);
  void show_guarded_preview(const nlohmann::json& args, Reply reply);
  // Pastes read from the system's clipboard (clipboard_read.cpp); a read
  // while another is under way is answered at once with why nothing comes.
  void paste_picture(Reply reply);
  void paste_files(Reply reply);
  bool clipboard_busy(const Reply& reply);
  // A folder of this run's own (links to dropped files, the compiled preview
  // rules when the data folder cannot hold them), made on first use and
  // removed when the window closes; empty (with the reason in `error`) when
  // none can be made.
  const std::string& session_dir(std::string* error = nullptr);
  void remove_session_dir();
  // Compiles the rules that keep previewed pages away from local addresses,
  // for the preview's own view to hold; previews wait for it.
  void guard_previews();

  ShellContext ctx_;
  Options opt_;
  App* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;  // holds the page's view and, over it, the preview's
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* preview_ctx_ = nullptr;
  WebKitWebView* preview_view_ = nullptr;
  WebKitUserContentFilter* preview_filter_ = nullptr;
  // Long texts of command calls coming in parts: upload number → the parts
  // before the last that are in, by their number.
  std::map<std::string, std::map<std::size_t, std::string>> uploads_;
  WebKitWebContext* web_ctx_ = nullptr;
  bool automation_view_given_ = false;
  bool fullscreen_ = false;
  bool page_loaded_ = false;
  bool closing_ = false;
  bool asking_close_ = false;  // the page is asked whether to close
  int dialogs_open_ = 0;       // the page's own alert and confirm boxes
  std::vector<std::string> pending_events_;
  // When the page's web process ended lately (monotonic µs), and whether
  // the window has stopped bringing it back and shows why instead (until
  // the page has loaded again through the notice's button).
  std::deque<gint64> page_ends_;
  bool page_given_up_ = false;
  void connect_web_process_end();
  bool on_stopped_page() const;
  bool dragging_ = false;
  void apply_theme();
  std::string theme_ = "auto";  // the page's choice: "light", "dark" or "auto"
  std::unique_ptr<DesktopScheme> desktop_scheme_;
  // Documents of the code preview, newest last; only a few are kept, since a
  // preview is reloaded from the page whenever it is shown again.
  std::deque<std::pair<std::string, std::string>> previews_;
  unsigned long preview_seq_ = 0;
  enum class Guard { Pending, Ready, Failed } preview_guard_ = Guard::Pending;
  std::string preview_guard_error_;
  std::vector<std::function<void()>> waiting_previews_;
  // Gallery cards waiting for a reader (each request holds a reference), how
  // many are being read, and the works folder as found for this batch.
  struct CardBatch;
  std::deque<std::pair<WebKitURISchemeRequest*, std::string>> cards_waiting_;
  unsigned cards_reading_ = 0;
  std::shared_ptr<CardBatch> card_batch_;
  // Cleared when the shell goes, so a late callback leaves it alone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string session_dir_;
  std::map<std::string, std::string> drop_links_;  // raw path → link
  unsigned long drop_seq_ = 0;
  // What the clipboard read under way fetches, as the words for a paste
  // asked meanwhile; null when none is.
  const char* clipboard_reading_ = nullptr;
  SystemOpener opener_;
};

}  // namespace sx::shell
