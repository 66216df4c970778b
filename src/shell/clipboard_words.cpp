/*
 * Turns the clipboard's type names into the one message shown when nothing could be pasted: a
 * single pass notes which kinds are present, then the most specific finding wins, a picture before
 * files before anything else.
 */
#include "shell/clipboard_words.hpp"

#include <algorithm>

namespace sx::shell {

std::string clipboard_unpasted(const std::vector<std::string>& types) {
  bool any = false, files = false;
  std::string picture;
  for (const auto& t : types) {
    // What every owner answers besides its content.
    if (t == "TARGETS" || t == "TIMESTAMP" || t == "MULTIPLE" || t == "SAVE_TARGETS" || t == "DELETE") continue;
    any = true;
    if (t == "x-special/gnome-copied-files" || t == "text/uri-list") files = true;
    if (picture.empty() && t.starts_with("image/")) {
      // "image/svg+xml" reads SVG, "image/x-portable-pixmap" PORTABLE-PIXMAP.
      std::string kind = t.substr(6);
      if (kind.starts_with("x-")) kind.erase(0, 2);
      // Without a suffix find_first_of gives npos, which min turns into 16; "svg+xml" is cut at 3
      // and leaves "svg".
      kind = kind.substr(0, std::min<std::size_t>(kind.find_first_of("+;"), 16));
      for (char& c : kind)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      picture = kind;
    }
  }
  if (!picture.empty()) return "剪贴板里的图片是 " + picture + " 格式，不能直接粘贴；请另存为 PNG 或 JPEG 后再粘贴或拖进窗口";
  if (files) return "没能读出剪贴板里复制的文件，请把文件直接拖进窗口";
  if (any) return "剪贴板里的内容不是文字、图片或文件，不能粘贴到这里";
  return {};
}

}  // namespace sx::shell
