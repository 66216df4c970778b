/*
 * Checks how measured speeds are stored and how they change later estimates. `record_tps` filters
 * a measurement, smooths it with the earlier one, pairs it with the estimate for the same file and
 * context, and puts the pair in the settings, in the settings file and in a process-wide table.
 * The catalog command reads that table to scale its speeds. Settings, hardware cache and table
 * each have their own mutex, and the table has to be emptied after a test because it outlives the
 * app.
 */
#include "catalog/catalog_commands.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_store.hpp"
#include "catalog/local.hpp"
#include "catalog/model_files.hpp"
#include "fit/tps_table.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"

namespace {

namespace fs = std::filesystem;
using sx::test::TempDir;

// Built on the first call and then shared. It holds just the catalog commands, which the tests
// look up by name and call directly.
const sx::CommandTable& commands() {
  static const sx::CommandTable t = [] {
    sx::CommandTable t;
    sx::register_catalog_commands(t);
    return t;
  }();
  return t;
}

// Supplies one real model file and a fixed machine. `t` comes first because the path in `model` is
// built from it.
struct RecordTps : ::testing::Test {
  TempDir t;
  sx::test::TestApp ta;
  fs::path model = t / "m" / "Model-7B-Q4_K_M.gguf";

  RecordTps() {
    sx::test::write_model(model);
    std::lock_guard lk(ta.state.hardware_mu);
    ta.state.hardware_cache = sx::test::big_gpu_machine();
  }
  // The table belongs to the process and not to `ta`, so speeds left in it would scale the
  // estimates of later tests.
  ~RecordTps() override {
    std::lock_guard lk(sx::tps_table().mu);
    sx::tps_table().records.clear();
  }
  // Returns a copy taken under the lock, so a test can look at it without holding the mutex.
  sx::TpsRecords records() {
    std::lock_guard lk(ta.state.settings_mu);
    return ta.state.settings.tps_records;
  }
  // Works out the expected estimate from the same file, machine and context that the recording
  // uses, so no speed has to be written into the tests.
  double estimate(std::uint32_t ctx) {
    auto m = sx::evaluate_model_file(sx::test::big_gpu_machine(), model, false);
    return sx::estimate_fit(sx::test::big_gpu_machine(), sx::local_fit_input(m->info, std::nullopt), ctx).est_tps;
  }
  // An ignored measurement is also a success, so this passes for bad input too; whether something
  // was stored has to be checked through `records`.
  void record(const std::string& path, double tps, std::optional<std::uint32_t> ctx = std::nullopt) {
    auto r = sx::record_tps(ta.app, path, tps, ctx);
    ASSERT_TRUE(r) << r.error();
  }
};

// The limit of 0.3 is itself excluded, while 0.31 is stored. Values that are not finite, an empty
// path, a missing file and a file that is no model are dropped without an error.
TEST_F(RecordTps, IgnoredInputs) {
  record(model.string(), 0.3);
  record(model.string(), NAN);
  record(model.string(), INFINITY);
  record(model.string(), -5);
  record("", 10);
  record((t / "gone.gguf").string(), 10);
  sx::test::write_text(t / "text.gguf", "no model here");
  record((t / "text.gguf").string(), 10);
  EXPECT_TRUE(records().empty());
  record(model.string(), 0.31);
  EXPECT_EQ(records().at(model.string()).first, 0.31);
}

TEST_F(RecordTps, SmoothingEstimateTableAndFile) {
  const std::string p = model.string();
  record(p, 10);
  auto r = records().at(p);
  EXPECT_EQ(r.first, 10);
  EXPECT_EQ(r.second, estimate(32768)) << "no context: the best context of the model";
  record(p, 20, 4096);
  r = records().at(p);
  // The old value weighs 0.6 and the new one 0.4: 10 * 0.6 + 20 * 0.4 = 14. The estimate is not
  // smoothed but replaced by the one for context 4096.
  EXPECT_DOUBLE_EQ(r.first, 14);
  EXPECT_EQ(r.second, estimate(4096));
  {
    std::lock_guard lk(sx::tps_table().mu);
    // The shared table must match the settings after each recording, or the catalog would scale
    // with old figures.
    EXPECT_EQ(sx::tps_table().records, records());
  }
  auto stored = sx::deserialize_settings(*sx::read_file(sx::data_dir() / "settings.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tps_records, records());

  // A hand-edited pair without a usable measured value is replaced unsmoothed.
  {
    std::lock_guard lk(ta.state.settings_mu);
    ta.state.settings.tps_records[p] = {-3, 1};
  }
  record(p, 8);
  // Smoothing with -3 would have given 1.4 instead of 8.
  EXPECT_EQ(records().at(p).first, 8);
}

TEST_F(RecordTps, FullListDropsTheOldestOtherRecord) {
  {
    std::lock_guard lk(ta.state.settings_mu);
    // Fills the list to its limit of 50, with "/old/0" as the oldest entry.
    for (int i = 0; i < 50; ++i) ta.state.settings.tps_records.write("/old/" + std::to_string(i), {5, 5});
  }
  const std::string p = model.string();
  record(p, 10);  // the 51st path
  auto r = records();
  EXPECT_EQ(r.size(), 50u);
  EXPECT_TRUE(r.contains(p));
  EXPECT_FALSE(r.contains("/old/0"));
  EXPECT_EQ((r.end() - 1)->first, p) << "the newest is written last";
  // Updating a path already listed removes nothing, and makes it the newest.
  {
    std::lock_guard lk(ta.state.settings_mu);
    // The list is still full, with "/old/1" to "/old/49" and `p`. "/old/1" would be the next to
    // go, so finding it afterwards shows that nothing was dropped.
    ta.state.settings.tps_records.write(p, {10, 5});
    ta.state.settings.tps_records.insert_or_assign("/old/1", {6, 5});
  }
  record(p, 10);
  EXPECT_EQ(records().size(), 50u);
  EXPECT_TRUE(records().contains("/old/1"));
  // The write order survives a save and a load.
  auto stored = sx::deserialize_settings(*sx::read_file(sx::data_dir() / "settings.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tps_records, records());
}

TEST_F(RecordTps, Command) {
  const sx::CommandDef* def = commands().find("record_tps");
  ASSERT_NE(def, nullptr);
  sx::CallContext c{ta.app, {}, {}};
  auto call = [&](const sx::Json& args) {
    sx::Args a("record_tps", args);
    return def->fn(c, a);
  };
  // A null context is the same as none given, and success returns null.
  auto ok = call({{"path", model.string()}, {"tps", 12.5}, {"ctx", nullptr}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->is_null());
  EXPECT_EQ(records().at(model.string()).first, 12.5);
  // A null speed is accepted, whereas text in its place, a missing path or a negative context is
  // refused.
  EXPECT_TRUE(call({{"path", model.string()}, {"tps", nullptr}, {"ctx", 4096}}));
  EXPECT_FALSE(call({{"path", model.string()}, {"tps", "fast"}, {"ctx", 4096}}));
  EXPECT_FALSE(call({{"tps", 3}}));
  EXPECT_FALSE(call({{"path", model.string()}, {"tps", 3}, {"ctx", -1}}));
}

TEST(LibraryCommands, ListLocalAndCatalog) {
  TempDir t;
  sx::Settings s;
  s.models_dir = (t / "models").string();
  sx::test::write_model(t / "models" / "unsloth__Qwen3.5-9B-GGUF" / "Qwen3.5-9B-Q4_K_M.gguf");
  sx::test::TestApp ta(s);
  {
    std::lock_guard lk(ta.state.hardware_mu);
    ta.state.hardware_cache = sx::test::big_gpu_machine();
  }
  sx::CallContext c{ta.app, {}, {}};
  sx::Json none = sx::Json::object();
  sx::Args a("list_local", none);
  auto local = commands().find("list_local")->fn(c, a);
  ASSERT_TRUE(local) << local.error();
  ASSERT_EQ(local->size(), 1u);
  // The shown name comes without the quantization label and with a space in place of the hyphen.
  EXPECT_EQ((*local)[0]["name"], "Qwen3.5 9B");

  sx::Args b("get_catalog", none);
  auto cat = commands().find("get_catalog")->fn(c, b);
  ASSERT_TRUE(cat) << cat.error();
  ASSERT_EQ(cat->size(), 16u);
  int installed = 0;
  for (auto& e : *cat) {
    // The one file on disk must mark exactly one catalog entry as installed; the others carry
    // null.
    if (e["rec"]["model"]["id"] == "qwen3.5-9b") {
      EXPECT_EQ(e["installed_path"], (t / "models" / "unsloth__Qwen3.5-9B-GGUF" / "Qwen3.5-9B-Q4_K_M.gguf").string());
      ++installed;
    } else {
      EXPECT_TRUE(e["installed_path"].is_null());
    }
  }
  EXPECT_EQ(installed, 1);

  // Speed records with a median ratio of 3: every shown speed is tripled,
  // never above 400.
  sx::CallContext c2{ta.app, {}, {}};
  {
    std::lock_guard lk(sx::tps_table().mu);
    // Each pair is measured speed, then estimate: 3/1, 30/10 and 9/3 all give 3.
    sx::tps_table().records = {{"/a", {3, 1}}, {"/b", {30, 10}}, {"/c", {9, 3}}};
  }
  sx::Args b2("get_catalog", none);
  auto cal = commands().find("get_catalog")->fn(c2, b2);
  ASSERT_TRUE(cal);
  for (std::size_t i = 0; i < cat->size(); ++i) {
    double before = (*cat)[i]["rec"]["plan"]["est_tps"], after = (*cal)[i]["rec"]["plan"]["est_tps"];
    // `cat` was fetched while the table was empty and serves as the baseline. A speed of 100
    // becomes 300, and one of 150 stops at 400. Entries are compared by index, so scaling must
    // also leave the order of the list as it was.
    EXPECT_DOUBLE_EQ(after, std::min(before * 3, 400.0));
  }
  {
    std::lock_guard lk(sx::tps_table().mu);
    // This test has no fixture to clean up after it, so it empties the table itself.
    sx::tps_table().records.clear();
  }
}

}  // namespace
