/*
 * Checks the settings commands from call to disk. A page copy is fetched, edited and sent back,
 * and the tests then compare the live record, the settings file and what hangs on them: the works
 * folder, the speed table and the hardware cache. Two kinds of key run through it all: those the
 * page may set, and those native commands own, which a stale page copy must not overwrite. The
 * works folder and the speed table are global to the process, so a test sets them itself before
 * relying on them.
 */
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_store.hpp"
#include "fit/tps_table.hpp"
#include "imagegen/engine_slot.hpp"
#include "settings_env.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using sx::Json;
using sx::Settings;
using sx::test::SettingsEnv;
using sx::test::TestApp;

namespace {

// The live record the command tests start from: every key that native
// commands maintain holds something a stale page copy would lose.
Settings live_record() {
  // Rests on the defaults, which read the environment, so call it only while a SettingsEnv is in
  // place. Later calls in the same test then give an equal record to compare with.
  Settings s = sx::settings_default();
  s.models_dir = "/live/models";
  s.autostart = true;
  s.comfy_dir = "/comfy";
  s.imported = {"/x/a.gguf"};
  s.safe_levels = {{"/x/a.gguf", 2}};
  s.no_fit = {"/x/a.gguf"};
  s.no_spec = {"/x/b.gguf"};
  s.accel_nodes = {{"n", "https://n.test"}};
  s.preferred_line = "https://n.test";
  s.preferred_ip = "10.1.1.1";
  s.custom_args = {{"/x/a.gguf", "-t 4"}};
  s.hf_mirror = "off";
  s.tps_records = {{"/x/a.gguf", {20, 18}}};
  return s;
}

// Members are built in the order they are declared: env has to stay before ta, whose initializer
// calls start() and so reads the environment.
struct Fixture {
  SettingsEnv env;
  TestApp ta;
  sx::CommandTable table;
  // The live record is made once the environment is in place (the built-in
  // node pair comes from it).
  explicit Fixture(const std::function<void(Settings&)>& tweak = nullptr) : ta(start(tweak)) {
    sx::register_settings_commands(table);
  }
  static Settings start(const std::function<void(Settings&)>& tweak) {
    Settings s = live_record();
    if (tweak) tweak(s);
    return s;
  }

  // Waits for nothing: the callback must have run by the time the dispatcher returns, and out is
  // read without a lock. A command that answers later fails here.
  sx::CmdResult call(const std::string& name, Json args = Json::object()) {
    std::optional<sx::CmdResult> out;
    bool found = sx::command_dispatcher(ta.app, table,
                                        sx::CommandCall{name, std::move(args), {}, [&](sx::CmdResult r) { out = std::move(r); }});
    EXPECT_TRUE(found) << name;
    EXPECT_TRUE(out) << name << " did not answer at once";
    return out ? std::move(*out) : sx::CmdResult(std::unexpected(std::string("no answer")));
  }
  // The page's copy, as get_settings handed it out.
  Json page() {
    auto r = call("get_settings");
    return Json::parse(r->dump());
  }
  sx::CmdResult save(const Json& page_record) { return call("save_settings", Json{{"settings", page_record}}); }
  Settings live() { return sx::settings_snapshot(ta.state); }
};

}  // namespace

TEST(SettingsCommands, GetSettingsAnswersTheCompactRecord) {
  Fixture f;
  auto r = f.call("get_settings");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), sx::serialize_settings(f.live(), false));
}

