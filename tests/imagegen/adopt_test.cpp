// Adoption and import of model files, the library sweep, part import and
// deletion: where files land, what is refused, and what is never touched.
#include <nlohmann/json.hpp>

#include "image_fixture.hpp"
#include "imagegen/adopt.hpp"
#include "imagegen/engine_slot.hpp"
#include "imagegen/model_files.hpp"
#include "imagegen/part_files.hpp"
#include "imagegen/place_file.hpp"
#include "util/atomic_file.hpp"

namespace fs = std::filesystem;

namespace sx::test {
namespace {

// Runs the image-model file operations in a temporary folder and checks both their answer and what
// is on disk afterwards. adopt_image_file and place_image_parts work on paths under the models
// folder; the commands take an application as well, and may change its settings or the shared
// engine slot. Files land in a folder named after their model, or in common for shared parts. Link
// mode keeps the source and Move mode takes it away. Counting folder entries reveals a temporary
// name left behind.
std::size_t entries(const fs::path& d) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(d)) ++n;
  return n;
}

TEST_F(ImageTest, AdoptionTable) {
  const std::string md = s.models_dir;
  struct Case {
    std::string name;
    std::uint64_t size;
    // The model the user picked; without a value the file itself has to tell which model it
    // belongs to.
    std::optional<std::string> id;
    std::string want_id, want_label, want_file;  // empty want_id: a failure, want_label its text
  } cases[] = {
      // A table file name in another case goes to its model whatever id is given.
      {"Z_IMAGE_TURBO-q4_k.GGUF", 2 << 20, "qwen-image", "z-image-turbo", "Q4_K", "z_image_turbo-Q4_K.gguf"},
      // The size of a table quantisation, to the byte.
      {"Qwen-Image-Q4_K_M.gguf", 13065746976ULL, std::nullopt, "qwen-image", "Q4_K_M", "Qwen_Image-Q4_K_M.gguf"},
      {"Qwen-Image-Q3_K_M.gguf", 9679567392ULL + 1, std::nullopt, "qwen-image", "local:Qwen-Image-Q3_K_M.gguf",
       "Qwen-Image-Q3_K_M.gguf"},
      {"qwen-image-UD-Q4_K_XL.gguf", 2 << 20, std::nullopt, "qwen-image", "local:qwen-image-UD-Q4_K_XL.gguf",
       "qwen-image-UD-Q4_K_XL.gguf"},
      {"mystery.gguf", 2 << 20, "flux2-klein-4b", "flux2-klein-4b", "local:mystery.gguf", "mystery.gguf"},
      {"Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf", 2 << 20, std::nullopt, "wan2.2-i2v-a14b", "Q4_K_M",
       "Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf"},
      {"flux-dev-q4.gguf", 2 << 20, "qwen-image", "",
       "这个文件看起来是 FLUX 的模型，不是 Qwen-Image：它需要的文本编码器、VAE 和 Qwen-Image 不一样，放在一起跑不起来。目前还不支持这个模型", ""},
      {"wan-i2v-mine.gguf", 2 << 20, "wan2.2-i2v-a14b", "", "Wan2.2 图生视频 A14B 由两个文件组成，请到「模型 → 画图 / 视频模型」下载", ""},
      {"Wan2.2-I2V-A14B-HighNoise-Q4_K_M.gguf", 2 << 20, std::nullopt, "",
       "UNKNOWN_FAMILY|认不出这个文件是哪个画图 / 视频模型，请选一下它属于哪个模型", ""},
      {"qwen_image_layered-Q4.gguf", 2 << 20, std::nullopt, "",
       "UNKNOWN_FAMILY|认不出这个文件是哪个画图 / 视频模型，请选一下它属于哪个模型", ""},
  };
  // The rows share one models folder, so two rows must not lead to the same target: the second
  // would meet the first one's file. The lambda confines a failed ASSERT or the early return to
  // its own row.
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.name);
    fs::path src = dir / "src" / c.name;
    sparse_gguf(src, c.size);
    // A given id fills in for an unknown name such as mystery.gguf but does not overrule a
    // recognised one: the FLUX file offered as Qwen-Image is refused. One byte over a listed size
    // is enough to turn the label into local: plus the file name, which is then kept as it is.
    auto r = adopt_image_file(md, src, c.id, PlaceMode::Link);
    if (c.want_id.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.want_label) << c.name;
      return;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->model->id, c.want_id) << c.name;
    EXPECT_EQ(r->label, c.want_label) << c.name;
    fs::path target = img(c.want_id + "/" + c.want_file);
    EXPECT_TRUE(fs::exists(target)) << target;
    EXPECT_TRUE(fs::exists(src)) << "a link leaves the source: " << c.name;
    // Compares the file behind both names, so a copy with the same content would fail here.
    EXPECT_TRUE(fs::equivalent(src, target)) << "hard link expected: " << c.name;
  }();
  // Something already at the target is never replaced.
  fs::path other = dir / "elsewhere" / "z_image_turbo-Q4_K.gguf";
  // 3 MiB against the 2 MiB placed by the first row of the table, so the size check below tells
  // which file holds the name.
  sparse_gguf(other, 3 << 20);
  auto dup = adopt_image_file(md, other, std::nullopt, PlaceMode::Move);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "Z-Image Turbo 里已经有同名文件了：" + img("z-image-turbo/z_image_turbo-Q4_K.gguf").string());
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(fs::file_size(img("z-image-turbo/z_image_turbo-Q4_K.gguf")), 2u << 20);
  // The target itself: nothing changes.
  auto same = adopt_image_file(md, img("z-image-turbo/z_image_turbo-Q4_K.gguf"), std::nullopt, PlaceMode::Move);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->label, "Q4_K");
  EXPECT_EQ(entries(img("z-image-turbo")), 1u);
}

