#pragma once
// What the shell's own files share and nothing outside the shell needs: the
// form of an answer to the page, the page's one address, and the ways a
// request of our scheme is answered.
#include <gio/gio.h>

#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "shell/shell.hpp"

namespace sx::shell {

// The script that gives the page its bridge (bridge_script.cpp).
std::string bridge_script(const std::string& token, const std::string& page);

// An answer to a command call as the page's bridge reads it.
std::string reply_ok(const nlohmann::ordered_json& v);
std::string reply_err(const std::string& text);

// The page's own document: the one address that may hold the bridge, run
// in the main frame and call commands.
std::string page_address();
bool is_page_address(std::string_view uri);
// What the window shows when the page keeps dying: a page of our own with a
// way to load the page again, holding nothing that could call a command.
std::string stopped_page_address();
bool is_stopped_page_address(std::string_view uri);

// Answers a request of our scheme with `size` bytes from `in` (taking its
// reference), of type `mime` ("type; charset"), with the headers given.
void finish_with(WebKitURISchemeRequest* req, GInputStream* in, std::size_t size, const std::string& mime,
                 std::initializer_list<std::pair<const char*, const char*>> headers);
GInputStream* text_stream(const std::string& text);
// Fails a request of our scheme with `why` as its error.
void finish_error(WebKitURISchemeRequest* req, GIOErrorEnum code, const std::string& why);

// Takes the files dragged in from outside for the page (drag_drop.cpp).
void connect_drops(WebKitWebView* view, Shell* shell);

// What a GLib callback that may come after the shell is gone holds: the
// shell, and whether it is still there.
struct ShellRef {
  std::shared_ptr<bool> alive;
  Shell* self;
};

}  // namespace sx::shell