TEST(SettingsCommands, SaveSettingsNormalisesAndKeepsNativeKeys) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> live;  // changes to the live record first
    std::function<void(Json&)> page;      // the page's edits
    std::function<void(const Settings&)> check;
  };
  // Blank is judged after trimming, and U+3000 counts as a space there, yet a folder that is
  // accepted is stored with its own spaces. Of the device ids, "Vulkan 1" falls to its space,
  // GPU-1 to its hyphen and the last to its accented letter: only ASCII letters and digits pass.
  const Case cases[] = {
      {"blank models folder keeps the current one", nullptr, [](Json& p) { p["models_dir"] = " \u3000 "; },
       [](const Settings& s) { EXPECT_EQ(s.models_dir, "/live/models"); }},
      {"a new models folder is stored as sent", nullptr, [](Json& p) { p["models_dir"] = " /new dir "; },
       [](const Settings& s) { EXPECT_EQ(s.models_dir, " /new dir "); }},
      {"device ids other than letters and digits are dropped", nullptr,
       [](Json& p) { p["gpu_devices"] = {"CUDA0", "Vulkan 1", "", "GPU-1", "Vulkan\u00e91"}; },
       [](const Settings& s) { EXPECT_EQ(s.gpu_devices, (std::vector<std::string>{"CUDA0", ""})); }},
      {"unknown performance values fall back", nullptr,
       [](Json& p) {
         p["perf_kv"] = "Q8_0";
         p["perf_fa"] = "ON";
         p["perf_spec"] = "on";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.perf_kv, "q8_0");
         EXPECT_EQ(s.perf_fa, "on");
         EXPECT_EQ(s.perf_spec, "auto");
       }},
      {"accepted performance values stay", nullptr,
       [](Json& p) {
         p["perf_kv"] = "q4_0";
         p["perf_fa"] = "off";
         p["perf_spec"] = "off";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.perf_kv, "q4_0");
         EXPECT_EQ(s.perf_fa, "off");
         EXPECT_EQ(s.perf_spec, "off");
         // Switching to off keeps the list. In the cases below it is emptied only when the live
         // value was off and the page sends another one, as with x.
         EXPECT_EQ(s.no_spec, (std::vector<std::string>{"/x/b.gguf"}));
       }},
      {"speculation off to auto forgets no_spec", [](Settings& l) { l.perf_spec = "off"; },
       [](Json& p) { p["perf_spec"] = "auto"; }, [](const Settings& s) { EXPECT_TRUE(s.no_spec.empty()); }},
      {"speculation off to anything else forgets no_spec", [](Settings& l) { l.perf_spec = "off"; },
       [](Json& p) { p["perf_spec"] = "x"; }, [](const Settings& s) { EXPECT_TRUE(s.no_spec.empty()); }},
      {"speculation staying off keeps no_spec", [](Settings& l) { l.perf_spec = "off"; }, nullptr,
       [](const Settings& s) { EXPECT_EQ(s.no_spec, (std::vector<std::string>{"/x/b.gguf"})); }},
      {"speculation staying auto keeps no_spec", nullptr, [](Json& p) { p["perf_spec"] = "auto"; },
       [](const Settings& s) { EXPECT_EQ(s.no_spec, (std::vector<std::string>{"/x/b.gguf"})); }},
      {"page keys are taken",
       nullptr,
       [](Json& p) {
         p["accel_lines"] = {"https://mine.test"};
         p["engine_cpu"] = true;
         p["custom_mirror"] = "https://cm.test";
         p["github_mirror"] = "https://gh.test/";
         p["hf_token"] = "hf_new";
         p["port"] = 9000;
         p["lan_access"] = true;
         p["auto_restart"] = false;
         p["images_dir"] = "  /works  ";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.accel_lines, (std::vector<std::string>{"https://mine.test"}));
         EXPECT_TRUE(s.engine_cpu);
         EXPECT_EQ(s.custom_mirror, "https://cm.test");
         EXPECT_EQ(s.github_mirror, "https://gh.test/");
         EXPECT_EQ(s.hf_token, "hf_new");
         EXPECT_EQ(s.port, 9000);
         EXPECT_TRUE(s.lan_access);
         EXPECT_FALSE(s.auto_restart);
         EXPECT_EQ(s.images_dir, "  /works  ");
         // The record keeps the spaces; the folder in use has them trimmed.
         EXPECT_EQ(sx::works_dir_override(), "/works");
       }},
      {"a stale page copy can't undo native changes",
       nullptr,
       [](Json& p) {
         p["autostart"] = false;
         p["comfy_dir"] = "";
         p["imported"] = Json::array();
         p["safe_levels"] = {{"/y.gguf", 1}};
         p["no_fit"] = Json::array();
         p["no_spec"] = Json::array();
         p["accel_nodes"] = Json::array();
         p["preferred_line"] = "";
         p["preferred_ip"] = "";
         p["custom_args"] = Json::object();
         p["hf_mirror"] = "all";
         p["tps_records"] = Json::object();
       },
       [](const Settings& s) {
         Settings l = live_record();
         EXPECT_EQ(s.autostart, l.autostart);
         EXPECT_EQ(s.comfy_dir, l.comfy_dir);
         EXPECT_EQ(s.imported, l.imported);
         EXPECT_EQ(s.safe_levels, l.safe_levels);
         EXPECT_EQ(s.no_fit, l.no_fit);
         EXPECT_EQ(s.no_spec, l.no_spec);
         EXPECT_EQ(s.accel_nodes, l.accel_nodes);
         EXPECT_EQ(s.preferred_line, l.preferred_line);
         EXPECT_EQ(s.preferred_ip, l.preferred_ip);
         EXPECT_EQ(s.custom_args, l.custom_args);
         EXPECT_EQ(s.hf_mirror, l.hf_mirror);
         EXPECT_EQ(s.tps_records, l.tps_records);
       }},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.name);
    Fixture f(c.live);
    Json p = f.page();
    if (c.page) c.page(p);
    auto r = f.save(p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    Settings s = f.live();
    c.check(s);
    // The file must hold the record after the merge, not the copy the page sent.
    EXPECT_EQ(f.env.content(), sx::serialize_settings(s, true));
  }();
}