TEST_F(ImageTest, PlacingNeverOverwritesAndLeavesNoTemporaryFile) {
  fs::create_directories(dir / "a");
  touch(dir / "a/src.gguf", "new");
  touch(dir / "a/dst.gguf", "old");
  // Both modes must refuse a taken name, and Move must keep its source when it does, or the user's
  // file would be gone without having been placed.
  for (auto mode : {PlaceMode::Link, PlaceMode::Move}) {
    auto r = place_new_file(dir / "a/src.gguf", dir / "a/dst.gguf", mode);
    EXPECT_FALSE(r);
    EXPECT_EQ(read_file(dir / "a/dst.gguf").value_or(""), "old");
    EXPECT_TRUE(fs::exists(dir / "a/src.gguf"));
  }
  // A copy that fails (the source is unreadable as a file) leaves no name behind.
  fs::create_directories(dir / "b/folder.gguf");
  auto r = place_new_file(dir / "b/folder.gguf", dir / "a/new.gguf", PlaceMode::Link);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("复制失败：")) << r.error();
  EXPECT_FALSE(fs::exists(dir / "a/new.gguf"));
  // The two entries are src.gguf and dst.gguf; a third would be a temporary file left by the
  // failed copy.
  EXPECT_EQ(entries(dir / "a"), 2u);
  // Replacing placement: the old file gives way in one rename.
  ASSERT_TRUE(place_replacing(dir / "a/src.gguf", dir / "a/dst.gguf"));
  EXPECT_EQ(read_file(dir / "a/dst.gguf").value_or(""), "new");
  // Still two entries: the source keeps its name after a replacing placement, and no temporary
  // name remains.
  EXPECT_EQ(entries(dir / "a"), 2u);
}

