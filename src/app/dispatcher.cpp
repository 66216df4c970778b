/*
 * Takes a call from the page, finds its command by name, and runs it at once or on one of the
 * runtime's pools. Argument failures and standard exceptions become error answers. A task with a
 * call id, or one that ends with its page, gets its own stop source, registered under one mutex
 * before the task is queued and removed just before it answers. Cancelling takes sources from that
 * registry and requests their stop, which the body sees through its context's token.
 */
#include "app/dispatcher.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <set>

namespace sx {

std::string Args::describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {
// The string yes where a boolean is due gives: invalid type: string "yes", expected a boolean.
std::string invalid_type(const Json& v, const char* expected) {
  return "invalid type: " + Args::describe(v) + ", expected " + expected;
}
}  // namespace

std::expected<std::string, std::string> Args::as_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}
std::expected<bool, std::string> Args::as_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
std::expected<std::int64_t, std::string> Args::as_i64(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected("invalid value: integer `" + v.dump() + "`, expected i64");
    return static_cast<std::int64_t>(u);
  }
  return std::unexpected(invalid_type(v, "i64"));
}
// Whole numbers pass too: 3 is read as 3.0.
std::expected<double, std::string> Args::as_f64(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}
std::expected<Json, std::string> Args::as_object(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  return v;
}
std::expected<std::vector<std::string>, std::string> Args::as_strings(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (auto& e : v) {
    if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Arguments that are not an object hold no keys, so a required key is then reported as missing. A
// key present with null is found: required reads reject it by type, optional ones treat it as
// absent.
const Json* Args::find(const char* key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &*it;
}

void Args::missing(const char* key) {
  error_ = "command " + cmd_ + " missing required key " + key;
}

void Args::invalid(const char* key, const std::string& msg) {
  error_ = "invalid args `" + std::string(key) + "` for command `" + cmd_ + "`: " + msg;
}

void CommandTable::add(const std::string& name, RunKind run,
                       std::function<CmdResult(CallContext&, Args&)> fn, bool ends_with_page) {
  // A name already in the table gets the new definition.
  cmds_[name] = CommandDef{run, std::move(fn), ends_with_page};
}

// The pointer leads into the map and stays valid when other commands are added; queued tasks keep
// it, so the table must outlive them.
const CommandDef* CommandTable::find(const std::string& name) const {
  auto it = cmds_.find(name);
  return it == cmds_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (auto& [k, v] : cmds_) out.push_back(k);
  return out;
}

namespace {

CmdResult run_body(const CommandDef& def, CallContext& ctx, const std::string& name,
                   const Json& args) {
  // Static because Args keeps a reference to its object, not a copy.
  static const Json empty = Json::object();
  Args a(name, args.is_null() ? empty : args);
  try {
    return def.fn(ctx, a);
  } catch (const std::exception& e) {
    // A command must never leave the page waiting; an unexpected failure
    // still answers.
    return std::unexpected(std::string(e.what()));
  }
}

// The stops of the running tasks the page named, by their call id, and of
// every task that is the page's alone (those named among them).
struct CallStops {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::stop_source>> map;
  std::set<std::shared_ptr<std::stop_source>> page;
};

CallStops& call_stops() {
  static CallStops* s = new CallStops();  // used until the last task ends
  return *s;
}

// A page's call id: any text it chose, kept short.
std::string call_id_of(const Json& args) {
  if (!args.is_object()) return {};
  auto it = args.find("callId");
  if (it == args.end() || !it->is_string()) return {};
  const auto& id = it->get_ref<const std::string&>();
  // The limit is in bytes: 200 are accepted, 201 count as no id. Such a call still runs, but
  // cannot be cancelled by id.
  return id.size() <= 200 ? id : std::string();
}

}  // namespace

bool cancel_call(const std::string& call_id) {
  std::shared_ptr<std::stop_source> src;
  {
    auto& s = call_stops();
    std::lock_guard lk(s.mu);
    auto it = s.map.find(call_id);
    if (it == s.map.end()) return false;
    // Sharing ownership keeps the source alive if the task ends and unregisters itself meanwhile.
    src = it->second;
  }
  // Requested after the lock is released, because stop callbacks run inside this call on this
  // thread, and one that needed the registry would deadlock.
  src->request_stop();
  return true;
}

std::vector<std::shared_ptr<std::stop_source>> page_call_stops() {
  auto& s = call_stops();
  std::lock_guard lk(s.mu);
  return {s.page.begin(), s.page.end()};
}

std::size_t cancel_page_calls() {
  auto all = page_call_stops();
  for (auto& src : all) src->request_stop();
  // Counts the snapshot, so a task that ended since, or was already stopped, is included.
  return all.size();
}

bool command_dispatcher(App& app, const CommandTable& table, CommandCall call) {
  const CommandDef* def = table.find(call.name);
  if (!def) return false;
  if (def->run == RunKind::Immediate) {
    // An immediate command gets only the program's stop token; a call id among its arguments is
    // not registered.
    CallContext ctx{app, call.window, app.rt.stop_token()};
    call.answer(run_body(*def, ctx, call.name, call.args));
    return true;
  }
  // Registered here, on the thread that takes the page's calls in order, so
  // a cancel sent right after the call always finds it.
  std::string id = call_id_of(call.args);
  // Stays null for a task with neither an id nor a tie to its page; that one uses the pool's token
  // directly.
  std::shared_ptr<std::stop_source> own;
  if (!id.empty() || def->ends_with_page) {
    own = std::make_shared<std::stop_source>();
    auto& s = call_stops();
    std::lock_guard lk(s.mu);
    // A reused id now points to the newer task. The older one can no longer be cancelled by id,
    // but stays in the page set and still stops with the page.
    if (!id.empty()) s.map[id] = own;
    s.page.insert(own);
  }
  auto body = [&app, def, id, own, call = std::move(call)](std::stop_token stop) mutable {
    if (!own) {
      CallContext ctx{app, call.window, stop};
      call.answer(run_body(*def, ctx, call.name, call.args));
      return;
    }
    // The program's end, the page's cancel or the page's death stops the call.
    std::stop_callback forward(stop, [&] { own->request_stop(); });
    // The body sees one token for every cause of a stop. If the program is already ending, the
    // callback above has fired at once and the token is stopped from the start.
    CallContext ctx{app, call.window, own->get_token()};
    auto result = run_body(*def, ctx, call.name, call.args);
    {
      auto& s = call_stops();
      std::lock_guard lk(s.mu);
      auto it = s.map.find(id);
      // Erased only if the entry is still this task's own, so an older task that ends does not
      // remove a newer one under the same id. An empty id was never stored and finds nothing.
      if (it != s.map.end() && it->second == own) s.map.erase(it);
      s.page.erase(own);
    }
    // Answered after leaving the registry, so once the page has its answer the id is free again,
    // and the lock is not held during the callback.
    call.answer(std::move(result));
  };
  if (def->run == RunKind::CommandWait) app.rt.spawn_command_wait(std::move(body));
  else if (def->run == RunKind::Tool) app.rt.spawn_tool(std::move(body));
  else app.rt.spawn(std::move(body));
  return true;
}

namespace {

CmdResult cancel_call_cmd(CallContext&, Args& a) {
  auto id = a.str("callId");
  if (!a.ok()) return args_failed(a);
  // The result is dropped: a task that finished just before the cancel is no error for the page.
  cancel_call(id);
  return nullptr;
}

}  // namespace

// Immediate, so a cancel does not queue behind the very tasks it should stop.
void register_call_commands(CommandTable& t) { t.add("cancel_call", RunKind::Immediate, cancel_call_cmd); }

}  // namespace sx
