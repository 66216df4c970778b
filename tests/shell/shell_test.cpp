#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app/startup.hpp"
#include "attach/attachment.hpp"
#include "shell/app_run.hpp"
#include "shell/dialog_lang.hpp"
#include "shell/shell.hpp"
#include "support/test_app.hpp"

namespace {

using namespace std::chrono_literals;

// Spins the GTK loop until the condition holds or the time is up.
bool spin_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// Evaluates a script in the page and returns its value as JSON text.
std::string eval(WebKitWebView* view, const std::string& js) {
  struct R {
    bool done = false;
    std::string text;
  } r;
  webkit_web_view_evaluate_javascript(
      view, js.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer p) {
        auto* r = static_cast<R*>(p);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), res, &err);
        if (v) {
          char* j = jsc_value_to_json(v, 0);
          r->text = j ? j : "undefined";
          g_free(j);
          g_object_unref(v);
        } else {
          r->text = std::string("error: ") + (err ? err->message : "?");
          if (err) g_error_free(err);
        }
        r->done = true;
      },
      &r);
  spin_until([&] { return r.done; });
  return r.text;
}

struct ShellFixture : ::testing::Test {
  void SetUp() override {
    // The page's start-up commands then answer at once instead of running
    // a hardware detection that would outlive the test.
    t.state.hardware_cache = sx::Hardware{};
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    sx::shell::prepare_dialog_language();  // as the program does before its threads start
    sx::shell::GtkUi::mark_ui_thread();
    std::string err;
    auto ctx = sx::shell::build_shell_context(&err);
    ASSERT_TRUE(ctx) << err;
    token = ctx->token;
    sh = std::make_unique<sx::shell::Shell>(std::move(*ctx), sx::shell::Options{});
    app = std::make_unique<sx::App>(sx::App{t.state, t.rt, *sh, ui, *sh, *sh, *sh});
    ASSERT_TRUE(sh->setup(*app, &err)) << err;
    ASSERT_TRUE(spin_until([&] { return eval(sh->view(), "typeof listen") == "\"function\""; }));
  }
  void TearDown() override {
    // The page's start-up commands run as tasks holding the application
    // handle: let them answer before the handle goes.
    if (sh && sh->view()) {
      spin_until([&] { return eval(sh->view(), "typeof S === 'object' && S.overview != null") == "true"; });
      auto settle = std::chrono::steady_clock::now() + 300ms;
      spin_until([&] { return std::chrono::steady_clock::now() > settle; });
    }
  }
  // The program's data folder (chats, the preview's rules) is the test's own.
  sx::test::TempDir data;
  sx::test::ScopedEnv xdg_data{"XDG_DATA_HOME", data.path().string()};
  sx::test::TestApp t;
  std::string token;  // the one the page's bridge holds
  sx::shell::GtkUi ui;
  std::unique_ptr<sx::shell::Shell> sh;
  std::unique_ptr<sx::App> app;
};