// A symbolic link the user picks (or keeps in the library) stands for the
// file it leads to: what lands in the program's folders is that file, found
// and listed, even when the link was relative.
TEST_F(ImageTest, SymbolicLinksArePlacedAsTheFileTheyLead) {
  const std::string md = s.models_dir;
  const ImageModelSpec* klein = find_image_model("flux2-klein-4b");
  ASSERT_NE(klein, nullptr);
  // Asks local_quants afresh at each call, so it answers for the files on disk at that moment and
  // shows that a placed file can be found again.
  auto listed = [&](const std::string& label) {
    auto qs = local_quants(s, *klein);
    return std::any_of(qs.begin(), qs.end(), [&](const ImageQuant& q) { return q.label == label; });
  };
  auto placed_as_file = [](const fs::path& p, const fs::path& real) {
    // is_regular_file follows links, so a symbolic link to a model would pass it; the is_symlink
    // check on the name itself rules that out.
    EXPECT_FALSE(fs::is_symlink(p)) << p;
    EXPECT_TRUE(fs::is_regular_file(p)) << p;
    EXPECT_TRUE(fs::equivalent(p, real)) << p;
  };

  // Import (link mode): the picked link and its file both stay.
  fs::path real = dir / "store" / "mystery.gguf";
  sparse_gguf(real, 2 << 20);
  fs::path picked = dir / "links" / "mine.gguf";
  fs::create_directories(picked.parent_path());
  // The link's text is relative to the links folder. Carried unchanged into the model's folder it
  // would be resolved from there and lead nowhere, so the file behind it has to be placed.
  fs::create_symlink("../store/mystery.gguf", picked);
  auto r = adopt_image_file(md, picked, std::string("flux2-klein-4b"), PlaceMode::Link);
  ASSERT_TRUE(r) << r.error();
  // The label and the placed name come from the link, mine.gguf, and not from mystery.gguf behind
  // it.
  EXPECT_EQ(r->label, "local:mine.gguf");
  placed_as_file(img("flux2-klein-4b/mine.gguf"), real);
  EXPECT_TRUE(listed("local:mine.gguf"));
  EXPECT_TRUE(fs::is_symlink(picked));

  // Adoption (move mode) of a relative link in the library: the link leaves
  // the library, the file it leads to stays where the user keeps it.
  fs::path real2 = dir / "store" / "other.gguf";
  sparse_gguf(real2, 2 << 20);
  fs::path in_lib = models() / "o__r" / "other.gguf";
  fs::create_directories(in_lib.parent_path());
  // Two levels up from o__r is the temporary folder, where store lies beside the models folder.
  fs::create_symlink("../../store/other.gguf", in_lib);
  auto m = adopt_image_file(md, in_lib, std::string("flux2-klein-4b"), PlaceMode::Move);
  ASSERT_TRUE(m) << m.error();
  placed_as_file(img("flux2-klein-4b/other.gguf"), real2);
  EXPECT_TRUE(listed("local:other.gguf"));
  // symlink_status looks at the name itself. A plain exists follows links and would also report a
  // link left dangling as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(in_lib)));
  EXPECT_TRUE(fs::exists(real2));
  EXPECT_FALSE(fs::exists(in_lib.parent_path())) << "the emptied library folder goes";

  // A part file picked through a relative link.
  fs::path vae = dir / "store" / "vae-file.safetensors";
  sparse_safetensors(vae, 2 << 20);
  fs::path part_link = dir / "links" / "ae.safetensors";
  fs::create_symlink("../store/vae-file.safetensors", part_link);
  // The part is recognised by the link's name: ae.safetensors is one the model needs,
  // vae-file.safetensors is not.
  auto parts = place_image_parts(md, "z-image-turbo", {part_link});
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_EQ(*parts, (std::vector<std::string>{"ae.safetensors"}));
  placed_as_file(img("common/ae.safetensors"), vae);

  // A link that leads nowhere places nothing.
  fs::path dangling = dir / "links" / "gone.gguf";
  fs::create_symlink("../store/none.gguf", dangling);
  // Move is the mode with something to lose. The target is checked through symlink_status, so a
  // dangling link copied to that place would be noticed.
  auto d = adopt_image_file(md, dangling, std::string("flux2-klein-4b"), PlaceMode::Move);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().starts_with("复制失败：")) << d.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(img("flux2-klein-4b/gone.gguf"))));
}

