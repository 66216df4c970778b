/*
 * Tests the strict JSON layer from text to typed records and back to text. parse and from_json
 * build a Value that keeps repeated keys and tells unsigned, negative and floating numbers apart;
 * the readers then turn a Value into C++ types or an error that names the path to the bad spot.
 * Rec and its two readers stand in for a real record, and read_text joins parsing and reading in
 * one call. Most cases sit in tables of input and expected outcome. The last tests fix the written
 * form byte for byte.
 */
#include "util/json_strict.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace js = sx::jstrict;
using js::Value;
using Kind = js::Value::Kind;

namespace {

// A parse failure is recorded without ending the test, and a default Value is returned so the
// caller can go on.
Value must_parse(std::string_view text) {
  auto v = js::parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error());
  return v ? std::move(*v) : Value{};
}

// A small record to exercise the field readers the way real records use them.
struct Rec {
  std::string name;
  // Starts at 1 rather than 0, so a test can tell an untouched default from a zeroed field.
  std::uint16_t port = 1;
  std::optional<double> ratio;
  std::vector<std::string> tags;
  std::map<std::string, std::int32_t> levels;
  std::vector<std::string> inner_names;
};

// Knows nothing of where it is called from: its error says "missing field `n`", and the array
// reader around it puts "inner[1]: " in front.
js::Read<std::string> read_inner(const Value& v) {
  std::string n;
  js::Fields f(v, "struct Inner");
  f.required("n", n, js::read_string);
  if (!f.ok()) return std::unexpected(f.error());
  return n;
}

// The Fields object holds on to a failure, so the calls need no checks between them; ok() has to
// be asked once before r is handed out.
js::Read<Rec> read_rec(const Value& v) {
  Rec r;
  js::Fields f(v, "struct Rec");
  f.required("name", r.name, js::read_string);
  f.optional("port", r.port, js::read_int<std::uint16_t>);
  // read_nullable makes null an empty ratio. The plain readers refuse null, as the name case in
  // the table below shows.
  f.optional("ratio", r.ratio, [](const Value& x) { return js::read_nullable(x, js::read_f64); });
  f.optional("tags", r.tags, js::read_strings);
  f.optional("levels", r.levels, [](const Value& x) { return js::read_map(x, js::read_int<std::int32_t>); });
  f.optional("inner", r.inner_names, [](const Value& x) { return js::read_array(x, read_inner); });
  if (!f.ok()) return std::unexpected(f.error());
  return r;
}

}  // namespace

TEST(JsonStrictParse, KeepsRepeatedKeysAndNumberForms) {
  // Too large even as a float: refused, never infinite.
  EXPECT_FALSE(js::parse("[1e400]"));

  // The spelling decides the kind: 1 is UInt, -2 is Int, while 1.0 and 8e3 are Float though whole.
  // The value of d is 2^64 - 1, the largest that still fits UInt; e is past it.
  Value v = must_parse(R"({"a": 1, "a": -2, "b": 1.0, "c": 8e3, "d": 18446744073709551615, "e": 99999999999999999999})");
  ASSERT_TRUE(v.is_object());
  auto& m = v.members();
  // Six, not five: both entries for "a" are kept in order, which is what lets a record reader
  // refuse the repeat later.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0].key, "a");
  EXPECT_EQ(m[0].value.kind(), Kind::UInt);
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[1].value.kind(), Kind::Int);
  EXPECT_EQ(m[2].value.kind(), Kind::Float);
  EXPECT_EQ(m[3].value.kind(), Kind::Float);
  EXPECT_EQ(m[4].value.kind(), Kind::UInt);
  EXPECT_EQ(m[5].value.kind(), Kind::Float);  // beyond 64 bits
}

TEST(JsonStrictParse, RejectsWhatIsNotExactlyOneValue) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"", false},
      {" \t\r\n", false},
      {"{} {}", false},
      {"{}x", false},
      {"{},", false},
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"{} \v", false},           // only space, tab, CR and LF may follow
      {" \r\n\t{}\n ", true},
      {"[1, 2]", true},
      {"\"\xff\"", false},  // invalid UTF-8 inside a text
      {"{\"a\" 1}", false},
      {"// c\n{}", false},  // no comments
      {"[1,]", false},
  };
  for (auto& c : cases) {
    auto v = js::parse(c.text);
    EXPECT_EQ(bool(v), c.ok) << '"' << c.text << '"';
    if (!v) {
      // Each refusal must also say why.
      EXPECT_FALSE(v.error().empty());
    }
  }
}

TEST(JsonStrictParse, DeepNestingIsRefusedNotCrashed) {
  // The body is a lambda called on the spot, so a failed ASSERT leaves only that round and the
  // other opener is still tried.
  for (const char* open : {"[", "{\"k\":"}) [&] {
    SCOPED_TRACE("open = " + ::testing::PrintToString(open));
    std::string text;
    // 100000 levels are opened and none closed. The error must still be about nesting, so the
    // depth has to be checked on the way down, before the missing end is found.
    for (int i = 0; i < 100000; ++i) text += open;
    auto v = js::parse(text);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().find("nesting"), std::string::npos) << v.error();
  }();
  // The limit itself is usable; one more level is not.
  std::string ok(128, '['), close(128, ']');
  EXPECT_TRUE(js::parse(ok + close));
  EXPECT_FALSE(js::parse("[" + ok + close + "]"));
  // The extra pair makes 129 levels: one too many for the default of 128, accepted once max_depth
  // is raised to 129.
  EXPECT_TRUE(js::parse("[" + ok + close + "]", {.max_depth = 129}));
}