TEST(SettingsCommands, ManualGpuChangeForgetsSpeedsAndHardware) {
  // One fixture serves all steps: each compares its card with what the step before saved, so their
  // order matters.
  Fixture f;
  // The memory sizes are compared exactly. 16 and 16.0 are the same number, while
  // 16.000000000000004 is the next double above 16 and counts as a change.
  struct Step {
    const char* name;
    Json gpu;
    bool changed;
  } steps[] = {
      {"set", {{"vendor", "amd"}, {"name", ""}, {"vram_gb", 16}}, true},
      {"same three values", {{"vendor", "amd"}, {"name", ""}, {"vram_gb", 16.0}}, false},
      {"name changed", {{"vendor", "amd"}, {"name", "RX 7800"}, {"vram_gb", 16}}, true},
      {"memory off by one bit", {{"vendor", "amd"}, {"name", "RX 7800"}, {"vram_gb", 16.000000000000004}}, true},
      {"vendor changed", {{"vendor", "nvidia"}, {"name", "RX 7800"}, {"vram_gb", 16.000000000000004}}, true},
      {"removed", nullptr, true},
      {"still none", nullptr, false},
  };
  for (auto& s : steps) [&] {
    SCOPED_TRACE(s.name);
    {
      // The speeds are kept twice, in the record and in the table, and both are filled again along
      // with the hardware cache, since an earlier step may have emptied them. Each lock ends with
      // its block, so none is held during the save.
      std::lock_guard lk(f.ta.state.settings_mu);
      f.ta.state.settings.tps_records = {{"/x/a.gguf", {20, 18}}};
    }
    {
      std::lock_guard lk(sx::tps_table().mu);
      sx::tps_table().records = {{"/x/a.gguf", {20, 18}}};
    }
    {
      std::lock_guard lk(f.ta.state.hardware_mu);
      f.ta.state.hardware_cache = sx::Hardware{};
    }
    Json p = f.page();
    p["gpu_override"] = s.gpu;
    ASSERT_TRUE(f.save(p));
    Settings live = f.live();
    EXPECT_EQ(live.tps_records.empty(), s.changed);
    EXPECT_EQ(sx::tps_table().records.empty(), s.changed);
    EXPECT_EQ(!f.ta.state.hardware_cache.has_value(), s.changed);
    EXPECT_EQ(live.gpu_override.has_value(), !s.gpu.is_null());
  }();
}

