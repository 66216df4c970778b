// Getting a vision projector beside a model: the download of the
// repository's projector and the pick from disk.
#include "catalog/mmproj_fetch.hpp"

#include <gtest/gtest.h>

#include "catalog/model_files.hpp"
#include "download/download_fixture.hpp"
#include "gguf/gguf.hpp"
#include "hf/hf_fixture.hpp"
#include "hf/repo_files.hpp"
#include "util/atomic_file.hpp"

namespace sx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Expected where the projector's width differs from the model's embedding length, for example 2048
// against 4096.
const std::string kMismatch =
    "这个看图组件和当前模型不配套（维度对不上），请选同一个模型系列、同样大小的 mmproj 文件";
// Covers a file that has the wrong kind of header as well as one that can't be read at all.
const std::string kNotProjector = "这个文件不是看图组件（mmproj），请选文件名里带 mmproj 的 .gguf 文件";

// A missing file reads as a marker text, so a comparison with real content fails with a readable
// message instead of an exception.
std::string file_bytes(const fs::path& p) { return read_file(p).value_or("<missing>"); }

TEST(AttachMmproj, CopiesBesideTheModelUnderItsName) {
  TempDir t;
  const fs::path model = t / "m" / "a-Q4_K_M.gguf";
  write_model(model);
  const fs::path chosen = t / "downloads" / "vision-f16.gguf";
  // Width 4096 equals the default embedding length of write_model, so the pair matches.
  write_mmproj(chosen, {4096});
  auto r = attach_mmproj_file(model, chosen);
  ASSERT_TRUE(r) << r.error();
  // The copy is named after the model, "mmproj-" and its stem; nothing of the chosen file's own
  // name remains.
  EXPECT_EQ(*r, (t / "m" / "mmproj-a-Q4_K_M.gguf").string());
  EXPECT_EQ(file_bytes(*r), file_bytes(chosen));
  // The user's file is copied, not moved.
  EXPECT_TRUE(fs::exists(chosen));

  // A "-GGUF" stem loses it in the name; an older copy is replaced.
  const fs::path model2 = t / "n" / "Thing-GGUF.gguf";
  write_model(model2);
  write_text(t / "n" / "mmproj-Thing.gguf", "old");
  r = attach_mmproj_file(model2, chosen);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (t / "n" / "mmproj-Thing.gguf").string());
  EXPECT_EQ(file_bytes(*r), file_bytes(chosen));
}

TEST(AttachMmproj, BesideTheModelAlready) {
  TempDir t;
  const fs::path model = t / "m" / "a-Q4_K_M.gguf";
  write_model(model);
  // Named as a projector: stays where it is.
  const fs::path named = t / "m" / "a-MMPROJ-f16.gguf";
  write_mmproj(named, {4096});
  auto r = attach_mmproj_file(model, named);
  ASSERT_TRUE(r) << r.error();
  // "MMPROJ" in capitals is recognised, and the answer is the chosen path itself.
  EXPECT_EQ(*r, named.string());
  EXPECT_FALSE(fs::exists(t / "m" / "mmproj-a-Q4_K_M.gguf"));
  // Removed so that the second half starts with no projector in the folder.
  fs::remove(named);
  // Same folder, but the name lacks "mmproj": copied under a projector's name.
  const fs::path plain = t / "m" / "vision.gguf";
  write_mmproj(plain, {4096});
  r = attach_mmproj_file(model, plain);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (t / "m" / "mmproj-a-Q4_K_M.gguf").string());
}

