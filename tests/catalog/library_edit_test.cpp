// Import and removal of library models, and the folder pickers.
#include "catalog/library_edit.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalog/command_call.hpp"
#include "app/app_state.hpp"
#include "catalog/model_files.hpp"
#include "gguf/gguf.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"

namespace {

namespace fs = std::filesystem;
using sx::test::TempDir;

// Compared for equality, so a change of wording in the import code has to be repeated here. Two
// refusal cases expect it: a file whose header says projector, and one whose name says so.
const std::string kProjectorText =
    "这是看图组件（mmproj），请选择模型主文件；mmproj 和模型放在同一个文件夹会自动识别";
const std::string kDiffusionText =
    "这是画图 / 视频模型，不能在「运行」页用对话引擎启动。请在「运行」页点「移到视频 / 画图模型」，然后到「视频」或「画图」页使用。";

// Both numbers are padded to five digits, the form a split set is recognised by: part_name(3, 5)
// gives "Big-Q4_K_M-00003-of-00005.gguf", 30 characters, well inside the buffer.
std::string part_name(int i, int n) {
  char b[64];
  std::snprintf(b, sizeof b, "Big-Q4_K_M-%05d-of-%05d.gguf", i, n);
  return b;
}

// A fresh app per test, with a models folder inside a temporary folder. Members are built in the
// order they are declared, so t must precede models, and models must precede ta, whose settings
// are made from it.
struct Library : ::testing::Test {
  TempDir t;
  fs::path models = t / "models";
  // The lambda runs at once, while the fixture is being built, and reads models through the
  // captured this. The app therefore starts with the folder set and needs no save.
  sx::test::TestApp ta{[this] {
    sx::Settings s;
    s.models_dir = models.string();
    return s;
  }()};
  // Tests read its presence as the sign that a command saved the settings, so it has to be absent
  // when a test begins.
  fs::path settings_file = sx::data_dir() / "settings.json";

  Library() {
    std::error_code ec;
    // remove_all rather than remove, because one test turns settings.json into a folder with
    // something in it. A missing file is no error here.
    fs::remove_all(settings_file, ec);
    std::lock_guard lk(ta.state.hardware_mu);
    // A fixed machine in the cache keeps the results independent of the hardware the tests run on.
    ta.state.hardware_cache = sx::test::big_gpu_machine();
  }
  // The body runs before the members are destroyed, so the path is still valid. The error_code
  // overload reports a failure without throwing out of a destructor.
  ~Library() override {
    std::error_code ec;
    fs::remove_all(settings_file, ec);
  }
  sx::CmdResult call(const std::string& name, const sx::Json& args) {
    return sx::test::call_library(ta, name, args);
  }
  // Returns a copy made under the lock, so it can be compared after the lock is gone. It shows the
  // settings in memory, which can differ from settings.json when a write fails.
  std::vector<std::string> imported() {
    std::lock_guard lk(ta.state.settings_mu);
    return ta.state.settings.imported;
  }
  // Parts 1..n of a split set in `dir`, leaving out the numbers in `skip`.
  std::vector<fs::path> split_set(const fs::path& dir, int n, std::vector<int> skip = {}) {
    std::vector<fs::path> out;
    for (int i = 1; i <= n; ++i) {
      fs::path p = dir / part_name(i, n);
      // Pushed before the skip check, so the result has n entries and index i - 1 stands for part
      // i even where no file was written. With skip {4}, out[3] names the absent part 4.
      out.push_back(p);
      if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
      // Part 1 alone carries a real GGUF header; the rest are plain filler. An import that
      // succeeds must have taken its model data from part 1.
      if (i == 1) sx::test::write_model(p);
      else sx::test::write_text(p, std::string(1000, 'x'));
    }
    return out;
  }
};

TEST_F(Library, ImportAnyPartOfASplitSetImportsPartOne) {
  auto parts = split_set(t / "elsewhere", 5);
  // Part 3 is handed in, and the answer, the file list and the saved entry must all start from
  // part 1.
  auto r = call("import_path", {{"path", parts[2].string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["path"], parts[0].string());
  EXPECT_EQ((*r)["imported"], true);
  ASSERT_EQ((*r)["info"]["files"].size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*r)["info"]["files"][i], parts[i].string());
  EXPECT_EQ(imported(), std::vector<std::string>{parts[0].string()});
  // The "{}" fallback turns a missing file into a failed comparison below instead of a parse
  // exception.
  auto saved = nlohmann::json::parse(sx::read_file(settings_file).value_or("{}"));
  EXPECT_EQ(saved["imported"], nlohmann::json::array({parts[0].string()}));

  // Again: the same model, one entry, and settings.json is not written.
  fs::remove(settings_file);
  // Imported through part 1 this time, while the first call used part 3: both must lead to the
  // same entry. The file was removed just before, so its absence afterwards proves that nothing
  // was saved.
  auto again = call("import_path", {{"path", parts[0].string()}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->dump(), r->dump());
  EXPECT_EQ(imported().size(), 1u);
  EXPECT_FALSE(fs::exists(settings_file));
}

TEST_F(Library, ImportRefusalsLeaveTheSettingsAlone) {
  auto holes = split_set(t / "holes", 5, {4});
  auto headless = split_set(t / "headless", 3, {1});
  const fs::path clip = t / "x" / "vision.gguf", flux = t / "x" / "flux-dev-Q4_0.gguf",
                 both = t / "x" / "mmproj-flux.gguf";
  // The name has no "mmproj" in it, so the refusal must come from the header. The file called both
  // is the reverse, a projector by name with a drawing model's header, and the projector message
  // wins.
  sx::test::write_mmproj(clip, {4096});
  sx::test::GgufWriter().str("general.architecture", "flux").write(flux);
  sx::test::GgufWriter().str("general.architecture", "flux").write(both);
  const fs::path notes = t / "x" / "notes.gguf";
  ASSERT_TRUE(sx::write_file_direct(notes, "shopping list: milk, eggs\n"));
  // The engine's vocabulary-only test files: a model's settings and
  // tokenizer, and no weights to run.
  const fs::path vocab = t / "x" / "ggml-vocab-llama-spm.gguf";
  sx::test::write_model(vocab, {.name = "llama-spm", .vocab = 300, .weights = false});
  // Where the reason is an unreadable header, the expected text is taken from read_gguf_header
  // itself. For headless[2], which is part 3, that is the error for the absent part 1, not for the
  // file that was chosen.
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {holes[1], "分卷不完整，缺少：" + holes[3].string()},
      {headless[2], sx::read_gguf_header(headless[0]).error()},
      {clip, kProjectorText},
      {flux, kDiffusionText},
      {both, kProjectorText},
      {t / "missing.gguf", sx::read_gguf_header(t / "missing.gguf").error()},
      // A file of the user's own: no advice to download it again.
      {notes, "notes.gguf：不是 GGUF 模型文件。请选择 .gguf 格式的模型文件"},
      {vocab, "ggml-vocab-llama-spm.gguf：文件里没有模型权重（只有词表等设置），不是可以运行的模型"},
  };
  // The lambda is called on the spot: a failed ASSERT returns from it alone, and the remaining
  // cases still run.
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.path);
    auto r = call("import_path", {{"path", c.path.string()}});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }();
  EXPECT_TRUE(imported().empty());
  EXPECT_FALSE(fs::exists(settings_file));
}