TEST_F(ShellFixture, EventsFromAnyThreadReachThePage) {
  eval(sh->view(), "window.__seen = []; listen('net-status', (e) => __seen.push(e)); 1");
  std::thread([&] {
    sh->emit("net-status", {{"hf_ok", false}, {"text", "</script>\u2028\"'"}});
  }).join();
  ASSERT_TRUE(spin_until([&] { return eval(sh->view(), "__seen.length") == "1"; }));
  EXPECT_EQ(eval(sh->view(), "__seen[0].event"), "\"net-status\"");
  EXPECT_EQ(eval(sh->view(), "__seen[0].payload.hf_ok"), "false");
  // Outside text arrives as data, never as code.
  EXPECT_EQ(eval(sh->view(), R"(__seen[0].payload.text === "</script>\u2028\"'")"), "true");
}

// Runs a call in the page (`promise`, a script giving a promise of the
// answer as the bridge's message, {ok} or {err}); its answer is kept under
// `slot` for answer_of.
void call_later(WebKitWebView* view, const std::string& promise, const std::string& slot) {
  const std::string at = "window.__raw[" + nlohmann::json(slot).dump() + "]";
  eval(view, "window.__raw = window.__raw || {}; " + at + " = undefined; (" + promise + ").then((m) => { " + at +
                 " = 'err' in m ? 'err ' + m.err : 'ok ' + JSON.stringify(m.ok); }, (e) => { " + at + " = 'rejected ' + e; }); 1");
}

// The answer to a call made under `slot`, as JSON text of "ok <value>",
// "err <text>" or "rejected <text>"; "null" when none came in time.
std::string answer_of(WebKitWebView* view, const std::string& slot, std::chrono::milliseconds limit = 15s) {
  const std::string at = "window.__raw[" + nlohmann::json(slot).dump() + "]";
  std::string out;
  spin_until([&] {
    out = eval(view, at + " === undefined ? null : " + at);
    return out != "null";
  }, limit);
  return out;
}

// Posts a raw message to the command handler, as a script in the page could,
// and returns its answer.
std::string post_raw(WebKitWebView* view, const nlohmann::json& msg) {
  // The calling document's address is the page's own unless the message names one.
  call_later(view, "window.webkit.messageHandlers.invoke.postMessage(Object.assign({ d: location.href }, " + msg.dump() +
                       ")).then((r) => JSON.parse(r))", "raw");
  return answer_of(view, "raw");
}

// Calls one of the shell's own messages through the page's bridge, which
// reads an answer given later too.
void shell_call_later(WebKitWebView* view, const std::string& name, const std::string& slot) {
  call_later(view, "invoke(" + nlohmann::json("__shell:" + name).dump() + ").then((ok) => ({ ok }), (err) => ({ err }))", slot);
}

std::string shell_call(WebKitWebView* view, const std::string& name) {
  shell_call_later(view, name, "call");
  return answer_of(view, "call");
}

TEST_F(ShellFixture, OnlyThePagesOwnTokenMayCallCommands) {
  std::string err;
  auto other = sx::shell::build_shell_context(&err);
  ASSERT_TRUE(other) << err;
  ASSERT_NE(other->token, token) << "every window gets a token of its own";
  const std::string refused = "\"err command refused: not from the Sarvenix page\"";
  struct Case {
    const char* what;
    nlohmann::json t;
  };
  const Case cases[] = {
      {"no token", nullptr},
      {"another window's token", other->token},
      {"a guessed token", std::string(token.size(), '0')},
      {"the token's first half", token.substr(0, token.size() / 2)},
      {"the token with one more character", token + "0"},
      {"the token as a list", nlohmann::json::array({token})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json m = {{"c", "__shell:version"}, {"a", nlohmann::json::object()}};
    if (!c.t.is_null()) m["t"] = c.t;
    EXPECT_EQ(post_raw(sh->view(), m), refused);
  }
  // The same message with the page's token is answered.
  auto ok = post_raw(sh->view(), {{"t", token}, {"c", "__shell:version"}, {"a", nlohmann::json::object()}});
  EXPECT_EQ(ok.rfind("\"ok ", 0), 0u) << ok;
}

// A shown window of the type, as a dialog waiting for the user.
GtkWidget* open_toplevel(GType type) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// The dialog of the page's confirm() while it waits for the user.
GtkWidget* open_message_dialog() { return open_toplevel(GTK_TYPE_MESSAGE_DIALOG); }

// The label of a dialog's Cancel button, as GTK wrote it.
std::string cancel_label(GtkWidget* dlg) {
  GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dlg), GTK_RESPONSE_CANCEL);
  const char* l = b && GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : nullptr;
  return l ? l : "";
}

// The file chooser a file dialog shows while it waits for the user.
GtkWidget* open_file_chooser() { return open_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG); }