TEST(JsonStrictParse, FromJsonMatchesTextAndBoundsDepth) {
  auto j = nlohmann::json::parse(R"({"n": 5, "m": -5, "f": 5.0, "s": "x", "a": [true, null], "o": {}})");
  auto v = js::from_json(j);
  ASSERT_TRUE(v);
  auto& m = v->members();
  ASSERT_EQ(m.size(), 6u);
  std::map<std::string, Kind> kinds;
  // Collected by key, so the checks don't depend on the order in which nlohmann::json holds its
  // members.
  for (auto& e : m) kinds[e.key] = e.value.kind();
  EXPECT_EQ(kinds["n"], Kind::UInt);
  EXPECT_EQ(kinds["m"], Kind::Int);
  EXPECT_EQ(kinds["f"], Kind::Float);
  EXPECT_EQ(kinds["s"], Kind::String);
  EXPECT_EQ(kinds["a"], Kind::Array);
  EXPECT_EQ(kinds["o"], Kind::Object);
  // A non-negative integer built in code reads like one that was parsed.
  auto built = js::from_json(nlohmann::json(std::int64_t{7}));
  EXPECT_EQ(built->kind(), Kind::UInt);

  nlohmann::json deep = nlohmann::json::array();
  // Builds the nest from the inside out without a parser, so from_json has to apply the depth
  // bound itself. Moving deep spares a copy of the whole nest at each step.
  for (int i = 0; i < 100000; ++i) deep = nlohmann::json::array({std::move(deep)});
  auto d = js::from_json(deep);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("nesting"), std::string::npos);
}

TEST(JsonStrictRead, RecordReaderCases) {
  // Errors are compared whole: the path, a colon, then the message. A wrong kind is an "invalid
  // type" and a number out of range an "invalid value", so 8686.0 and 65536 fail differently for
  // port. Floats are printed from their value, not their spelling: 8e3 shows as 8000.0. Repeated
  // keys are refused in a record but allowed in the levels map.
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"name": "a"})", ""},
      {R"({"name": "a", "name": "a"})", "duplicate field `name`"},
      // Repeats are refused for any key, known or not.
      {R"({"name": "a", "x": 1, "x": 1})", "duplicate field `x`"},
      {R"({"port": 1})", "missing field `name`"},
      {R"({"name": null})", "name: invalid type: null, expected a string"},
      {R"({"name": 5})", "name: invalid type: integer `5`, expected a string"},
      {R"({"name": "a", "port": 65535})", ""},
      {R"({"name": "a", "port": 0})", ""},
      {R"({"name": "a", "port": 65536})", "port: invalid value: integer `65536`, expected u16"},
      {R"({"name": "a", "port": -1})", "port: invalid value: integer `-1`, expected u16"},
      {R"({"name": "a", "port": 8686.0})", "port: invalid type: floating point `8686.0`, expected u16"},
      {R"({"name": "a", "port": 8e3})", "port: invalid type: floating point `8000.0`, expected u16"},
      {R"({"name": "a", "port": "8686"})", "port: invalid type: string \"8686\", expected u16"},
      {R"({"name": "a", "port": true})", "port: invalid type: boolean `true`, expected u16"},
      {R"({"name": "a", "ratio": null})", ""},
      {R"({"name": "a", "ratio": 2})", ""},
      {R"({"name": "a", "ratio": "2"})", "ratio: invalid type: string \"2\", expected f64"},
      {R"({"name": "a", "tags": ["x", 1]})", "tags[1]: invalid type: integer `1`, expected a string"},
      {R"({"name": "a", "tags": {}})", "tags: invalid type: map, expected a sequence"},
      {R"({"name": "a", "levels": {"p": 1, "p": 2}})", ""},
      {R"({"name": "a", "levels": {"p\"q": 1.5}})", "levels[\"p\\\"q\"]: invalid type: floating point `1.5`, expected i32"},
      {R"({"name": "a", "inner": [{"n": "x"}, {}]})", "inner[1]: missing field `n`"},
      {R"({"name": "a", "inner": [{"n": "x", "n": "y"}]})", "inner[0]: duplicate field `n`"},
      {R"({"name": "a", "inner": [{"n": "x", "extra": {"deep": [1, {"z": null}]}}]})", ""},
      {R"({"name": "a", "unknown": {"deep": [null, {"z": 1}]}})", ""},
      {R"([])", "invalid type: sequence, expected struct Rec"},
      {R"("x")", "invalid type: string \"x\", expected struct Rec"},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.text);
    auto r = js::read_text(c.text, read_rec);
    // An empty string begins with the terminating zero, so this picks the rows that must be
    // accepted.
    if (*c.error == 0) {
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }();
}