TEST_F(ImageTest, AutoAdoptMovesLibraryFilesAndForgetsThem) {
  fs::path repo = models() / "someone__FLUX.1-schnell-GGUF";
  fs::path in_repo = repo / "flux1-schnell-q4_k.gguf";
  sparse_gguf(in_repo, 2 << 20, "flux");
  fs::path downloads = dir / "Downloads";
  // Outside the models folder; the sweep reaches it through the imported list set below.
  fs::path in_dl = downloads / "z_image_turbo-Q8_0.gguf";
  sparse_gguf(in_dl, 2 << 20, "z_image");
  fs::path chat = models() / "o__chat" / "llama-Q4_K_M.gguf";
  sparse_gguf(chat, 2 << 20, "llama");
  // Its architecture says flux, but the name does not tell which model it is, so the sweep leaves
  // it alone instead of guessing.
  fs::path unnamed = models() / "o__diff" / "my-diffusion.gguf";  // diffusion, no model rule
  sparse_gguf(unnamed, 2 << 20, "flux");
  s.imported = {in_dl.string(), chat.string()};
  // The arguments are keyed by full path, so entries for moved files would name paths that no
  // longer exist. The chat model's entry shows that the clean-up is limited to those files.
  s.custom_args = {{in_repo.string(), "-t 4"}, {in_dl.string(), "-t 2"}, {chat.string(), "-t 1"}};
  // The application is built from s, so the paths above have to be in the settings before this
  // line.
  TestApp t(s);
  auto moved = auto_adopt_image_models(t.app, {});
  // Each entry is the model's display name followed by the label; the vector comparison also fixes
  // their order.
  EXPECT_EQ(moved, (std::vector<std::string>{"FLUX.1 schnell Q4_K", "Z-Image Turbo Q8_0"}));
  EXPECT_TRUE(fs::exists(img("flux1-schnell/flux1-schnell-q4_k.gguf")));
  EXPECT_TRUE(fs::exists(img("z-image-turbo/z_image_turbo-Q8_0.gguf")));
  EXPECT_FALSE(fs::exists(repo)) << "the emptied repository folder goes";
  EXPECT_TRUE(fs::is_directory(downloads)) << "a folder outside the models folder stays";
  EXPECT_TRUE(fs::exists(chat));
  EXPECT_TRUE(fs::exists(unnamed));
  EXPECT_EQ(t.state.settings.imported, (std::vector<std::string>{chat.string()}));
  EXPECT_EQ(t.state.settings.custom_args, (std::map<std::string, std::string>{{chat.string(), "-t 1"}}));
  // A second sweep reports nothing: the adopted files are not taken up again from their new
  // folders, and the chat and unnamed files are still passed over.
  EXPECT_TRUE(auto_adopt_image_models(t.app, {}).empty());
}

TEST_F(ImageTest, AdoptAndImportCommands) {
  TestApp t(s);
  // adopt_image_model moves and forgets.
  fs::path src = models() / "o__r" / "Wan2.2-TI2V-5B-Q6_K.gguf";
  sparse_gguf(src, 2 << 20, "wan");
  // Keeps the folder from being empty once the model has moved out, the opposite of the sweep
  // test, where the emptied folder is removed.
  touch(models() / "o__r" / "README.md");
  {
    // The application already exists, so the list is changed in its own state and under the
    // settings lock; a change to s would come too late.
    std::lock_guard lk(t.state.settings_mu);
    t.state.settings.imported = {src.string()};
  }
  auto r = adopt_image_model(t.app, src.string(), std::nullopt, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["id"], "wan2.2-ti2v-5b");
  EXPECT_EQ((*r)["quant"], "Q6_K");
  EXPECT_EQ((*r)["kind"], "video");
  EXPECT_EQ((*r)["name"], "Wan2.2 视频 5B");
  EXPECT_FALSE(fs::exists(src));
  EXPECT_TRUE(fs::exists(models() / "o__r" / "README.md")) << "a folder that still holds files stays";
  EXPECT_TRUE(t.state.settings.imported.empty());

  // import_image_file: the unknown family carries the path, and the retry with an id links.
  fs::path pick = dir / "picked" / "great-model.gguf";
  sparse_gguf(pick, 2 << 20);
  auto u = import_image_file(t.app, std::nullopt, pick.string(), {});
  ASSERT_FALSE(u);
  // The answer has three fields split by bars: the code, the text and the picked path.
  // adopt_image_file alone gives the first two; the path lets the caller repeat the import with an
  // id without asking for the file again.
  EXPECT_EQ(u.error(), "UNKNOWN_FAMILY|认不出这个文件是哪个画图 / 视频模型，请选一下它属于哪个模型|" + pick.string());
  auto ok = import_image_file(t.app, std::string("flux1-schnell"), pick.string(), {});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["quant"], "local:great-model.gguf");
  EXPECT_TRUE(fs::exists(pick));
  // The content check comes first.
  fs::path page = dir / "picked" / "flux1-schnell-q8_0.gguf";
  touch(page, "<!DOCTYPE html><html>");
  auto bad = import_image_file(t.app, std::nullopt, page.string(), {});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().starts_with("UNKNOWN_FAMILY")) << bad.error();
  EXPECT_FALSE(fs::exists(img("flux1-schnell/flux1-schnell-q8_0.gguf")));
  // A picked file is not to be downloaded again: the advice is to pick another.
  fs::path zeros = dir / "picked" / "flux1-schnell-q4_0.gguf";
  // 4096 zero bytes under a name the table knows: the message speaks of the blank start, so the
  // content decides and not the name.
  touch(zeros, std::string(4096, '\0'));
  auto blank = import_image_file(t.app, std::nullopt, zeros.string(), {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "flux1-schnell-q4_0.gguf：文件开头全是空白，没下载完整或已损坏。请选择 .gguf 格式的模型文件");
  // Named like the table's file but far short of it: refused with the reason,
  // nothing placed, rather than announced and then missing.
  fs::path small = dir / "picked" / "z_image_turbo-Q4_K.gguf";
  sparse_gguf(small, 4 << 20);
  // adopt_image_file accepted a 2 MiB file under this same table name, so the refusal for size
  // comes from the import command. 4 << 20 bytes appear as 4 MB in the text.
  auto mismatch = import_image_file(t.app, std::nullopt, small.string(), {});
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().starts_with("z_image_turbo-Q4_K.gguf 只有 4 MB，而 Z-Image Turbo Q4_K 的模型文件有 "))
      << mismatch.error();
  // Start and end are checked apart, which leaves the expected size in the middle of the message
  // open.
  EXPECT_TRUE(mismatch.error().ends_with("：它不完整，或者不是这个模型的文件，用不了。请换成完整的模型文件再导入"))
      << mismatch.error();
  EXPECT_FALSE(fs::exists(img("z-image-turbo/z_image_turbo-Q4_K.gguf")));
  // A cancelled dialog answers null.
  auto none = import_image_file(t.app, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
}