// GTK's own words in the program's dialogs are those of the page's language,
// whatever language the session speaks: no English buttons under a Japanese
// message, no Japanese title over a Chinese chooser. Needs GTK's translations
// (libgtk-3-common) and the C.UTF-8 locale, both part of every GTK system.
TEST_F(ShellFixture, DialogsSpeakThePagesLanguageNotTheSessions) {
  const char* was = std::getenv("LANGUAGE");
  const std::string session = was ? was : "";
  setenv("LANGUAGE", "ko", 1);
  ASSERT_TRUE(spin_until([&] { return eval(sh->view(), "typeof setLang === 'function' && document.readyState === 'complete'") == "true"; }));
  struct Case {
    const char* page;
    const char* cancel;
    const char* title;
  };
  const Case cases[] = {
      {"ja", "キャンセル(_C)", "ダウンロード"},
      {"en", "_Cancel", "Download"},
      {"zh", "取消(_C)", "下载"},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.page);
    eval(sh->view(), std::string("setLang('") + c.page + "'); 1");
    ASSERT_TRUE(spin_until([&] {
      return eval(sh->view(), std::string("LANG === '") + c.page + "' && (LANG === 'zh' || typeof I18N_DICT === 'object')") == "true";
    }));
    eval(sh->view(), "confirm('下载'); 1");
    GtkWidget* dlg = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dlg = open_message_dialog()) != nullptr; }));
    EXPECT_EQ(cancel_label(dlg), c.cancel);
    gtk_dialog_response(GTK_DIALOG(dlg), GTK_RESPONSE_CANCEL);
    spin_until([&] { return open_message_dialog() == nullptr; });

    std::stop_source stop;
    std::thread picker([&] { (void)sh->pick_file("下载", {}, stop.get_token()); });
    GtkWidget* fc = nullptr;
    bool opened = spin_until([&] { return (fc = open_file_chooser()) != nullptr; });
    if (opened) {
      EXPECT_EQ(cancel_label(fc), c.cancel);
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(fc)), c.title);
      gtk_dialog_response(GTK_DIALOG(fc), GTK_RESPONSE_CANCEL);
    } else {
      stop.request_stop();
    }
    // The answer reaches the waiting thread within the response itself.
    picker.join();
    ASSERT_TRUE(opened) << "no file chooser opened";
  }();
  // The tests after this one meet the page and the session as they were.
  eval(sh->view(), "setLang('auto'); 1");
  setenv("LANGUAGE", session.c_str(), 1);
}

// Marks `*gone` once the JavaScript context WebKit reads script results and
// messages into at this moment is finalized; takes no reference to it.
void watch_script_context(WebKitWebView* view, bool* gone) {
  bool done = false;
  struct W {
    bool* gone;
    bool* done;
  } w{gone, &done};
  webkit_web_view_evaluate_javascript(
      view, "0", -1, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer p) {
        auto* w = static_cast<W*>(p);
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), res, nullptr)) {
          g_object_weak_ref(G_OBJECT(jsc_value_get_context(v)),
                            [](gpointer g, GObject*) { *static_cast<bool*>(g) = true; }, w->gone);
          g_object_unref(v);
        }
        *w->done = true;
      },
      &w);
  spin_until([&] { return done; });
}

// WebKit reads script messages into a JavaScript context of its own and
// lets it go after some quiet seconds. A call still waiting then (a download
// that fails after half a minute of passes, a question the user has not
// answered yet) must not keep that context alive to answer in it later, and
// its answer still arrives.
TEST_F(ShellFixture, ACallThatWaitsLongKeepsNoScriptContextAndIsStillAnswered) {
  // The page's start-up calls are over: nothing else calls meanwhile.
  ASSERT_TRUE(spin_until([&] { return eval(sh->view(), "typeof S === 'object' && S.overview != null") == "true"; }));
  eval(sh->view(), "window.__late = undefined; confirm('later').then((v) => { __late = 'ok ' + v; }, "
                   "(e) => { __late = 'rejected ' + e; }); 1");
  GtkWidget* dlg = nullptr;
  ASSERT_TRUE(spin_until([&] { return (dlg = open_message_dialog()) != nullptr; }));
  // The message came in the context WebKit holds now; watched, not held.
  static bool gone = false;
  watch_script_context(sh->view(), &gone);
  // No script runs meanwhile: WebKit's release is the only thing awaited.
  EXPECT_TRUE(spin_until([&] { return gone; }, 90s)) << "the waiting call keeps WebKit's script context alive";
  // WebKit's own hold ends after some quiet seconds (it makes a new context
  // for what comes next): the answer comes after that, as a long command's does.
  const auto quiet = std::chrono::steady_clock::now() + 11s;
  spin_until([&] { return std::chrono::steady_clock::now() > quiet; }, 20s);
  gtk_dialog_response(GTK_DIALOG(dlg), GTK_RESPONSE_OK);
  std::string got;
  ASSERT_TRUE(spin_until([&] {
    got = eval(sh->view(), "window.__late === undefined ? null : __late");
    return got != "null";
  }));
  EXPECT_EQ(got, "\"ok true\"");
  // And the calls after it are answered as before.
  EXPECT_EQ(post_raw(sh->view(), {{"t", token}, {"c", "__shell:version"}, {"a", nlohmann::json::object()}}).rfind("\"ok ", 0), 0u);
}

