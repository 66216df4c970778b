#pragma once
// Strict reading of the JSON records the program keeps or receives: a record
// with a repeated key, a null where none belongs, a value of the wrong kind, a
// fractional or out-of-range integer, or text after the value is rejected as a
// whole, with a text naming what failed.
//
// Reading goes in two steps: `parse` turns text into a `Value` tree that keeps
// what nlohmann::json drops (repeated keys, integer versus fraction/exponent
// literals), then typed readers walk the tree. Values that were already parsed
// elsewhere (command arguments) enter through `from_json` and meet the same
// readers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace sx::jstrict {

struct Member;

// One parsed JSON value. Objects keep their members in document order,
// repeats included; numbers keep the form they were written in.
struct Value {
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  // Int holds negative integer literals, UInt the others; Float any literal
  // with a fraction or an exponent (and integers too large for 64 bits).
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>
      data;

  Kind kind() const { return static_cast<Kind>(data.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_array() const { return kind() == Kind::Array; }
  const Array& items() const { return std::get<Array>(data); }
  const Object& members() const { return std::get<Object>(data); }
};

struct Member {
  std::string key;
  Value value;
};

struct ParseLimits {
  // Deeper nesting is refused, so hostile input can't exhaust the stack of
  // whoever walks or frees the tree.
  std::size_t max_depth = 128;
};

// Parses exactly one JSON value; only space, tab, CR and LF may surround it.
std::expected<Value, std::string> parse(std::string_view text, ParseLimits lim = {});
// The same tree for a value parsed elsewhere (its objects can't hold repeats).
std::expected<Value, std::string> from_json(const nlohmann::json& v, ParseLimits lim = {});

// A reading failure: where (a path such as "accel_nodes[1].url", empty for
// the whole value) and what.
struct ReadError {
  std::string path;
  std::string message;
  std::string text() const;
  // The same error seen from the value that contains this one.
  ReadError within(std::string_view segment) &&;
};
template <class T>
using Read = std::expected<T, ReadError>;

// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map" ...
std::string describe(const Value& v);
ReadError invalid_type(const Value& v, std::string_view expected);
// The path segment of a map entry: ["key"] with the key JSON-escaped.
std::string key_segment(std::string_view key);

Read<std::string> read_string(const Value& v);
Read<bool> read_bool(const Value& v);
// Any finite number, integers included.
Read<double> read_f64(const Value& v);
Read<std::vector<std::string>> read_strings(const Value& v);

template <class T>
constexpr const char* int_name() {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

ReadError int_out_of_range(const Value& v, const char* expected);

// An integer literal within T's range; "8686.0", "8e3" and "\"8686\"" are not.
template <class T>
Read<T> read_int(const Value& v) {
  using L = std::numeric_limits<T>;
  if (v.kind() == Value::Kind::UInt) {
    auto u = std::get<std::uint64_t>(v.data);
    if (u > static_cast<std::uint64_t>(L::max()))
      return std::unexpected(int_out_of_range(v, int_name<T>()));
    return static_cast<T>(u);
  }
  if (v.kind() == Value::Kind::Int) {
    auto i = std::get<std::int64_t>(v.data);
    if (!L::is_signed || i < static_cast<std::int64_t>(L::min()))
      return std::unexpected(int_out_of_range(v, int_name<T>()));
    return static_cast<T>(i);
  }
  return std::unexpected(invalid_type(v, int_name<T>()));
}

template <class F>
using read_result_t = typename std::invoke_result_t<F, const Value&>::value_type;

// An array, each element read with `elem`.
template <class F>
Read<std::vector<read_result_t<F>>> read_array(const Value& v, F&& elem) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<read_result_t<F>> out;
  out.reserve(v.items().size());
  for (std::size_t i = 0; i < v.items().size(); ++i) {
    auto e = elem(v.items()[i]);
    if (!e) return std::unexpected(std::move(e.error()).within("[" + std::to_string(i) + "]"));
    out.push_back(std::move(*e));
  }
  return out;
}

// An object used as a map from text keys: a key that repeats is no error,
// the later entry replaces the earlier one.
template <class F>
Read<std::map<std::string, read_result_t<F>>> read_map(const Value& v, F&& elem) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, read_result_t<F>> out;
  for (auto& m : v.members()) {
    auto e = elem(m.value);
    if (!e) return std::unexpected(std::move(e.error()).within(key_segment(m.key)));
    out.insert_or_assign(m.key, std::move(*e));
  }
  return out;
}

// null as nothing, anything else read with `rd`.
template <class F>
Read<std::optional<read_result_t<F>>> read_nullable(const Value& v, F&& rd) {
  if (v.is_null()) return std::optional<read_result_t<F>>{};
  auto r = rd(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<read_result_t<F>>(std::move(*r));
}

// Reads the fields of one record object. Opening checks that the value is an
// object and that no key occurs twice; members with other names are skipped.
// The first failure is kept and every later read does nothing.
class Fields {
 public:
  // `what` names the record in a wrong-kind error, e.g. "struct Settings".
  Fields(const Value& v, std::string_view what);

  const Value* find(std::string_view key) const;

  // An absent key leaves `out` as it is.
  template <class T, class F>
  void optional(std::string_view key, T& out, F&& rd) {
    if (error_) return;
    if (const Value* v = find(key)) take(key, *v, out, rd);
  }
  template <class T, class F>
  void required(std::string_view key, T& out, F&& rd) {
    if (error_) return;
    const Value* v = find(key);
    if (!v) {
      error_ = ReadError{"", "missing field `" + std::string(key) + "`"};
      return;
    }
    take(key, *v, out, rd);
  }

  bool ok() const { return !error_; }
  const ReadError& error() const { return *error_; }

 private:
  template <class T, class F>
  void take(std::string_view key, const Value& v, T& out, F& rd) {
    auto r = rd(v);
    if (!r) error_ = std::move(r.error()).within(key);
    else out = std::move(*r);
  }

  const Value::Object* obj_ = nullptr;
  std::optional<ReadError> error_;
};

// Parses the text and reads it with `rd`; the error is the first failure.
template <class F>
std::expected<read_result_t<F>, std::string> read_text(std::string_view text, F&& rd,
                                                       ParseLimits lim = {}) {
  auto v = parse(text, lim);
  if (!v) return std::unexpected(std::move(v.error()));
  auto r = rd(*v);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

// The same for an already parsed value.
template <class F>
std::expected<read_result_t<F>, std::string> read_json(const nlohmann::json& j, F&& rd,
                                                       ParseLimits lim = {}) {
  auto v = from_json(j, lim);
  if (!v) return std::unexpected(std::move(v.error()));
  auto r = rd(*v);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

// The written forms. Pretty: two-space indent, empty [] and {} inline,
// control characters as lower-case \u escapes, other text as raw UTF-8, no
// final line break. Compact: no whitespace between tokens. Invalid UTF-8 in
// a text comes out as U+FFFD rather than failing.
std::string dump_pretty(const nlohmann::ordered_json& j);
std::string dump_compact(const nlohmann::ordered_json& j);

}  // namespace sx::jstrict