TEST_F(ImageTest, PartImport) {
  const std::string md = s.models_dir;
  sparse_safetensors(dir / "p/qwen_3_4b.safetensors", 2 << 20);
  // The file is well formed but its name is not one the model needs. With no match at all the call
  // fails and lists the wanted names.
  auto none = place_image_parts(md, "z-image-turbo", {dir / "p/qwen_3_4b.safetensors"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "这些文件不是 Z-Image Turbo 需要的组件：qwen_3_4b.safetensors。需要的文件名是：Qwen3-4B-Instruct-2507-Q4_K_M.gguf、ae.safetensors（可以点「补齐缺少的组件」自动下载）");
  sparse_gguf(dir / "p/qwen3-4b-instruct-2507-q4_k_m.gguf", 2 << 20);
  sparse_safetensors(dir / "p/AE.safetensors", 2 << 20);
  touch(img("common/ae.safetensors"), "short");  // replaced
  // One stranger among three files: the two that match are placed and the stranger is skipped
  // without an error, unlike the call above where nothing matched.
  auto placed = place_image_parts(md, "z-image-turbo",
                                  {dir / "p/qwen_3_4b.safetensors", dir / "p/qwen3-4b-instruct-2507-q4_k_m.gguf",
                                   dir / "p/AE.safetensors"});
  ASSERT_TRUE(placed) << placed.error();
  // The answer gives the names as picked, while the files on disk take the table's spelling.
  // Matching ignores case, so AE.safetensors becomes ae.safetensors.
  EXPECT_EQ(*placed, (std::vector<std::string>{"qwen3-4b-instruct-2507-q4_k_m.gguf", "AE.safetensors"}));
  EXPECT_EQ(fs::file_size(img("common/Qwen3-4B-Instruct-2507-Q4_K_M.gguf")), 2u << 20);
  // The 5-byte file that held this name has given way. Parts are placed by replacement, whereas
  // adopting a model refuses a taken name.
  EXPECT_EQ(fs::file_size(img("common/ae.safetensors")), 2u << 20);
  EXPECT_TRUE(fs::exists(dir / "p/AE.safetensors"));
  // Already at its destination: named, unchanged.
  auto again = place_image_parts(md, "z-image-turbo", {img("common/ae.safetensors")});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<std::string>{"ae.safetensors"}));
  // A high-noise expert goes to the model's own folder.
  sparse_gguf(dir / "p/Wan2.2-I2V-A14B-HighNoise-Q3_K_M.gguf", 2 << 20);
  // The adoption table refuses a high-noise file on its own; as a part, with the model given, it
  // is accepted.
  ASSERT_TRUE(place_image_parts(md, "wan2.2-i2v-a14b", {dir / "p/Wan2.2-I2V-A14B-HighNoise-Q3_K_M.gguf"}));
  EXPECT_TRUE(fs::exists(img("wan2.2-i2v-a14b/Wan2.2-I2V-A14B-HighNoise-Q3_K_M.gguf")));
  // A matched file that is not a model stops with its reason.
  touch(dir / "p/clip_l.safetensors", "version https://git-lfs.github.com/spec/v1\n");
  auto lfs = place_image_parts(md, "flux1-schnell", {dir / "p/clip_l.safetensors"});
  ASSERT_FALSE(lfs);
  EXPECT_TRUE(lfs.error().starts_with("clip_l.safetensors：")) << lfs.error();
  // The model is looked up before the files matter, so an unknown id fails even with an empty
  // list.
  EXPECT_EQ(place_image_parts(md, "nope", {}).error(), "找不到这个画图模型");
}