// Offers the files on the clipboard as the desktop hands them over: a list
// of file URIs.
void offer_uris(GtkClipboard* cb, const std::vector<std::string>& paths) {
  static std::vector<std::string> uris;
  uris.clear();
  for (const auto& p : paths) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    uris.push_back(u);
    g_free(u);
  }
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_clipboard_set_with_data(
      cb, &target, 1,
      [](GtkClipboard*, GtkSelectionData* sd, guint, gpointer) {
        std::vector<gchar*> list;
        for (auto& u : uris) list.push_back(u.data());
        list.push_back(nullptr);
        gtk_selection_data_set_uris(sd, list.data());
      },
      nullptr, nullptr);
}

// Files dragged in as the desktop hands them over.
GtkSelectionData* uri_list(const std::vector<std::string>& paths) {
  GtkClipboard* cb = gtk_clipboard_get(gdk_atom_intern_static_string("SARVENIX_TEST_DROP"));
  offer_uris(cb, paths);
  return gtk_clipboard_wait_for_contents(cb, gdk_atom_intern_static_string("text/uri-list"));
}

// Two files in `dir`: one whose name is not UTF-8 ("odd"), one whose is.
struct NamedFiles {
  std::string odd, plain;
  explicit NamedFiles(const std::filesystem::path& dir)
      : odd((dir / ("bad\xff\xfe" "名.txt")).string()), plain((dir / "好.txt").string()) {
    std::ofstream(odd) << "会议纪要";
    std::ofstream(plain) << "普通";
  }
  // The path the page got for the odd one opens it, named as the file reads.
  void expect_odd_opens(const std::string& given) const {
    auto a = sx::load_attachment(given);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.data, "会议纪要");
    EXPECT_EQ(a.name, "bad\uFFFD\uFFFD名.txt");
  }
};

TEST_F(ShellFixture, ADroppedFileWhoseNameIsNotUtf8ReachesThePageAsAPathThatOpensIt) {
  sx::test::TempDir d;
  const NamedFiles files(d.path());
  const std::string &odd = files.odd, &plain = files.plain;
  eval(sh->view(), "window.__drops = []; listen('drag-drop', (e) => __drops.push(e.payload.paths)); 1");
  GtkSelectionData* sd = uri_list({odd, plain, odd});
  ASSERT_NE(sd, nullptr);
  sh->on_drag_data(sd, 10, 10);
  gtk_selection_data_free(sd);
  ASSERT_TRUE(spin_until([&] { return eval(sh->view(), "__drops.length") == "1"; }));
  auto paths = nlohmann::json::parse(eval(sh->view(), "__drops[0]"));
  ASSERT_EQ(paths.size(), 3u);
  // A UTF-8 path arrives as it is; the other as a path the loader opens,
  // named as the file reads, the same each time it is dropped.
  EXPECT_EQ(paths[1], plain);
  EXPECT_EQ(paths[0], paths[2]);
  files.expect_odd_opens(paths[0].get<std::string>());
  // The links go with the window; the file stays.
  g_timeout_add(50, [](gpointer w) -> gboolean {
    gtk_widget_destroy(GTK_WIDGET(w));
    return G_SOURCE_REMOVE;
  }, sh->window());
  sx::run_until_closed(*app, *sh);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(paths[0].get<std::string>())));
  EXPECT_TRUE(std::filesystem::exists(odd));
}

// Files a file manager's copy names reach the page as dropped ones do: a
// name that is not UTF-8 as a path that still opens the file.
TEST_F(ShellFixture, CopiedFilesWhoseNameIsNotUtf8ReachThePageAsPathsThatOpenThem) {
  sx::test::TempDir d;
  const NamedFiles files(d.path());
  offer_uris(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), {files.odd, files.plain});
  const std::string got =
      post_raw(sh->view(), {{"t", token}, {"c", "__shell:clipboardFiles"}, {"a", nlohmann::json::object()}});
  gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  auto text = nlohmann::json::parse(got).get<std::string>();
  ASSERT_EQ(text.rfind("ok ", 0), 0u) << text;
  auto paths = nlohmann::json::parse(text.substr(3))["paths"];
  ASSERT_EQ(paths.size(), 2u) << paths;
  EXPECT_EQ(paths[1], files.plain);
  files.expect_odd_opens(paths[0].get<std::string>());
}

// Another program owning the clipboard that holds back the content it
// offers until told to go on, as one slowly sending a large picture: the
// clip_owner stand-in built beside this test.
struct SlowOwner {
  GPid pid = 0;
  int in = -1, out = -1;
  std::string said;