TEST_F(Library, ImportInsideTheModelsFolderAndAFailedWrite) {
  const fs::path m = models / "o__r" / "R-Q4_K_M.gguf";
  sx::test::write_model(m);
  // With a child inside, the folder can neither be opened for writing nor be replaced by a renamed
  // file, so the save must fail.
  fs::create_directories(settings_file / "blocked");  // settings.json cannot be written
  auto r = call("import_path", {{"path", m.string()}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // The live settings keep the entry; the next write stores it.
  EXPECT_EQ(imported(), std::vector<std::string>{m.string()});
}

TEST_F(Library, RemovalDeletesOnlyWhatTheLibraryLists) {
  const fs::path outside = t / "private" / "secret.gguf";
  sx::test::write_model(outside);
  const fs::path notes = models / "o__r" / "notes.gguf.txt";
  sx::test::write_text(notes, "keep");
  const fs::path deep = models / "a" / "b" / "c" / "deep-Q4_0.gguf";  // below the scanned depth
  sx::test::write_model(deep);
  // As text this begins with the models folder, yet it leads to the file outside. A plain prefix
  // comparison would let it through.
  const std::string sneaky = (models / ".." / "private" / "secret.gguf").string();
  // The folder itself is in the list too, since deleting it would take every model along. The
  // message repeats the path as it was given, not a resolved form.
  for (const std::string& p : {outside.string(), sneaky, notes.string(), deep.string(), models.string()}) [&] {
    SCOPED_TRACE("p = " + ::testing::PrintToString(p));
    auto r = call("remove_local", {{"path", p}, {"deleteFiles", true}});
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "只能删除模型库里的模型文件，这个文件不在模型库中：" + p);
  }();
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_TRUE(fs::exists(deep));
  EXPECT_FALSE(fs::exists(settings_file));  // a refusal changes nothing
}

TEST_F(Library, RemovalOfASplitSetAndOfAnImportedFile) {
  // Part 3 is missing, which blocks an import but must not block a removal, or a broken set could
  // never be cleared away.
  auto parts = split_set(models / "o__big", 4, {3});
  sx::test::write_mmproj(models / "o__big" / "mmproj-big.gguf", {4096});
  auto r = call("remove_local", {{"path", parts[0].string()}, {"deleteFiles", true}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  for (auto& p : parts) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(models / "o__big" / "mmproj-big.gguf"));
  EXPECT_TRUE(fs::exists(settings_file));

  const fs::path other = t / "elsewhere" / "mine-Q8_0.gguf";
  sx::test::write_model(other);
  // The import is what puts a file outside the models folder into the library. Without it, the
  // removal below would be refused like the outside file in the test before.
  ASSERT_TRUE(call("import_path", {{"path", other.string()}}));
  ASSERT_TRUE(call("remove_local", {{"path", other.string()}, {"deleteFiles", true}}));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(imported().empty());
}

TEST_F(Library, RemovalWithoutDeletingKeepsFilesAndAlwaysSaves) {
  const fs::path m = models / "o__r" / "R-Q4_K_M.gguf";
  sx::test::write_model(m);
  {
    std::lock_guard lk(ta.state.settings_mu);
    // The model stands in the list twice: both entries must go, and the others keep their order
    // although no such files exist.
    ta.state.settings.imported = {"/x/a.gguf", m.string(), "/x/b.gguf", m.string()};
  }
  ASSERT_TRUE(call("remove_local", {{"path", m.string()}, {"deleteFiles", false}}));
  EXPECT_EQ(imported(), (std::vector<std::string>{"/x/a.gguf", "/x/b.gguf"}));
  EXPECT_TRUE(fs::exists(m));
  fs::remove(settings_file);
  // An unlisted path is accepted when no file is to be deleted, and the settings are saved
  // although nothing in them changed.
  ASSERT_TRUE(call("remove_local", {{"path", "/not/listed.gguf"}, {"deleteFiles", false}}));
  EXPECT_TRUE(fs::exists(settings_file));
}

TEST_F(Library, TheRunningModelIsNotRemoved) {
  const fs::path m = models / "o__r" / "R-Q4_K_M.gguf";
  sx::test::write_model(m);
  {
    std::lock_guard lk(ta.state.settings_mu);
    ta.state.settings.imported = {m.string()};
  }
  auto slot = ta.state.server_slot;
  {
    std::lock_guard lk(slot->mu);
    // No process is started. An entry holding just the model's path is enough for the command to
    // count the model as running.
    slot->proc.emplace();
    slot->proc->model_path = m.string();
  }
  for (bool del : {true, false}) [&] {
    SCOPED_TRACE("del = " + ::testing::PrintToString(del));
    auto r = call("remove_local", {{"path", m.string()}, {"deleteFiles", del}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "这个模型正在运行，请先在「运行」页停止它，再移除");
    EXPECT_TRUE(fs::exists(m));
    EXPECT_EQ(imported(), std::vector<std::string>{m.string()});
  }();
  // Once it stopped, it goes.
  {
    std::lock_guard lk(slot->mu);
    slot->proc.reset();
  }
  ASSERT_TRUE(call("remove_local", {{"path", m.string()}, {"deleteFiles", true}}));
  EXPECT_FALSE(fs::exists(m));
}

TEST_F(Library, PickersAnswerThePathOrNull) {
  ta.dialogs.next_file = "/picked/Model.GGUF";
  ta.dialogs.next_folder = "/picked/folder";
  auto f = call("pick_gguf", sx::Json::object());
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(*f, "/picked/Model.GGUF");
  auto d = call("pick_folder", sx::Json::object());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, "/picked/folder");
  // The models-folder chooser opens on the models folder in use.
  ASSERT_EQ(ta.dialogs.folder_starts.size(), 1u);
  // Compared with the settings in use rather than with a fixed path; the next check rules out that
  // both sides are empty.
  EXPECT_EQ(ta.dialogs.folder_starts[0], sx::path_text(sx::settings_snapshot(ta.state).models_dir));
  EXPECT_FALSE(ta.dialogs.folder_starts[0].empty());
  // Not valid UTF-8: handed on in its lossy form.
  ta.dialogs.next_file = std::string("/picked/\xff.gguf");
  // The byte 0xFF can't occur in UTF-8, so it becomes U+FFFD, which is the three bytes EF BF BD.
  EXPECT_EQ(*call("pick_gguf", sx::Json::object()), "/picked/\xef\xbf\xbd.gguf");
  ta.dialogs.next_file.reset();
  ta.dialogs.next_folder.reset();
  // A cancelled dialog is a success that carries JSON null, not an error.
  EXPECT_TRUE(call("pick_gguf", sx::Json::object())->is_null());
  EXPECT_TRUE(call("pick_folder", sx::Json::object())->is_null());
}

}  // namespace