TEST(AttachMmproj, RefusalsCopyNothing) {
  TempDir t;
  const fs::path model = t / "m" / "a-Q4_K_M.gguf";
  write_model(model);
  const fs::path other_size = t / "x" / "mmproj-small.gguf", not_proj = t / "x" / "mmproj-text.gguf";
  write_mmproj(other_size, {2048});
  // Its name says mmproj, but the header is that of a text model, and the header decides.
  write_model(not_proj);
  // In the last case both files are wrong, the model missing and the projector of another width.
  // The error about the model is expected, so its header has to be judged before the widths are
  // compared.
  struct Case {
    fs::path model, chosen;
    std::string error;
  } cases[] = {
      {model, other_size, kMismatch},
      {model, not_proj, kNotProjector},
      {model, t / "x" / "gone.gguf", kNotProjector},
      {t / "m" / "gone.gguf", other_size, read_gguf_header(t / "m" / "gone.gguf").error()},
  };
  // Called on the spot, so a failed ASSERT leaves this one case and the others still run.
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.chosen);
    auto r = attach_mmproj_file(c.model, c.chosen);
    ASSERT_FALSE(r) << c.chosen;
    EXPECT_EQ(r.error(), c.error) << c.chosen;
  }();
  // One entry, the model itself: neither a copy nor a leftover of one was put beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(t / "m"), fs::directory_iterator()), 1);

  // A model without a width takes any projector.
  const fs::path plain = t / "w" / "b-Q4_K_M.gguf";
  // An embed of 0 leaves the embedding length out of the header. With nothing to compare against,
  // the 2048 projector refused above is accepted.
  write_model(plain, ModelShape{.embed = 0});
  auto r = attach_mmproj_file(plain, other_size);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (t / "w" / "mmproj-b-Q4_K_M.gguf").string());
}

TEST(MmprojDialog, TitleFilterAndCancel) {
  TestApp ta;
  ta.dialogs.next_file = "/p/mmproj.gguf";
  EXPECT_EQ(mmproj_file_dialog(ta.app), "/p/mmproj.gguf");
  ta.dialogs.next_file.reset();
  // Cancelling gives an empty optional, which callers must tell apart from a path.
  EXPECT_EQ(mmproj_file_dialog(ta.app), std::nullopt);
}

LineDriverTiming quick() { return quick_line_timing(); }

// The same width gives the same bytes each time, so tests can rebuild the served file to compare
// it or to take its digest. The padding brings it to 1052672 bytes, just over 1 MiB.
std::string projector_bytes(std::uint64_t width) {
  GgufWriter w;
  w.str("general.architecture", "clip");
  w.tensor("mm.2.weight", {1152, width});
  std::string b = w.bytes();
  b.resize((1 << 20) + 4096, '\x01');  // tensor data: a small file would not pass as a whole one
  return b;
}

struct FetchMmproj : ::testing::Test {
  // Nothing of a test may go past this machine, whatever line comes up.
  ScopedEnv mirror{"SARVENIX_HF_MIRROR", "http://127.0.0.1:9"};
  ScopedEnv ms{"SARVENIX_MODELSCOPE", "http://127.0.0.1:9"};
  // Declared after the two environment overrides, so they are in force before the app is built and
  // stay until it has been destroyed.
  HfApp h;
  std::string model_data = model_bytes(200000, 1);

  // `listed`: the digest the listing gives of the projector ("x" is none).
  void repo(bool with_projector, std::uint64_t width = 4096, const std::string& listed = "x") {
    // Two model files are always offered, so a test can tell whether a model was fetched along
    // with the projector.
    std::map<std::string, FakeHf::File> files = {{"r-Q4_K_M.gguf", {model_data}}, {"r-Q8_0.gguf", {model_bytes(300000, 2)}}};
    // Placed in a subfolder of the repository, while the tests expect it directly beside the
    // model: the folder part must be dropped.
    if (with_projector) files["sub/mmproj-r-F16.gguf"] = {projector_bytes(width), true, listed};
    h.hf.repo("o/r", files);
  }
  // Named like a file of the fake repository but written locally with content of its own. The
  // folder's name is what ties the model to a repository.
  fs::path model_at(const fs::path& folder) {
    fs::path m = folder / "r-Q4_K_M.gguf";
    write_model(m);
    return m;
  }
  std::expected<std::string, std::string> fetch(const fs::path& m) {
    return fetch_mmproj(h.t.app, m.string(), {}, quick());
  }
  // Taken before and after a step, an unchanged count shows that the step fetched no file.
  std::size_t file_requests() { return h.hf.requests_for("/o/r/").size(); }
};