TEST_F(ImageTest, DeletionStopsTheServingEngineAndSparesComfyAndParts) {
  fs::path root = dir / "ComfyUI";
  // Must be set before the application is built from s, or the ComfyUI case at the end would not
  // find its file.
  s.comfy_dir = root.string();
  TestApp t(s);
  sparse_gguf(img("wan2.2-i2v-a14b/Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf"), 2 << 20);
  sparse_gguf(img("wan2.2-i2v-a14b/Wan2.2-I2V-A14B-HighNoise-Q4_K_M.gguf"), 2 << 20);
  sparse_gguf(img("wan2.2-i2v-a14b/Wan2.2-I2V-A14B-LowNoise-Q3_K_M.gguf"), 2 << 20);
  sparse_gguf(img("common/umt5-xxl-encoder-Q8_0.gguf"), 2 << 20);
  // Fills the shared engine slot by hand, under its lock, so that a quantisation counts as being
  // served without an engine being started.
  auto serve = [](const char* id, const char* q) {
    std::lock_guard lk(image_engine_slot().mu);
    image_engine_slot().proc = ImageEngineProc{id, q, 8790, std::make_shared<std::atomic<bool>>(true), nullptr};
  };
  auto serving = [] {
    std::lock_guard lk(image_engine_slot().mu);
    return image_engine_slot().proc.has_value();
  };
  serve("wan2.2-i2v-a14b", "Q3_K_M");
  // Given in lower case and still matched. The call removes the low-noise and the high-noise file
  // together, while the text encoder in common stays because it is a shared part.
  ASSERT_TRUE(delete_image_model(t.app, "wan2.2-i2v-a14b", "q4_k_m"));
  EXPECT_TRUE(serving()) << "another quantisation keeps the engine";
  EXPECT_FALSE(fs::exists(img("wan2.2-i2v-a14b/Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf")));
  EXPECT_FALSE(fs::exists(img("wan2.2-i2v-a14b/Wan2.2-I2V-A14B-HighNoise-Q4_K_M.gguf")));
  EXPECT_TRUE(fs::exists(img("common/umt5-xxl-encoder-Q8_0.gguf")));
  // There is no high-noise file for Q3_K_M, and deleting the low-noise one alone still succeeds.
  // The empty slot afterwards shows that the engine was released.
  ASSERT_TRUE(delete_image_model(t.app, "wan2.2-i2v-a14b", "Q3_K_M"));
  EXPECT_FALSE(serving()) << "the served quantisation stops the engine first";

  // Three different refusals: Q8_0 is a known quantisation with no file here, x is not a model,
  // and Q9 is not a quantisation of this one.
  auto gone = delete_image_model(t.app, "wan2.2-i2v-a14b", "Q8_0");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("删除失败：")) << gone.error();
  EXPECT_EQ(delete_image_model(t.app, "x", "Q8_0").error(), "找不到这个画图模型");
  EXPECT_EQ(delete_image_model(t.app, "wan2.2-i2v-a14b", "Q9").error(), "找不到这个量化版本");

  // The only copy lies in the ComfyUI folder, where it is found but must not be deleted: the call
  // fails with advice and the file is still there.
  sparse_gguf(root / "models/unet/flux1-schnell-q8_0.gguf", 2 << 20);
  auto comfy = delete_image_model(t.app, "flux1-schnell", "Q8_0");
  ASSERT_FALSE(comfy);
  EXPECT_EQ(comfy.error(), "这个模型文件在 ComfyUI 文件夹里，Sarvenix 不会删除它。需要的话请到 ComfyUI 的文件夹里手动删除");
  EXPECT_TRUE(fs::exists(root / "models/unet/flux1-schnell-q8_0.gguf"));
}

}  // namespace
}  // namespace sx::test
