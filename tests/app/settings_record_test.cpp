/*
 * Pins down how a Settings record becomes JSON text and is read back: the exact bytes of the
 * default file, the pretty and compact forms, round trips, and a table of inputs with the error
 * text expected for the rejected ones. The table runs against raw text and against a parsed
 * nlohmann::json value, because both overloads of deserialize_settings have to give the same
 * answer. Keys left out of the input take their defaults, and the default accel_lines come from
 * environment variables. A test that compares those lines therefore holds a NodeEnv from before
 * the first call to its end.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/settings.hpp"
#include "support/test_app.hpp"

using sx::Settings;
using sx::test::ScopedEnv;

namespace {

// Supplies the two addresses that settings_default and the reader put into accel_lines. Without it
// the expected b1 and b2 lines would depend on the environment of the test run.
struct NodeEnv {
  ScopedEnv b1{"SARVENIX_BUILTIN_NODE_1", "https://b1.test"};
  ScopedEnv b2{"SARVENIX_BUILTIN_NODE_2", "https://b2.test"};
};

// A record with every key away from its default.
Settings full_record() {
  Settings s;
  s.models_dir = "/home/u/模型";
  // The same address twice: lists must keep repeats and order, as `imported` below does too.
  s.accel_lines = {"https://a.test", "https://a.test"};
  s.autostart = true;
  s.engine_cpu = true;
  s.comfy_dir = "/c";
  s.custom_mirror = "https://m.test";
  s.github_mirror = "https://g.test/";
  // A quote, a newline, a tab and the control byte 0x01 have to be escaped in JSON, so this value
  // breaks the round trip if the writer copies strings as they are.
  s.hf_token = "hf_\"x\"\n\t\x01";
  // The largest value a u16 holds; one more is refused by the reader.
  s.port = 65535;
  s.lan_access = true;
  s.perf_fa = "off";
  s.perf_kv = "f16";
  s.perf_spec = "";
  s.auto_restart = false;
  s.gpu_devices = {"CUDA0", ""};
  s.imported = {"/d/a.gguf", "/d/a.gguf"};
  s.safe_levels = {{"/d/a.gguf", 5}, {"/d/b.gguf", 0}};
  s.no_fit = {"/d/a.gguf"};
  s.no_spec = {"/d/b.gguf"};
  s.gpu_override = sx::GpuOverride{"amd", "", 16.5};
  // The second node has an empty name and an empty url. It must survive, since reading and writing
  // do not filter entries.
  s.accel_nodes = {{"东京", "https://t.test"}, {"", ""}};
  s.preferred_line = "https://t.test";
  s.preferred_ip = "10.0.0.1";
  s.custom_args = {{"/d/a.gguf", "--threads 4"}};
  // The surrounding spaces must come back unchanged; trimming happens where the folder is used,
  // not in the record.
  s.images_dir = " /w ";
  s.hf_mirror = "off";
  // 0.1 has no exact binary form and 1e300 is far outside integer range, so equality after reading
  // back needs enough digits and a working exponent form.
  s.tps_records = {{"/d/a.gguf", {12.0, 10.5}}, {"/d/b.gguf", {0.1, 1e300}}};
  return s;
}

}  // namespace

// Compares whole text, which fixes the key order, the two-space indent, the missing final newline,
// `[]` and `{}` for empty containers and `null` for an unset gpu_override. Adding, renaming or
// moving a key changes the file and must change the golden text too.
TEST(SettingsRecord, DefaultFileBytes) {
  NodeEnv nodes;
  Settings s = sx::settings_default();
  // The default models_dir is empty, so a fixed path is set to give the string a value to show.
  s.models_dir = "/home/u/AI-Models";
  const char* golden = R"({
  "models_dir": "/home/u/AI-Models",
  "accel_lines": [
    "https://b1.test",
    "https://b2.test"
  ],
  "autostart": false,
  "engine_cpu": false,
  "comfy_dir": "",
  "custom_mirror": "",
  "github_mirror": "",
  "hf_token": "",
  "port": 8686,
  "lan_access": false,
  "perf_fa": "on",
  "perf_kv": "q8_0",
  "perf_spec": "auto",
  "auto_restart": true,
  "gpu_devices": [],
  "imported": [],
  "safe_levels": {},
  "no_fit": [],
  "no_spec": [],
  "gpu_override": null,
  "accel_nodes": [],
  "preferred_line": "",
  "preferred_ip": "",
  "custom_args": {},
  "images_dir": "",
  "hf_mirror": "",
  "tps_records": {}
})";
  EXPECT_EQ(sx::serialize_settings(s, true), golden);
  // The compact form: the same members without any whitespace.
  std::string compact = sx::serialize_settings(s, false);
  // ordered_json keeps the members in the order of the golden text. Plain nlohmann::json sorts its
  // keys, and its dump would then differ from the record's own order.
  EXPECT_EQ(compact, nlohmann::ordered_json::parse(golden).dump());
  // This works only because no value in this record contains a space, so a space found here could
  // only be formatting.
  EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);
}

// Covers the shapes that are empty in the default file. Whole doubles keep their fraction, so 16
// is written as 16.0 and 12 as 12.0, while the integer level 3 stays 3.
TEST(SettingsRecord, NestedRecordsInThePrettyForm) {
  Settings s;
  s.gpu_override = sx::GpuOverride{"amd", "RX", 16};
  s.accel_nodes = {{"n", "https://n.test"}};
  s.tps_records = {{"/m.gguf", {12, 10.5}}};
  s.safe_levels = {{"/m.gguf", 3}};
  std::string t = sx::serialize_settings(s, true);
  // The leading spaces and the closing comma belong to the searched text, so a wrong depth or a
  // missing separator fails as well.
  EXPECT_NE(t.find("  \"safe_levels\": {\n    \"/m.gguf\": 3\n  },\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  \"gpu_override\": {\n    \"vendor\": \"amd\",\n    \"name\": \"RX\",\n"
                   "    \"vram_gb\": 16.0\n  },\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("  \"accel_nodes\": [\n    {\n      \"name\": \"n\",\n      \"url\": \"https://n.test\"\n"
                   "    }\n  ],\n"),
            std::string::npos)
      << t;
  // tps_records is the last member, so the searched text runs through to the brace that closes the
  // whole record, with no comma before it.
  EXPECT_NE(t.find("  \"tps_records\": {\n    \"/m.gguf\": [\n      12.0,\n      10.5\n    ]\n  }\n}"),
            std::string::npos)
      << t;
  EXPECT_FALSE(t.ends_with("\n"));
}

TEST(SettingsRecord, EveryValidRecordReadsBack) {
  NodeEnv nodes;
  const Settings records[] = {full_record(), sx::settings_default(), Settings{}};
  // The body is a lambda called at once because a failed ASSERT_ returns from the enclosing
  // function. Here it leaves only this record, and the next one is still tested.
  for (const Settings& s : records) [&] {
    // The index comes from pointer subtraction, so `s` has to stay a reference into `records`; a
    // copy would make it meaningless.
    SCOPED_TRACE("record " + std::to_string(&s - records));
    for (bool pretty : {true, false}) [&] {
      SCOPED_TRACE("pretty = " + ::testing::PrintToString(pretty));
      auto back = sx::deserialize_settings(sx::serialize_settings(s, pretty));
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, s);
    }();
    // The second overload gets a value that is already parsed, so it must accept the same record
    // without seeing the text.
    auto parsed = sx::deserialize_settings(nlohmann::json::parse(sx::serialize_settings(s, false)));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, s);
  }();
}

// The cases both inputs share; `dup` marks those whose point is a repeated
// key, which a parsed value can't hold.
TEST(SettingsRecord, ReaderCases) {
  NodeEnv nodes;
  struct Case {
    const char* text;
    const char* error;  // a part of the error text; nullptr: accepted
    // A case with neither an error nor a check proves only that the input is accepted.
    std::function<void(const Settings&)> check = nullptr;
    bool dup = false;
  };
  // Repeats are treated by kind: a repeated member of a record is an error, even an unknown one
  // such as `zz`, while a repeated key of a map such as safe_levels takes the last value. Numbers
  // are strict about integers, so 8686.0 is refused for port, but 12 is fine where an f64 is
  // expected. Member names match by case: `PORT` is an unknown key, so its string value is skipped
  // and port stays 8686.
  const Case cases[] = {
      {"{}", nullptr,
       [](const Settings& s) {
         Settings d = sx::settings_default();
         EXPECT_EQ(s, d);
         EXPECT_EQ(s.models_dir, "");
         EXPECT_EQ(s.accel_lines, (std::vector<std::string>{"https://b1.test", "https://b2.test"}));
       }},
      {R"({"port": 9000, "port": 9000})", "duplicate field `port`", nullptr, true},
      {R"({"gpu_override": {"vendor": "amd", "name": "", "vendor": "amd", "vram_gb": 1}})",
       "gpu_override: duplicate field `vendor`", nullptr, true},
      {R"({"zz": 1, "zz": 2})", "duplicate field `zz`", nullptr, true},
      {R"({"port": 0})", nullptr, [](const Settings& s) { EXPECT_EQ(s.port, 0); }},
      {R"({"port": 65535})", nullptr, [](const Settings& s) { EXPECT_EQ(s.port, 65535); }},
      {R"({"port": 65536})", "port: invalid value: integer `65536`, expected u16"},
      {R"({"port": -1})", "port: invalid value: integer `-1`, expected u16"},
      {R"({"port": 8686.0})", "port: invalid type: floating point `8686.0`, expected u16"},
      {R"({"port": "8686"})", "port: invalid type: string \"8686\", expected u16"},
      {R"({"port": null})", "port: invalid type: null"},
      {R"({"imported": null})", "imported: invalid type: null, expected a sequence"},
      {R"({"models_dir": null})", "models_dir: invalid type: null"},
      {R"({"autostart": "true"})", "autostart: invalid type: string \"true\", expected a boolean"},
      {R"({"autostart": 1})", "autostart: invalid type: integer `1`, expected a boolean"},
      {R"({"accel_lines": ["a", 1]})", "accel_lines[1]: invalid type: integer `1`, expected a string"},
      {R"({"accel_lines": []})", nullptr, [](const Settings& s) { EXPECT_TRUE(s.accel_lines.empty()); }},
      {R"({"safe_levels": {"/a": 255}})", nullptr,
       [](const Settings& s) { EXPECT_EQ(s.safe_levels.at("/a"), 255); }},
      {R"({"safe_levels": {"/a": 256}})", "safe_levels[\"/a\"]: invalid value: integer `256`, expected u8"},
      {R"({"safe_levels": {"/a": 1, "/a": 4}})", nullptr,
       [](const Settings& s) { EXPECT_EQ(s.safe_levels.at("/a"), 4); }, true},
      {R"({"custom_args": {"/a": "-x", "/b": "-y", "/a": "-z"}})", nullptr,
       [](const Settings& s) {
         // `/a` appears twice and ends as `-z`, the later value; `/b` between them is untouched.
         EXPECT_EQ(s.custom_args, (std::map<std::string, std::string>{{"/a", "-z"}, {"/b", "-y"}}));
       },
       true},
      {R"({"custom_args": {"/a": 1}})", "custom_args[\"/a\"]: invalid type: integer `1`, expected a string"},
      {R"({"tps_records": {"/a": [12, 10.5]}})", nullptr,
       [](const Settings& s) { EXPECT_EQ(s.tps_records.at("/a"), (sx::TpsRecord{12.0, 10.5})); }},
      {R"({"tps_records": {"/a": [1, 2], "/a": [3, 4]}})", nullptr,
       [](const Settings& s) { EXPECT_EQ(s.tps_records.at("/a"), (sx::TpsRecord{3, 4})); }, true},
      {R"({"tps_records": {"/a": [12]}})", "tps_records[\"/a\"]: invalid length 1, expected a tuple of size 2"},
      {R"({"tps_records": {"/a": [1, 2, 3]}})", "invalid length 3"},
      {R"({"tps_records": {"/a": [1, "2"]}})", "tps_records[\"/a\"][1]: invalid type: string \"2\", expected f64"},
      {R"({"tps_records": {"/a": {"m": 1}}})", "expected a tuple of size 2"},
      {R"({"gpu_override": null})", nullptr, [](const Settings& s) { EXPECT_FALSE(s.gpu_override); }},
      {R"({"gpu_override": {}})", "gpu_override: missing field `vendor`"},
      {R"({"gpu_override": {"vendor": "amd", "name": "", "vram_gb": 16, "extra": [1]}})", nullptr,
       [](const Settings& s) {
         ASSERT_TRUE(s.gpu_override);
         // The unknown member `extra` is skipped inside a nested record too, and the integer 16 is
         // read as 16.0.
         EXPECT_EQ(*s.gpu_override, (sx::GpuOverride{"amd", "", 16.0}));
       }},
      {R"({"gpu_override": {"vendor": "amd", "name": "", "vram_gb": "16"}})", "gpu_override.vram_gb: invalid type"},
      {R"({"gpu_override": []})", "gpu_override: invalid type: sequence, expected struct GpuOverride"},
      {R"({"accel_nodes": [{"name": "a", "url": "u"}, {"name": "b"}]})", "accel_nodes[1]: missing field `url`"},
      {R"({"accel_nodes": [{"name": "a", "url": "u", "ping": 3}]})", nullptr,
       [](const Settings& s) { EXPECT_EQ(s.accel_nodes, (std::vector<sx::AccelNode>{{"a", "u"}})); }},
      {R"({"accel_nodes": [5]})", "accel_nodes[0]: invalid type: integer `5`, expected struct AccelNode"},
      {R"({"unknown": {"nested": {"deeper": [1, null, {"x": "y"}]}}, "port": 1})", nullptr,
       [](const Settings& s) {
         // port stands after the unknown value, so this shows that skipping consumes the whole
         // nested value and stops at the right place.
         EXPECT_EQ(s.port, 1);
         // An unknown key is not carried along, so the next save drops it from the file.
         EXPECT_EQ(sx::serialize_settings(s, true).find("unknown"), std::string::npos);
       }},
      {R"({"perf_spec": ""})", nullptr, [](const Settings& s) { EXPECT_EQ(s.perf_spec, ""); }},
      {R"({"perf_kv": "Q8_0"})", nullptr, [](const Settings& s) { EXPECT_EQ(s.perf_kv, "Q8_0"); }},
      {R"({"PORT": "x"})", nullptr, [](const Settings& s) { EXPECT_EQ(s.port, 8686); }},
      {"[]", "invalid type: sequence, expected struct Settings"},
      {"null", "invalid type: null, expected struct Settings"},
  };
  for (auto& c : cases) {
    for (bool as_value : {false, true}) [&] {
      SCOPED_TRACE("as_value = " + ::testing::PrintToString(as_value));
      // This return leaves only the lambda and so acts as a `continue`.
      if (as_value && c.dup) return;
      auto r = as_value ? sx::deserialize_settings(nlohmann::json::parse(c.text)) : sx::deserialize_settings(c.text);
      std::string where = std::string(as_value ? "value " : "text ") + c.text;
      if (!c.error) {
        ASSERT_TRUE(r) << where << ": " << r.error();
        if (c.check) c.check(*r);
      } else {
        ASSERT_FALSE(r) << where;
        // Matches a part of the message, so a case may give just its telling piece. Where the path
        // is included, as in `accel_lines[1]: `, the position of the fault is checked too.
        EXPECT_NE(r.error().find(c.error), std::string::npos) << where << ": " << r.error();
      }
    }();
  }
}

// Kept apart from the shared table because nlohmann::json::parse handles these before a value
// exists: it throws on most of them and skips a UTF-8 byte order mark. The text reader must refuse
// blank input, anything after the record, a trailing comma and that mark.
TEST(SettingsRecord, TextOnlyRules) {
  const char* bad[] = {"", "  \n\t", "{} {}", "{}\nx", "{\"port\": 1} []", "{\"port\": 1,}", "\xEF\xBB\xBF{}"};
  for (const char* t : bad) EXPECT_FALSE(sx::deserialize_settings(std::string_view(t))) << '"' << t << '"';
  EXPECT_TRUE(sx::deserialize_settings(std::string_view("\r\n {\"port\": 1} \t\n")));
}

// The list is read strictly: null or an object in place of the array fails, and so does one
// element with a null or missing member. No partial list is returned.
TEST(SettingsRecord, AccelNodeListReader) {
  auto ok = sx::deserialize_accel_node(nlohmann::json::parse(R"([{"name": "a", "url": "https://a"}])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<sx::AccelNode>{{"a", "https://a"}}));
  for (const char* t : {R"(null)", R"({})", R"([{"name": null, "url": "u"}])", R"([{"url": "u"}])"})
    EXPECT_FALSE(sx::deserialize_accel_node(nlohmann::json::parse(t))) << t;
}