// A save that can't be written changes nothing: not the record, not the works
// folder, not the speed table, not the hardware cache.
TEST(SettingsCommands, FailedSaveLeavesEverythingAsItWas) {
  Fixture f;
  sx::set_works_dir_override("/old works");
  {
    std::lock_guard lk(sx::tps_table().mu);
    sx::tps_table().records = {{"/x/a.gguf", {20, 18}}};
  }
  f.ta.state.hardware_cache = sx::Hardware{};
  fs::create_directories(f.env.file);  // neither the rename nor a direct write can land
  Json p = f.page();
  // Each edit would leave a trace of its own: the port in the record, images_dir in the works
  // folder, the card in the speeds and the cache.
  p["port"] = 9001;
  p["images_dir"] = "/new works";
  p["gpu_override"] = {{"vendor", "amd"}, {"name", ""}, {"vram_gb", 8}};
  auto r = f.save(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), sx::errno_text(EISDIR));
  // The whole record is compared, so nothing of the save may stay applied once the write has
  // failed.
  EXPECT_EQ(f.live(), live_record());
  EXPECT_EQ(f.call("get_settings")->dump(), sx::serialize_settings(live_record(), false));
  EXPECT_EQ(sx::works_dir_override(), "/old works");
  EXPECT_EQ(sx::tps_table().records.size(), 1u);
  EXPECT_TRUE(f.ta.state.hardware_cache.has_value());
}

TEST(SettingsCommands, UnreadableRecordIsTheInvalidArgumentsText) {
  Fixture f;
  // 65536 is one above the largest u16, 65535, so it must be refused and not wrapped to 0. A null
  // list is an error too, not an empty one. A missing settings key has a text of its own, without
  // the invalid args part.
  struct Case {
    Json args;
    const char* error;
  } cases[] = {
      {Json{{"settings", {{"port", 65536}}}},
       "invalid args `settings` for command `save_settings`: port: invalid value: integer `65536`, expected u16"},
      {Json{{"settings", {{"imported", nullptr}}}},
       "invalid args `settings` for command `save_settings`: imported: invalid type: null, expected a sequence"},
      {Json{{"settings", Json::array()}},
       "invalid args `settings` for command `save_settings`: invalid type: sequence, expected struct Settings"},
      {Json::object(), "command save_settings missing required key settings"},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.args.dump());
    auto r = f.call("save_settings", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }();
  EXPECT_EQ(f.live(), live_record());
  // The environment makes the folder but not the file, so a file here would mean that a refused
  // record was written.
  EXPECT_FALSE(fs::exists(f.env.file));
}

TEST(SettingsCommands, SetHfMirror) {
  Fixture f([](Settings& s) { s.hf_mirror = ""; });
  ASSERT_TRUE(f.call("set_hf_mirror", {{"mode", "off"}}));
  EXPECT_EQ(f.live().hf_mirror, "off");
  EXPECT_EQ(f.env.content(), sx::serialize_settings(f.live(), true));
  // With the file taken away, a second write would bring it back.
  fs::remove(f.env.file);
  ASSERT_TRUE(f.call("set_hf_mirror", {{"mode", "off"}}));
  EXPECT_FALSE(fs::exists(f.env.file));  // unchanged: nothing written

  // Anything but the exact text off means all, so Off with a capital does too.
  for (const char* mode : {"all", "", "ALL", "Off", "mirror"}) [&] {
    SCOPED_TRACE(mode);
    // Back to off first, so that the next call is a change and writes the file.
    ASSERT_TRUE(f.call("set_hf_mirror", {{"mode", "off"}}));
    ASSERT_TRUE(f.call("set_hf_mirror", {{"mode", mode}}));
    EXPECT_EQ(f.live().hf_mirror, "all");
    EXPECT_EQ(f.env.content(), sx::serialize_settings(f.live(), true));
  }();

  // A failed write is reported, yet the record keeps the new value.
  fs::remove(f.env.file);
  fs::create_directories(f.env.file);
  auto r = f.call("set_hf_mirror", {{"mode", "off"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), sx::errno_text(EISDIR));
  // save_settings leaves the record alone when the write fails; this command does not take its
  // change back, so record and file can differ after an error.
  EXPECT_EQ(f.live().hf_mirror, "off");

  auto missing = f.call("set_hf_mirror", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "command set_hf_mirror missing required key mode");
}

TEST(SettingsCommands, IsPortableIsDecidedOnce) {
  Fixture f;
  auto a = f.call("is_portable");
  auto b = f.call("is_portable");
  ASSERT_TRUE(a && b);
  // The answer follows portable_base(), and a second call must agree.
  EXPECT_EQ(*a, sx::portable_base().has_value());
  EXPECT_EQ(*a, *b);
}
