// The shell's own messages from the page ("__shell:<name>"): what only the
// window can do for it, such as full screen, the clipboard, the code
// preview's view and the message boxes.
#include <map>
#include <string_view>

#include "shell/dialog_lang.hpp"
#include "shell/shell_internal.hpp"
#include "util/build_config.hpp"

namespace sx::shell {

void Shell::handle_shell_message(const std::string& cmd, const nlohmann::json& args, Reply reply) {
  using Handler = void (*)(Shell&, const nlohmann::json&, Reply&);
  static const std::map<std::string_view, Handler> handlers = {
      {"isFullscreen", [](Shell& s, const nlohmann::json&, Reply& r) { r(reply_ok(s.fullscreen_)); }},
      {"setFullscreen",
       [](Shell& s, const nlohmann::json& a, Reply& r) {
         bool v = a.value("value", false);
         if (s.window_ && v) gtk_window_fullscreen(GTK_WINDOW(s.window_));
         else if (s.window_) gtk_window_unfullscreen(GTK_WINDOW(s.window_));
         // The window manager confirms later (or never, without one); answer
         // with what was asked so the page's next toggle goes the other way.
         s.fullscreen_ = v;
         r(reply_ok(nullptr));
       }},
      {"version", [](Shell&, const nlohmann::json&, Reply& r) { r(reply_ok(SX_APP_VERSION)); }},
      {"clipboardImage", [](Shell& s, const nlohmann::json&, Reply& r) { s.paste_picture(std::move(r)); }},
      {"clipboardFiles", [](Shell& s, const nlohmann::json&, Reply& r) { s.paste_files(std::move(r)); }},
      {"previewShow", [](Shell& s, const nlohmann::json& a, Reply& r) { s.show_guarded_preview(a, std::move(r)); }},
      {"previewPlace",
       [](Shell& s, const nlohmann::json& a, Reply& r) {
         s.preview_place(a.value("rect", nlohmann::json::object()));
         r(reply_ok(nullptr));
       }},
      {"previewClose",
       [](Shell& s, const nlohmann::json&, Reply& r) {
         s.preview_close();
         r(reply_ok(nullptr));
       }},
      {"openLink",
       [](Shell& s, const nlohmann::json& a, Reply& r) {
         // Only what a browser or the desktop opens; never a local file.
         std::string url = a.value("url", "");
         for (const char* scheme : {"http:", "https:", "mailto:", "tel:"})
           if (url.rfind(scheme, 0) == 0) {
             (void)s.open(url);
             break;
           }
         r(reply_ok(nullptr));
       }},
      {"alert", [](Shell& s, const nlohmann::json& a, Reply& r) { s.message_box(a, false, std::move(r)); }},
      {"confirm", [](Shell& s, const nlohmann::json& a, Reply& r) { s.message_box(a, true, std::move(r)); }},
  };
  auto it = handlers.find(cmd);
  if (it == handlers.end()) return reply(reply_err("Command " + cmd + " not found"));
  it->second(*this, args, reply);
}

// The page's alert() and confirm(), as the desktop's own message box over the
// window; the answer comes when the person closes it.
void Shell::message_box(const nlohmann::json& args, bool is_confirm, Reply reply) {
  std::string text = args.value("message", "");
  // The buttons are GTK's words: in the page's language, as the message is.
  if (auto l = args.find("lang"); l != args.end() && l->is_string()) use_dialog_language(l->get<std::string>());
  GtkWidget* dlg = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL,
                                          is_confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          is_confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
                                          "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), "Sarvenix");
  ++dialogs_open_;
  auto* cb = new std::function<void(std::string)>([this, alive = alive_, reply = std::move(reply)](std::string v) {
    if (*alive) --dialogs_open_;
    reply(std::move(v));
  });
  g_signal_connect_data(
      dlg, "response",
      G_CALLBACK(+[](GtkDialog* d, gint resp, gpointer p) {
        auto* f = static_cast<std::function<void(std::string)>*>(p);
        (*f)(reply_ok(resp == GTK_RESPONSE_OK));
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      cb, [](gpointer p, GClosure*) { delete static_cast<std::function<void(std::string)>*>(p); },
      GConnectFlags(0));
  gtk_widget_show(dlg);
}

}  // namespace sx::shell
