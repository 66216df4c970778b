// The bridge between the page and the program as messages: the page's
// command calls coming in through WebKit's message handler, and the
// program's events going out to the page's listeners.
#include <atomic>
#include <memory>

#include "app/dispatcher.hpp"
#include "shell/message_text.hpp"
#include "shell/shell_internal.hpp"

namespace sx::shell {

namespace {

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The answer to one script message. WebKit reads each message into a
// JavaScript context of its own, which it lets go after some seconds
// without messages and replaces with a new one for the next; a value
// answering a message has to be made in the context WebKit holds at that
// moment. Given while the message is being handled, the answer is such a
// value, made in the message's own context. A command that answers later
// (a download failing after half a minute of passes) finds that context
// gone or replaced: keeping it alive to answer in it had the answer made
// in a context WebKit no longer uses and its whole VM torn down from our
// callback. A later answer goes as the reply's plain text instead (the
// error-message form, which WebKit passes on without making a JavaScript
// value here); the page's bridge reads the same JSON from either.
// Created, answered and freed on the UI thread.
struct MessageReply {
  WebKitScriptMessageReply* reply;
  JSCContext* handling = nullptr;  // the message's context, only while it is handled
  explicit MessageReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  ~MessageReply() { webkit_script_message_reply_unref(reply); }
  MessageReply(const MessageReply&) = delete;
  MessageReply& operator=(const MessageReply&) = delete;

  void send(const std::string& text) {
    if (handling) {
      JSCValue* v = jsc_value_new_string(handling, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
  }
};

}  // namespace

std::string reply_ok(const nlohmann::ordered_json& v) {
  nlohmann::ordered_json m;
  m["ok"] = v;
  return dump(m);
}

std::string reply_err(const std::string& text) {
  nlohmann::ordered_json m;
  m["err"] = text;
  return dump(m);
}

std::string page_address() { return std::string(kOrigin) + "/index.html"; }

bool is_page_address(std::string_view uri) {
  size_t end = uri.find_first_of("?#");
  return uri.substr(0, end) == page_address();
}

void Shell::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Answered once, from any thread: at once while the message is handled
  // here, else later on the UI thread.
  auto* mr = new MessageReply(reply);
  mr->handling = jsc_value_get_context(value);
  auto slot = std::make_shared<std::atomic<MessageReply*>>(mr);
  auto finish = [slot](const std::string& text) {
    if (MessageReply* p = slot->exchange(nullptr)) {
      p->send(text);
      delete p;
    }
  };
  std::function<void(std::string)> answer = [ui = &app_->ui, finish](std::string text) {
    if (ui->on_ui_thread()) return finish(text);
    ui->post([finish, text = std::move(text)] { finish(text); });
  };
  // Past this function the message's context is WebKit's alone.
  struct EndHandling {
    std::shared_ptr<std::atomic<MessageReply*>> slot;
    MessageReply* mr;
    ~EndHandling() {
      if (slot->load() == mr) mr->handling = nullptr;
    }
  } end_handling{slot, mr};
  auto reject = [&](const std::string& text) { answer(reply_err(text)); };

  // Only our own page, in its main frame (the only one that holds the
  // token), may call commands: the view shows the page, and the calling
  // document says it is the page.
  const char* cur = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!cur || !is_page_address(cur)) {
    reject("command refused: not from the Sarvenix page");
    return;
  }
  std::string text;
  if (char* t = jsc_value_to_json(value, 0)) {
    text = t;
    g_free(t);
  }
  nlohmann::json msg = nlohmann::json::parse(mend_lone_surrogates(text), nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    reject("command refused: the message is not a JSON object");
    return;
  }
  auto field = [&](const char* k) -> std::string {
    auto it = msg.find(k);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (field("t") != ctx_.token || !is_page_address(field("d"))) {
    reject("command refused: not from the Sarvenix page");
    return;
  }
  if (field("c").empty()) {
    reject("command refused: the message names no command");
    return;
  }
  std::string cmd = msg["c"].get<std::string>();
  nlohmann::json args = msg.contains("a") ? msg["a"] : nlohmann::json::object();
  if (cmd.rfind("__shell:", 0) == 0) {
    handle_shell_message(cmd.substr(8), args, answer);
    return;
  }
  CommandCall call;
  call.name = cmd;
  call.args = std::move(args);
  call.window = WindowRef{window_, true};
  call.answer = [answer](CmdResult r) { answer(r ? reply_ok(*r) : reply_err(r.error())); };
  if (!command_dispatcher(*app_, command_table(), std::move(call)))
    reject("Command " + cmd + " not found");
}

void Shell::eval_js(const std::string& js) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void Shell::emit(const std::string& name, const nlohmann::ordered_json& payload) {
  std::string js = "window.__sxEmit && window.__sxEmit(" + nlohmann::json(name).dump() + "," + dump(payload) + ")";
  auto deliver = [this, js = std::move(js)]() mutable {
    // The window is gone, or shows that the page keeps dying: nothing
    // listens, and the page that comes back reads the state afresh.
    if (!view_ || page_given_up_) return;
    if (!page_loaded_) pending_events_.push_back(std::move(js));
    else eval_js(js);
  };
  if (app_ && app_->ui.on_ui_thread()) deliver();
  else GtkUi().post(std::move(deliver));
}

}  // namespace sx::shell