TEST_F(FetchMmproj, OnlyTheProjectorLandsBesideAModelOutsideTheModelsFolder) {
  repo(true);
  // "o__r" is read as repository o/r even though the folder lies outside the models folder.
  const fs::path m = model_at(h.dir / "elsewhere" / "o__r");
  auto r = fetch(m);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (h.dir / "elsewhere" / "o__r" / "mmproj-r-F16.gguf").string());
  EXPECT_EQ(file_bytes(*r), projector_bytes(4096));
  EXPECT_EQ(h.hf.requests_for("/o/r/resolve/main/r-Q4_K_M.gguf").size(), 0u);
  // The download must not create the repository's usual folder when the model lives elsewhere.
  EXPECT_FALSE(fs::exists(h.repo_dir("o__r")));
  auto events = h.t.events.named("download-progress");
  ASSERT_FALSE(events.empty());
  // The id is built from the model's own quantization, Q4_K_M, not from the projector's F16, so
  // the progress belongs to the model.
  for (auto& e : events) EXPECT_EQ(e.payload["id"], "o/r:Q4_K_M");
  EXPECT_EQ(events.back().payload["status"], "done");
}

// The projector is checked against the digest its listing gives, like a
// model file: another file is never paired with the model.
TEST_F(FetchMmproj, OnlyTheListedProjectorIsKept) {
  for (bool right : {true, false}) [&] {
    SCOPED_TRACE(right ? "the listed projector" : "another file");
    // Separate folders, or the second round would find the finished projector of the first.
    const fs::path folder = h.dir / (right ? "a" : "b") / "o__r";
    const fs::path placed = folder / "mmproj-r-F16.gguf";
    // The served bytes are the same in both rounds; the listed digest alone differs. In the second
    // round it belongs to a projector of width 2048, so the download itself succeeds and the check
    // has to refuse it.
    repo(true, 4096, sha_of(right ? projector_bytes(4096) : projector_bytes(2048)));
    auto r = fetch(model_at(folder));
    bool checked = false;
    for (auto& e : h.t.events.named("download-progress"))
      checked = checked || e.payload.value("message", "") == kCheckingText;
    EXPECT_TRUE(checked);
    if (right) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, placed.string());
      return;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNotTheListedFile);
    EXPECT_FALSE(fs::exists(placed));
    // The partial file has to go as well, or a later attempt could resume from the wrong content.
    EXPECT_FALSE(fs::exists(part_path(placed)));
  }();
}

TEST_F(FetchMmproj, InsideTheRepositoryFolderAndAgain) {
  repo(true);
  const fs::path m = model_at(h.repo_dir("o__r"));
  auto r = fetch(m);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (h.repo_dir("o__r") / "mmproj-r-F16.gguf").string());
  // Counted after the first fetch, so the comparison below covers the second one alone.
  const auto asked = file_requests();
  // Complete already: kept, nothing fetched again.
  r = fetch(m);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(file_requests(), asked);
}

TEST_F(FetchMmproj, RefusedBeforeAnyDownload) {
  repo(false);
  // The first two folders name no repository: one has no "__", the other has two. "o__r x" does
  // give an id, but the blank in it makes it invalid. The last is a valid repository without a
  // projector, and its message carries the prefix "NO_MMPROJ|" ahead of the text.
  struct Case {
    fs::path folder;
    std::string error;
  } cases[] = {
      {h.dir / "imported", "这个模型不是在软件里下载的，软件不知道它来自哪个仓库，请用「选择看图组件文件」"},
      {h.dir / "a__b__c", "这个模型不是在软件里下载的，软件不知道它来自哪个仓库，请用「选择看图组件文件」"},
      {h.dir / "o__r x", bad_repo_id_text("o/r x")},
      {h.repo_dir("o__r"),
       "NO_MMPROJ|模型仓库 o/r 里没有提供看图组件（mmproj 文件），这个版本只能文字对话。可以换一个带「看图」标签的模型，或者自己找到配套的 mmproj 文件后用「选择看图组件文件」"},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.folder);
    auto r = fetch(model_at(c.folder));
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error(), c.error) << c.folder;
  }();
  // None of the four may get as far as a file request or a progress event.
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_TRUE(h.t.events.named("download-progress").empty());
}

TEST_F(FetchMmproj, ADownloadedProjectorOfAnotherWidth) {
  // The projector is intact but made for width 2048, and the model has 4096. Unlike a digest
  // mismatch, which removes the file, this one is reported and the file stays.
  repo(true, 2048);
  const fs::path m = model_at(h.repo_dir("o__r"));
  auto r = fetch(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "看图组件已下载，但和这个模型对不上（维度不一致），这个模型可能不支持看图");
  EXPECT_TRUE(fs::exists(h.repo_dir("o__r") / "mmproj-r-F16.gguf"));  // kept on disk
}

}  // namespace
}  // namespace sx::test