  // `offers` as TYPE=FILE; false when it could not start or take the clipboard.
  bool start(const std::vector<std::string>& offers) {
    std::string exe = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "clip_owner").string();
    std::vector<gchar*> argv{exe.data(), const_cast<gchar*>("--hold")};
    for (const auto& o : offers) argv.push_back(const_cast<gchar*>(o.c_str()));
    argv.push_back(nullptr);
    // It goes with the test, however the test ends.
    auto with_test = [](gpointer) { ::prctl(PR_SET_PDEATHSIG, SIGKILL); };
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, with_test, nullptr, &pid,
                                  &in, &out, nullptr, nullptr))
      return false;
    ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
    return said_line("ready");
  }
  // Whether it printed the line, waiting a bounded time for it.
  bool said_line(const std::string& line) {
    return spin_until([&] {
      char buf[256];
      for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
      return ("\n" + said).find("\n" + line + "\n") != std::string::npos;
    });
  }
  // Sends what it held, and from now on answers at once.
  void go_on() { (void)!::write(in, "\n", 1); }
  ~SlowOwner() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(in);
    ::close(out);
  }
};

// A small picture as a PNG file.
std::string write_png(const std::filesystem::path& file) {
  GdkPixbuf* pic = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 8, 8);
  gdk_pixbuf_fill(pic, 0xc02020ff);
  gchar* bytes = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pic, &bytes, &size, "png", nullptr, nullptr);
  std::ofstream(file, std::ios::binary).write(bytes, static_cast<std::streamsize>(size));
  g_free(bytes);
  g_object_unref(pic);
  return file.string();
}

// The shell reads the clipboard once at a time: while an owner is still
// sending what a paste asked for, another paste, of either kind, is told at
// once why nothing comes (instead of waiting behind it for GTK's 30 s),
// and the read under way still brings its content; then the clipboard is
// free for the next paste.
TEST_F(ShellFixture, APasteWhileTheClipboardIsBeingReadIsToldWhyAtOnce) {
  sx::test::TempDir d;
  const std::string pic = write_png(d.path() / "pic.png");
  const std::string uris = (d.path() / "uris").string();
  std::ofstream(uris) << "file://" << pic << "\r\n";
  struct Case {
    const char* first;
    const char* held;  // the type the owner is asked for
    const char* words;
    const char* content;  // what the first read brings, as its answer starts
  };
  const Case cases[] = {
      {"clipboardImage", "image/png", "上一张图片还在读取，请稍等一下再粘贴", R"(ok "data:image/)"},
      {"clipboardFiles", "text/uri-list", "上一次复制的文件还在读取，请稍等一下再粘贴", R"(ok {"paths":[")"},
  };
  // An answer as its text; empty when none came.
  auto text = [](const std::string& answer) {
    auto j = nlohmann::json::parse(answer, nullptr, false);
    return j.is_string() ? j.get<std::string>() : std::string();
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.first);
    SlowOwner owner;
    ASSERT_TRUE(owner.start({"image/png=" + pic, "text/uri-list=" + uris})) << owner.said;
    shell_call_later(sh->view(), c.first, "first");
    ASSERT_TRUE(owner.said_line(std::string("held ") + c.held)) << owner.said;
    for (const char* again : {"clipboardImage", "clipboardFiles"})
      EXPECT_EQ(text(shell_call(sh->view(), again)), std::string("err ") + c.words) << again;
    EXPECT_EQ(answer_of(sh->view(), "first", 0ms), "null") << "the first read is still under way";
    owner.go_on();
    const std::string first = text(answer_of(sh->view(), "first"));
    EXPECT_EQ(first.rfind(c.content, 0), 0u) << first.substr(0, 80);
    // The clipboard is free again.
    const std::string next = text(shell_call(sh->view(), c.first));
    EXPECT_EQ(next.rfind(c.content, 0), 0u) << next.substr(0, 80);
  }();
}

TEST_F(ShellFixture, NoAutomationUnlessAskedFor) {
  EXPECT_FALSE(webkit_web_context_is_automation_allowed(sh->web_context()));
  EXPECT_FALSE(webkit_web_view_is_controlled_by_automation(sh->view()));
}

