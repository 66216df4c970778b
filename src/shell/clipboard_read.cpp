// Reading the system's clipboard for a paste the web view cannot do itself:
// a picture, or the files a file manager copied. One read at a time: an
// owner that serves one reader at a time (xclip) leaves a read asked for
// while it sends a picture in pieces unanswered until GTK gives up after
// 30 s, so a paste meanwhile is told at once why nothing comes.
#include <memory>
#include <string>
#include <vector>

#include "attach/attachment.hpp"
#include "shell/clipboard_words.hpp"
#include "shell/shell_internal.hpp"

namespace sx::shell {

namespace {

// The picture types we decode, the first offered taken.
constexpr const char* kPictureTypes[] = {"image/png", "image/jpeg", "image/webp", "image/gif", "image/bmp"};

// A picture's paste, from the clipboard's list of types to the checked and
// shrunk picture. Every step is a request answered later, so the window goes
// on meanwhile while GTK bounds the wait for the owner. The answer may be
// given from any thread.
struct Paste {
  App* app;
  const char** reading;  // the shell's read under way, while `alive`
  std::shared_ptr<bool> alive;
  std::function<void(std::string)> answer;
  GdkAtom pick = GDK_NONE;
  // The clipboard is free for the next read.
  void read() {
    if (*alive) *reading = nullptr;
  }
};

void picture_received(GtkClipboard*, GtkSelectionData* got, gpointer p) {
  std::unique_ptr<Paste> paste(static_cast<Paste*>(p));
  paste->read();
  const guchar* data = gtk_selection_data_get_data(got);
  const gint size = gtk_selection_data_get_length(got);
  // An empty picture, or an owner that never sent it.
  if (!data || size <= 0) return paste->answer(reply_err("没能从剪贴板读到图片，请在原来的程序里重新复制后再粘贴"));
  paste->app->rt.blocking([bytes = std::string(reinterpret_cast<const char*>(data), size),
                           answer = std::move(paste->answer)] {
    auto url = pasted_picture(bytes);
    answer(url ? reply_ok(*url) : reply_err(url.error()));
    return true;
  });
}

gboolean ask_for_picture(gpointer p) {
  auto* paste = static_cast<Paste*>(p);
  gtk_clipboard_request_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), paste->pick, picture_received, paste);
  return G_SOURCE_REMOVE;
}

void types_received(GtkClipboard*, GtkSelectionData* list, gpointer p) {
  auto* paste = static_cast<Paste*>(p);
  GdkAtom* offered = nullptr;
  gint n = 0;
  if (!gtk_selection_data_get_targets(list, &offered, &n)) n = 0;
  for (const char* type : kPictureTypes)
    for (gint i = 0; paste->pick == GDK_NONE && i < n; ++i)
      if (offered[i] == gdk_atom_intern_static_string(type)) paste->pick = offered[i];
  if (paste->pick == GDK_NONE) {
    std::vector<std::string> types;
    for (gint i = 0; i < n; ++i) {
      gchar* name = gdk_atom_name(offered[i]);
      types.emplace_back(name ? name : "");
      g_free(name);
    }
    const bool text = n > 0 && gtk_targets_include_text(offered, n);
    g_free(offered);
    paste->read();
    // Text is the web view's to paste; an empty clipboard pastes nothing.
    auto why = text ? std::string() : clipboard_unpasted(types);
    paste->answer(why.empty() ? reply_ok(nullptr) : reply_err(why));
    delete paste;
    return;
  }
  g_free(offered);
  // GTK deletes the list's property only after this returns: asked now, the
  // owner would take that deletion for the go-ahead of a transfer in pieces,
  // and the pieces would run out of step.
  g_idle_add_full(G_PRIORITY_DEFAULT, ask_for_picture, paste, nullptr);
}

// A file manager's copy, read as a list of addresses.
struct FilesAsk {
  Shell* shell;
  const char** reading;
  std::shared_ptr<bool> alive;
  std::function<void(std::string)> answer;
};

void files_received(GtkClipboard*, gchar** uris, gpointer p) {
  std::unique_ptr<FilesAsk> ask(static_cast<FilesAsk*>(p));
  if (!*ask->alive) return ask->answer(reply_err("the window is closing"));
  *ask->reading = nullptr;
  auto paths = nlohmann::ordered_json::array();
  auto links = nlohmann::ordered_json::array();
  for (gchar** u = uris; u && *u; ++u) {
    // Addresses on other machines and other schemes name no file here.
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.push_back(ask->shell->dropped_path(path));
      g_free(path);
    } else if (g_utf8_validate(*u, -1, nullptr)) {
      links.push_back(*u);
    }
  }
  ask->answer(reply_ok({{"paths", std::move(paths)}, {"links", std::move(links)}}));
}

}  // namespace

bool Shell::clipboard_busy(const Reply& reply) {
  if (!clipboard_reading_) return false;
  reply(reply_err(clipboard_reading_));
  return true;
}

// The page's paste event carries no picture in this web view: the picture
// is read here, as the bytes its owner offers in a format we decode, and is
// checked and shrunk off this thread.
void Shell::paste_picture(Reply reply) {
  if (clipboard_busy(reply)) return;
  clipboard_reading_ = "上一张图片还在读取，请稍等一下再粘贴";
  gtk_clipboard_request_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern_static_string("TARGETS"),
                                 types_received, new Paste{app_, &clipboard_reading_, alive_, std::move(reply)});
}

// What a file manager's copy names, as local paths (the page sees its file:
// addresses as an empty list), and the other addresses in it, as the text
// they are. Each path as a dropped file's is given, so that a name that is
// not UTF-8 still opens.
void Shell::paste_files(Reply reply) {
  if (clipboard_busy(reply)) return;
  clipboard_reading_ = "上一次复制的文件还在读取，请稍等一下再粘贴";
  gtk_clipboard_request_uris(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), files_received,
                             new FilesAsk{this, &clipboard_reading_, alive_, std::move(reply)});
}

}  // namespace sx::shell
