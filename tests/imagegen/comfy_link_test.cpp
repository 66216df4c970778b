// The ComfyUI link commands and the LoRA folder: what is stored, what is
// counted, what is listed and copied.
#include <nlohmann/json.hpp>

#include "app/settings_store.hpp"
#include "image_fixture.hpp"
#include "imagegen/comfy_link.hpp"
#include "imagegen/lora_dir.hpp"
#include "imagegen/loras.hpp"
#include "util/atomic_file.hpp"

namespace fs = std::filesystem;

namespace sx::test {
namespace {

class LinkTest : public ImageTest {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    comfy = dir / "ComfyUI";
    root = comfy / "models";
    touch(root / "unet/flux1-schnell-q4_k.gguf");
    touch(root / "diffusion_models/my_z_image_turbo_tune.safetensors");
    touch(root / "text_encoders/qwen_3_4b.safetensors");   // alias for two models' encoders: counted once each part
    touch(root / "vae/ae.safetensors");
    touch(root / "loras/a.safetensors");
    touch(root / "loras/notes.txt");
    fs::create_directories(root / "loras/sub");
  }
  fs::path comfy, root;
};

TEST_F(LinkTest, SummaryCountsMainsPartsAndLoras) {
  auto sum = scan_comfy_summary("  " + comfy.string());
  EXPECT_TRUE(sum.ok);
  // flux1-schnell-q4_k.gguf counts as a family file and as a table main file.
  EXPECT_EQ(sum.mains, 3u);
  // ae.safetensors (shared by two models) once; qwen_3_4b for both Qwen3 encoders.
  EXPECT_EQ(sum.parts, 3u);
  EXPECT_EQ(sum.loras, 2u);
  auto j = comfy_summary_json(sum);
  EXPECT_EQ(j.dump(), R"({"dir":"  )" + comfy.string() + R"(","ok":true,"mains":3,"parts":3,"loras":2})");
  fs::remove_all(comfy);
  auto gone = scan_comfy_summary(comfy.string());
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.dir, comfy.string());
  EXPECT_EQ(gone.mains + gone.parts + gone.loras, 0u);
}

TEST_F(LinkTest, PickStoresTheFolderPickedAndReportsAFailedSave) {
  TestApp t(s);
  t.dialogs.next_folder = (dir / "nothing-here").string();
  fs::create_directories(dir / "nothing-here");
  auto bad = pick_comfy_dir(t.app, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "这个文件夹里没找到 ComfyUI 的模型文件夹（diffusion_models、unet、checkpoints、text_encoders、vae、loras）。请选 ComfyUI 的根目录或它的 models 文件夹");
  EXPECT_EQ(t.state.settings.comfy_dir, "");

  for (const fs::path& picked : {comfy, root}) [&] {
    SCOPED_TRACE("picked = " + ::testing::PrintToString(picked));
    t.dialogs.next_folder = picked.string();
    auto r = pick_comfy_dir(t.app, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dir, picked.string());
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->loras, 2u);
    EXPECT_EQ(t.state.settings.comfy_dir, picked.string());
  }();
  auto saved = read_file(dir / "xdg" / "Sarvenix" / "settings.json");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(root.string()), std::string::npos);

  // Cancelled: the current summary, nothing changed.
  t.dialogs.next_folder.reset();
  auto cur = pick_comfy_dir(t.app, {});
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->dir, root.string());

  // A settings file that cannot be written: the pick says so (the link is in memory).
  fs::remove(dir / "xdg" / "Sarvenix" / "settings.json");
  touch(dir / "xdg" / "Sarvenix" / "settings.json" / "blocker");
  t.dialogs.next_folder = comfy.string();
  auto failed = pick_comfy_dir(t.app, {});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(t.state.settings.comfy_dir, comfy.string());
  auto cleared = clear_comfy_dir(t.app);
  EXPECT_FALSE(cleared);
  EXPECT_EQ(t.state.settings.comfy_dir, "");
  fs::remove_all(dir / "xdg" / "Sarvenix" / "settings.json");
  EXPECT_TRUE(clear_comfy_dir(t.app));
  auto none = comfy_summary(t.app, {});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.dir, "");
}

TEST_F(ImageTest, LoraFolderListingAndImport) {
  // No ComfyUI loras folder: the own folder is made, ComfyUI left alone.
  fs::create_directories(dir / "ComfyUI/models/vae");
  s.comfy_dir = (dir / "ComfyUI").string();
  fs::path own = lora_dir(s);
  EXPECT_EQ(own, img("loras"));
  EXPECT_TRUE(fs::is_directory(own));
  EXPECT_FALSE(fs::exists(dir / "ComfyUI/models/loras"));

  touch(own / "Zeta.pt", "zz");
  touch(own / "alpha.gguf", "a");
  touch(own / "Beta.ckpt", "bbb");
  touch(own / "Style.SafeTensors", "s");
  touch(own / "a.b.safetensors", "ab");
  touch(own / "notes.txt");
  touch(own / "readme");
  fs::create_directories(own / "x.safetensors");
  fs::create_symlink(own / "alpha.gguf", own / "linked.gguf");
  auto list = scan_lora_files(own);
  std::vector<std::string> names;
  for (auto& e : list) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a.b", "alpha", "Beta", "linked", "Style", "Zeta"}));
  EXPECT_EQ(list[2].dump(), R"({"name":"Beta","file":"Beta.ckpt","size":3})");
  EXPECT_EQ(scan_lora_files(dir / "missing").size(), 0u);

  // A ComfyUI loras folder, once there, is the folder.
  fs::create_directories(dir / "ComfyUI/models/loras");
  EXPECT_EQ(lora_dir(s), dir / "ComfyUI/models/loras");

  // Copies replace a same-named file, skip a file already there, and stop at a failure.
  touch(dir / "in/Zeta.pt", "new");
  touch(dir / "in/three.pt", "3");
  auto r = copy_loras(own, {(dir / "in/Zeta.pt").string(), (own / "alpha.gguf").string()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<std::string>{"Zeta.pt", "alpha.gguf"}));
  EXPECT_EQ(read_file(own / "Zeta.pt").value_or(""), "new");
  EXPECT_FALSE(fs::equivalent(own / "Zeta.pt", dir / "in/Zeta.pt")) << "a copy, not a link";
  auto fail = copy_loras(own, {(dir / "in/Zeta.pt").string(), (dir / "in/missing.pt").string(),
                               (dir / "in/three.pt").string()});
  ASSERT_FALSE(fail);
  EXPECT_TRUE(fail.error().starts_with("复制 LoRA 失败：")) << fail.error();
  EXPECT_FALSE(fs::exists(own / "three.pt"));
  EXPECT_FALSE(fs::exists(own / "missing.pt"));
}

}  // namespace
}  // namespace sx::test
