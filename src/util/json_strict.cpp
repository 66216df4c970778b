/*
 * Turns JSON text, or an existing nlohmann tree, into a Value tree that keeps object members as an
 * ordered list, then reads typed values out of it. Text passes as parser events through
 * TreeBuilder, while a ready tree is walked by convert; both refuse containers nested beyond the
 * same limit. Repeated keys in text survive parsing and are reported only when Fields is built
 * over the object. Read errors start with an empty path, which ReadError::within extends from the
 * innermost value outwards.
 */
#include "util/json_strict.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace sx::jstrict {
namespace {

using nlohmann::json;

// Builds the tree from nlohmann's event parser, which is itself iterative;
// the depth bound keeps the tree shallow enough to free recursively.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  // Each event returns true to go on; false ends the parse at once, with the reason already in
  // error_.
  bool null() { return put(Value{nullptr}); }
  bool boolean(bool b) { return put(Value{b}); }
  bool number_integer(json::number_integer_t i) { return put(Value{std::int64_t(i)}); }
  bool number_unsigned(json::number_unsigned_t u) { return put(Value{std::uint64_t(u)}); }
  // Integers too large for 64 bits also arrive here, so 18446744073709551616 becomes a double and
  // loses exactness.
  bool number_float(json::number_float_t f, const json::string_t&) { return put(Value{double(f)}); }
  bool string(json::string_t& s) { return put(Value{std::move(s)}); }
  bool binary(json::binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  // The size argument is ignored because text does not announce a container's length in advance.
  bool start_object(std::size_t) { return open(Value{Value::Object{}}); }
  // The key waits here until its value arrives. When that value is a container, insert uses the
  // key up before any inner key can overwrite it.
  bool key(json::string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value{Value::Array{}}); }
  bool end_array() { return close(); }
  // Number overflow is reported here too, as an out_of_range exception, so the prefix test below
  // matches the family name and not just parse_error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." → "parse error at ..."
    if (auto p = error_.find("] "); error_.starts_with("[json.exception.") && p != std::string::npos)
      error_.erase(0, p + 2);
    return false;
  }

  std::string error_;
  std::optional<Value> root_;

 private:
  // Where the next value goes: the innermost open container, or the root.
  Value* insert(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &*root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      auto& a = std::get<Value::Array>(top.data);
      a.push_back(std::move(v));
      return &a.back();
    }
    auto& o = std::get<Value::Object>(top.data);
    // Appended without looking for an earlier member of that name: {"a":1,"a":2} yields two
    // members.
    o.push_back(Member{std::move(pending_key_), std::move(v)});
    pending_key_.clear();
    return &o.back().value;
  }
  bool put(Value v) {
    insert(std::move(v));
    return true;
  }
  // The limit counts open containers, not scalars. With a limit of 2, "[[1]]" passes and the third
  // bracket of "[[[" is refused; with 0 only a bare scalar gets through.
  bool open(Value v) {
    if (stack_.size() >= max_depth_) {
      error_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    // Pointers into the parent stay valid: a container is only appended to
    // while it is the innermost one.
    stack_.push_back(insert(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  // Open containers, outermost first. The pointers lead into root_, which owns everything, so
  // root_ must stay in place until parsing ends.
  std::vector<Value*> stack_;
  std::string pending_key_;
};

// `depth` is the number of containers around `j`, so the check below matches the one in
// TreeBuilder::open. The recursion goes no deeper than max_depth allows.
std::expected<Value, std::string> convert(const json& j, std::size_t depth, std::size_t max_depth) {
  switch (j.type()) {
    case json::value_t::null: return Value{nullptr};
    case json::value_t::boolean: return Value{j.get<bool>()};
    case json::value_t::number_integer: {
      auto i = j.get<std::int64_t>();
      // A json built from a signed 5 is stored as signed, while the text "5" parses as unsigned.
      // Storing both as UInt gives them one kind.
      if (i >= 0) return Value{std::uint64_t(i)};
      return Value{i};
    }
    case json::value_t::number_unsigned: return Value{j.get<std::uint64_t>()};
    case json::value_t::number_float: return Value{j.get<double>()};
    case json::value_t::string: return Value{j.get<std::string>()};
    case json::value_t::array:
    case json::value_t::object: {
      if (depth >= max_depth)
        return std::unexpected("nesting deeper than " + std::to_string(max_depth) + " levels");
      if (j.is_array()) {
        Value::Array a;
        a.reserve(j.size());
        for (auto& e : j) {
          auto v = convert(e, depth + 1, max_depth);
          if (!v) return v;
          a.push_back(std::move(*v));
        }
        return Value{std::move(a)};
      }
      Value::Object o;
      o.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto v = convert(it.value(), depth + 1, max_depth);
        if (!v) return v;
        o.push_back(Member{it.key(), std::move(*v)});
      }
      return Value{std::move(o)};
    }
    default: return std::unexpected(std::string("binary values are not JSON"));
  }
}

// Invalid UTF-8 is written as the replacement character, where the default handler would throw.
// Other non-ASCII text stays unescaped.
std::string dump_with(const nlohmann::ordered_json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text, ParseLimits lim) {
  // nlohmann skips a byte-order mark; a record that starts with one is not
  // plain JSON, so refuse it like any other stray character.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("parse error at line 1, column 1: byte-order mark before the value"));
  TreeBuilder b(lim.max_depth);
  // The last two arguments demand that the input ends after the value, so "1 2" fails, and make
  // comments an error.
  bool ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, true, false);
  if (!ok || !b.root_) {
    if (b.error_.empty()) b.error_ = "parse error";
    return std::unexpected(std::move(b.error_));
  }
  return std::move(*b.root_);
}

std::expected<Value, std::string> from_json(const nlohmann::json& v, ParseLimits lim) {
  return convert(v, 0, lim.max_depth);
}

std::string ReadError::text() const {
  if (path.empty()) return message;
  return path + ": " + message;
}

// Called as an error travels outwards, innermost segment first: "name" within "items" gives
// "items.name", but "[2]" within "items" gives "items[2]" with no dot.
ReadError ReadError::within(std::string_view segment) && {
  std::string p(segment);
  if (!path.empty()) {
    if (path.front() != '[') p += '.';
    p += path;
  }
  path = std::move(p);
  return std::move(*this);
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return std::string("boolean `") + (std::get<bool>(v.data) ? "true" : "false") + "`";
    case Value::Kind::Int: return "integer `" + std::to_string(std::get<std::int64_t>(v.data)) + "`";
    case Value::Kind::UInt: return "integer `" + std::to_string(std::get<std::uint64_t>(v.data)) + "`";
    // The JSON writer gives the shortest digits that read back as the same double, and writes a
    // non-finite one as null.
    case Value::Kind::Float: return "floating point `" + json(std::get<double>(v.data)).dump() + "`";
    case Value::Kind::String:
      // Quoting as JSON escapes line breaks and control characters, so the message stays on one
      // line.
      return "string " + json(std::get<std::string>(v.data)).dump(-1, ' ', false, json::error_handler_t::replace);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

ReadError invalid_type(const Value& v, std::string_view expected) {
  return {"", "invalid type: " + describe(v) + ", expected " + std::string(expected)};
}

ReadError int_out_of_range(const Value& v, const char* expected) {
  return {"", "invalid value: " + describe(v) + ", expected " + expected};
}

// Quoting keeps a key that contains dots distinct from a nested path: a.b becomes ["a.b"]. The
// leading bracket makes within join it without a dot.
std::string key_segment(std::string_view key) {
  return "[" + json(std::string(key)).dump(-1, ' ', false, json::error_handler_t::replace) + "]";
}

Read<std::string> read_string(const Value& v) {
  if (v.kind() != Value::Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return std::get<std::string>(v.data);
}

Read<bool> read_bool(const Value& v) {
  if (v.kind() != Value::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return std::get<bool>(v.data);
}

// Both integer kinds are accepted, but beyond 2^53 they may round: 9007199254740993 reads as
// 9007199254740992.
Read<double> read_f64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return static_cast<double>(std::get<std::int64_t>(v.data));
    case Value::Kind::UInt: return static_cast<double>(std::get<std::uint64_t>(v.data));
    case Value::Kind::Float: {
      double d = std::get<double>(v.data);
      // Parsed text cannot hold infinity or NaN, but a tree passed to from_json can.
      if (!std::isfinite(d)) return std::unexpected(ReadError{"", "invalid value: a number that is not finite"});
      return d;
    }
    default: return std::unexpected(invalid_type(v, "f64"));
  }
}

Read<std::vector<std::string>> read_strings(const Value& v) { return read_array(v, read_string); }

// Keeps a pointer to the members of `v`, so `v` must outlive this object. When `v` is not an
// object, find answers null for every key.
Fields::Fields(const Value& v, std::string_view what) {
  if (!v.is_object()) {
    error_ = invalid_type(v, what);
    return;
  }
  obj_ = &v.members();
  std::unordered_set<std::string_view> seen;
  seen.reserve(obj_->size());
  for (auto& m : *obj_) {
    // Stops at the first repeat. obj_ is already set by then, so find still works and the error is
    // the only sign of trouble.
    if (!seen.insert(m.key).second) {
      error_ = ReadError{"", "duplicate field `" + m.key + "`"};
      return;
    }
  }
}

// Null means the key is absent; a member whose value is JSON null still gives a pointer. The scan
// is linear and the first match wins.
const Value* Fields::find(std::string_view key) const {
  if (!obj_) return nullptr;
  for (auto& m : *obj_)
    if (m.key == key) return &m.value;
  return nullptr;
}

std::string dump_pretty(const nlohmann::ordered_json& j) { return dump_with(j, 2); }
// An indent of -1 puts everything on one line; 0 would still break lines.
std::string dump_compact(const nlohmann::ordered_json& j) { return dump_with(j, -1); }

}  // namespace sx::jstrict
