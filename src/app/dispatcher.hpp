#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace sx {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
// A command's answer: its JSON value, or the user-facing error text.
using CmdResult = std::expected<OJson, std::string>;

struct CallContext {
  App& app;
  WindowRef window;
  std::stop_token stop;
};

// Reads a command's arguments by key. The first failure is kept and ends the
// call: later reads return defaults and change nothing.
class Args {
 public:
  Args(const std::string& command, const Json& obj) : cmd_(command), obj_(obj) {}

  std::string str(const char* key) { return req<std::string>(key, &Args::as_string); }
  bool boolean(const char* key) { return req<bool>(key, &Args::as_bool); }
  std::int64_t i64(const char* key) { return req<std::int64_t>(key, &Args::as_i64); }
  double number(const char* key) { return req<double>(key, &Args::as_f64); }
  Json object(const char* key) { return req<Json>(key, &Args::as_object); }
  std::vector<std::string> strings(const char* key) {
    return req<std::vector<std::string>>(key, &Args::as_strings);
  }
  std::optional<std::string> opt_str(const char* key) { return opt<std::string>(key, &Args::as_string); }
  std::optional<std::int64_t> opt_i64(const char* key) { return opt<std::int64_t>(key, &Args::as_i64); }
  std::optional<bool> opt_bool(const char* key) { return opt<bool>(key, &Args::as_bool); }

  // A required argument read with the given reader (its error is the
  // reader's message).
  template <class T>
  T custom(const char* key, const std::function<std::expected<T, std::string>(const Json&)>& rd) {
    return req<T>(key, rd);
  }

  // An optional argument of any kind, as given; null when absent.
  Json any(const char* key) const {
    auto it = find(key);
    return it ? *it : Json();
  }

  bool ok() const { return !error_; }
  const std::string& error() const { return *error_; }

  // The texts of the serde-style reader: "invalid type: string \"x\", expected u32".
  static std::string describe(const Json& v);

 private:
  const Json* find(const char* key) const;
  void missing(const char* key);
  void invalid(const char* key, const std::string& msg);

  template <class T, class Reader>
  T req(const char* key, const Reader& rd) {
    if (error_) return T{};
    auto it = find(key);
    if (!it) {
      missing(key);
      return T{};
    }
    auto v = rd(*it);
    if (!v) {
      invalid(key, v.error());
      return T{};
    }
    return std::move(*v);
  }
  template <class T>
  std::optional<T> opt(const char* key, std::expected<T, std::string> (*rd)(const Json&)) {
    if (error_) return std::nullopt;
    auto it = find(key);
    if (!it || it->is_null()) return std::nullopt;
    auto v = rd(*it);
    if (!v) {
      invalid(key, v.error());
      return std::nullopt;
    }
    return std::move(*v);
  }

 public:
  static std::expected<std::string, std::string> as_string(const Json& v);
  static std::expected<bool, std::string> as_bool(const Json& v);
  static std::expected<std::int64_t, std::string> as_i64(const Json& v);
  static std::expected<double, std::string> as_f64(const Json& v);
  static std::expected<Json, std::string> as_object(const Json& v);
  static std::expected<std::vector<std::string>, std::string> as_strings(const Json& v);

 private:
  std::string cmd_;
  const Json& obj_;
  std::optional<std::string> error_;
};

// Immediate: on the UI thread. Task: on the task pool. CommandWait: a task
// that waits for a shell command, on a pool of its own (Runtime::command).
// Tool: tool work that waits on another program or host (Runtime::spawn_tool).
enum class RunKind { Immediate, Task, CommandWait, Tool };

// A command: its body gets the call context and the arguments; it reads its
// arguments first and returns `args.error()` when one failed.
struct CommandDef {
  RunKind run;
  std::function<CmdResult(CallContext&, Args&)> fn;
  // Work the page waits on and nobody else does (a tool's command, a
  // picture being made): it ends when the page that asked for it dies.
  bool ends_with_page = false;
};

class CommandTable {
 public:
  void add(const std::string& name, RunKind run, std::function<CmdResult(CallContext&, Args&)> fn,
           bool ends_with_page = false);
  const CommandDef* find(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandDef> cmds_;
};

// Every command of the program (src/app/command_table.cpp).
const CommandTable& command_table();

// One call from the page, as the shell hands it over.
struct CommandCall {
  std::string name;
  Json args;  // an object; absent counts as empty
  WindowRef window;
  std::function<void(CmdResult)> answer;  // called exactly once, from any thread
};

// Finds the command and starts it: immediate ones run here (on the UI
// thread), tasks on the runtime. False for an unknown name; the shell then
// rejects the call with "Command {} not found".
// A task called with a text "callId" among its arguments can be stopped by
// the page: cancel_call with that id requests its stop token.
bool command_dispatcher(App& app, const CommandTable& table, CommandCall call);

// Requests the stop of the running task called with `call_id`; false when
// none runs under that id.
bool cancel_call(const std::string& call_id);

// The stops of every running task the page could stop itself (one called
// with a "callId") or that ends with its page, as they are now: a page
// loaded later starts tasks of its own, which are not among them.
std::vector<std::shared_ptr<std::stop_source>> page_call_stops();

// Requests the stop of every running task page_call_stops() names; how many
// there were.
std::size_t cancel_page_calls();

// The argument failure of a body, as the command's answer.
inline CmdResult args_failed(const Args& a) { return std::unexpected(a.error()); }

}  // namespace sx