TEST_F(ShellFixture, ClosingTheWindowKillsTheServerChild) {
  auto c = sx::Child::spawn({"sleep", {"30"}}, nullptr, nullptr);
  ASSERT_TRUE(c.has_value());
  pid_t pid = (*c)->pid();
  t.state.server_slot->proc = sx::ServerProc{.child = *c};
  g_timeout_add(100, [](gpointer w) -> gboolean {
    gtk_widget_destroy(GTK_WIDGET(w));
    return G_SOURCE_REMOVE;
  }, sh->window());
  sx::run_until_closed(*app, *sh);
  EXPECT_FALSE(t.state.server_slot->proc.has_value());
  EXPECT_TRUE((*c)->exited());
  EXPECT_NE(::kill(pid, 0), 0);

  // Tasks still running after the window is gone: their events and posted
  // work never run on their own threads against the dead view.
  std::atomic<bool> ran{false};
  std::thread([&] {
    sh->emit("download-progress", {{"id", "x"}});
    ui.post([&] { ran = true; });
  }).join();
  EXPECT_FALSE(ran.load());
}

// The chooser a dialog call opens, found among the toplevels once it is up;
// its folder is read, and the dialog cancelled.
std::string chooser_folder_then_cancel() {
  GtkWidget* found = nullptr;
  spin_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found != nullptr;
  });
  if (!found) return "(no chooser)";
  // The chooser reads its folder in the background before it names it.
  std::string folder;
  spin_until([&] {
    gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(found));
    folder = f ? f : "";
    g_free(f);
    return !folder.empty();
  }, 5s);
  gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_CANCEL);
  return folder;
}

// A save opens where the user keeps documents (else at home), never in the
// folder the program was started from; a folder chooser for a folder in
// use opens on it.
TEST_F(ShellFixture, ChoosersOpenOnTheFolderInQuestion) {
  sx::test::TempDir start;
  std::filesystem::create_directories(start.path() / "models here");
  const std::string models = (start.path() / "models here").string();
  std::optional<std::string> got;
  std::thread asked([&] { got = sh->pick_folder_in("选择模型存放目录", models, {}); });
  EXPECT_EQ(chooser_folder_then_cancel(), models);
  asked.join();
  EXPECT_FALSE(got);

  const gchar* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  const std::string want = docs && g_file_test(docs, G_FILE_TEST_IS_DIR) ? docs : g_get_home_dir();
  const std::string cwd = std::filesystem::current_path().string();
  std::thread saved([&] { got = sh->save_file("导出对话", "a.md", {}); });
  const std::string folder = chooser_folder_then_cancel();
  saved.join();
  EXPECT_EQ(folder, want);
  if (want != cwd) {
    EXPECT_NE(folder, cwd);
  }
}

// The window's own choice of how to paint, from the device folder it is
// given: without a GPU's render node it paints without compositing and
// holds the input method against its toplevel (an X input method would
// otherwise stop its drawing); with one, WebKit's own way stands, and a
// machine with a GPU keeps its compositing.
TEST(PaintMode, TheWindowPaintsWithoutCompositingOnlyWithoutAGpu) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  sx::shell::GtkUi::mark_ui_thread();
  sx::test::TempDir dri;
  sx::test::ScopedEnv xdg_data{"XDG_DATA_HOME", dri.path().string()};
  std::filesystem::create_directories(dri.path() / "none");
  std::filesystem::create_directories(dri.path() / "gpu");
  std::ofstream(dri.path() / "none" / "card0").put('\n');
  std::ofstream(dri.path() / "gpu" / "renderD128").put('\n');
  for (bool gpu : {false, true}) [&] {
    SCOPED_TRACE("gpu = " + ::testing::PrintToString(gpu));
    sx::test::TestApp t;
    t.state.hardware_cache = sx::Hardware{};
    sx::shell::GtkUi ui;
    std::string err;
    auto ctx = sx::shell::build_shell_context(&err);
    ASSERT_TRUE(ctx) << err;
    sx::shell::Options opt;
    opt.dri_dir = (dri.path() / (gpu ? "gpu" : "none")).string();
    auto sh = std::make_unique<sx::shell::Shell>(std::move(*ctx), opt);
    sx::App app{t.state, t.rt, *sh, ui, *sh, *sh, *sh};
    ASSERT_TRUE(sh->setup(app, &err)) << err;
    auto policy = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(sh->view()));
    EXPECT_EQ(policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, !gpu) << "gpu " << gpu;
    WebKitInputMethodContext* im = webkit_web_view_get_input_method_context(sh->view());
    const std::string im_type = im ? G_OBJECT_TYPE_NAME(im) : "";
    EXPECT_EQ(im_type == "SxInputMethod", !gpu) << "gpu " << gpu << ": " << im_type;
    // Let the page's start-up commands answer before the application goes.
    ASSERT_TRUE(spin_until([&] { return eval(sh->view(), "typeof S === 'object' && S.overview != null") == "true"; }));
  }();
}

}  // namespace