TEST(JsonStrictRead, MapsTakeTheLaterEntryAndFieldsKeepDefaults) {
  auto r = js::read_text(R"({"name": "a", "levels": {"p": 1, "q": 3, "p": 2}})", read_rec);
  ASSERT_TRUE(r);
  // "p" comes twice, first 1 and then 2; the map keeps 2, and "q" between them is unaffected.
  EXPECT_EQ(r->levels, (std::map<std::string, std::int32_t>{{"p", 2}, {"q", 3}}));
  EXPECT_EQ(r->port, 1);  // absent: untouched
  EXPECT_FALSE(r->ratio);
}

TEST(JsonStrictRead, IntegerLimitsPerType) {
  struct Case {
    const char* text;
    // Whether each type accepts the text. The rows sit on the edges: 255 fits u8 and 256 does not,
    // -128 fits i8 and -129 does not, and 2^64 - 1 fits u64 but not i64. 0.0 and 1E2 are refused
    // by all four, because a float is not an integer even when whole.
    bool u8, i8, u64, i64;
  } cases[] = {
      {"255", true, false, true, true},
      {"256", false, false, true, true},
      {"-128", false, true, false, true},
      {"-129", false, false, false, true},
      {"18446744073709551615", false, false, true, false},
      {"-9223372036854775808", false, false, false, true},
      {"0.0", false, false, false, false},
      {"1E2", false, false, false, false},
  };
  for (auto& c : cases) {
    Value v = must_parse(c.text);
    EXPECT_EQ(bool(js::read_int<std::uint8_t>(v)), c.u8) << c.text;
    EXPECT_EQ(bool(js::read_int<std::int8_t>(v)), c.i8) << c.text;
    EXPECT_EQ(bool(js::read_int<std::uint64_t>(v)), c.u64) << c.text;
    EXPECT_EQ(bool(js::read_int<std::int64_t>(v)), c.i64) << c.text;
  }
  // The table only checks acceptance; these two compare the value at the far end of its type,
  // where a wrong cast would wrap or change sign.
  EXPECT_EQ(*js::read_int<std::int8_t>(must_parse("-128")), -128);
  EXPECT_EQ(*js::read_int<std::uint64_t>(must_parse("18446744073709551615")), 18446744073709551615ull);
}

TEST(JsonStrictWrite, PrettyAndCompactFormsByteForByte) {
  using OJ = nlohmann::ordered_json;
  // ordered_json keeps the order of insertion, on which the byte comparison rests: "z" stays
  // first, and "b" stays before "a" inside obj.
  OJ j = OJ::object();
  j["z"] = "q\"b\\ n\n r\r t\t b\b f\f c\x01\x1f del\x7f /é中";
  // Empty containers are written as [] and {} on one line, even in the pretty form.
  j["list"] = OJ::array();
  j["map"] = OJ::object();
  // 12.0 has to keep its ".0"; written as 12 it would read back as an integer.
  j["pair"] = OJ::array({12.0, 10.5});
  j["obj"] = OJ{{"b", 1}, {"a", nullptr}};
  j["n"] = 8686;
  j["f"] = 0.1;
  j["t"] = true;
  const char* pretty =
      "{\n"
      "  \"z\": \"q\\\"b\\\\ n\\n r\\r t\\t b\\b f\\f c\\u0001\\u001f del\x7f /é中\",\n"
      "  \"list\": [],\n"
      "  \"map\": {},\n"
      "  \"pair\": [\n"
      "    12.0,\n"
      "    10.5\n"
      "  ],\n"
      "  \"obj\": {\n"
      "    \"b\": 1,\n"
      "    \"a\": null\n"
      "  },\n"
      "  \"n\": 8686,\n"
      "  \"f\": 0.1,\n"
      "  \"t\": true\n"
      "}";
  EXPECT_EQ(js::dump_pretty(j), pretty);
  const char* compact =
      "{\"z\":\"q\\\"b\\\\ n\\n r\\r t\\t b\\b f\\f c\\u0001\\u001f del\x7f /é中\",\"list\":[],\"map\":{},"
      "\"pair\":[12.0,10.5],\"obj\":{\"b\":1,\"a\":null},\"n\":8686,\"f\":0.1,\"t\":true}";
  // Same values and escapes as the pretty form, with no space or line break between tokens.
  EXPECT_EQ(js::dump_compact(j), compact);
  // Written text reads back to the same values.
  auto back = nlohmann::ordered_json::parse(js::dump_pretty(j));
  EXPECT_EQ(back, j);
}

TEST(JsonStrictWrite, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because "\xffb" would be read as one longer hex escape. The byte 0xff
  // never occurs in valid UTF-8.
  nlohmann::ordered_json j = {{"p", std::string("a\xff" "b")}};
  // The bad byte becomes U+FFFD, written as EF BF BD, and the letters on both sides survive.
  EXPECT_EQ(js::dump_compact(j), "{\"p\":\"a\xEF\xBF\xBD" "b\"}");
}
