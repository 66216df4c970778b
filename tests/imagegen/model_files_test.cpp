// Own paths, the ComfyUI index and its cache, resolution, local
// quantisations, the quantisation lookup and the tidy-up of old layouts.
#include "image_fixture.hpp"
#include "imagegen/comfy_index.hpp"
#include "imagegen/model_files.hpp"

namespace fs = std::filesystem;

namespace sx::test {
namespace {

class ComfyTest : public ImageTest {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    root = dir / "ComfyUI" / "models";
    s.comfy_dir = (dir / "ComfyUI").string();
  }
  fs::path root;
};

TEST_F(ComfyTest, ModelsRootFromTheLinkedText) {
  fs::create_directories(root);
  EXPECT_EQ(comfy_models_root("  " + (dir / "ComfyUI").string() + "\t"), root);
  EXPECT_EQ(comfy_models_root(root.string()), root);
  fs::create_directories(dir / "plain");
  EXPECT_EQ(comfy_models_root((dir / "plain").string()), dir / "plain");
  EXPECT_FALSE(comfy_models_root((dir / "gone").string()));
  EXPECT_FALSE(comfy_models_root("   "));
  EXPECT_FALSE(comfy_index(""));
}

TEST_F(ComfyTest, IndexDepthCaseFoldersAndExtensions) {
  touch(root / "checkpoints/a/b/c/deep3.safetensors");
  touch(root / "checkpoints/a/b/c/d/deep4.safetensors");
  touch(root / "clip/sub/UMT5-XXL-Encoder-q8_0.GGUF");
  touch(root / "vae/readme.txt");
  touch(root / "upscale_models/x.pt");
  touch(root / "loras/Ä-Style.ckpt");
  auto idx = comfy_index(s.comfy_dir);
  ASSERT_TRUE(idx);
  EXPECT_TRUE(idx->map.count("deep3.safetensors"));
  EXPECT_FALSE(idx->map.count("deep4.safetensors"));
  EXPECT_FALSE(idx->map.count("readme.txt"));
  EXPECT_FALSE(idx->map.count("x.pt"));  // not one of the seven folders
  EXPECT_TRUE(idx->map.count("ä-style.ckpt"));  // Unicode lower case
  // Case ignored through the part lookup.
  EXPECT_EQ(resolve_part_file(s, "umt5-xxl-encoder-Q8_0.gguf"), root / "clip/sub/UMT5-XXL-Encoder-q8_0.GGUF");
}

TEST_F(ComfyTest, AliasesAndFolderPrecedence) {
  touch(root / "text_encoders/qwen_3_4b.safetensors");
  touch(root / "vae/x/ae.safetensors");
  touch(root / "diffusion_models/ae.safetensors");
  touch(root / "clip/umt5_xxl_fp16.safetensors");
  EXPECT_EQ(resolve_part_file(s, "Qwen3-4B-Instruct-2507-Q4_K_M.gguf"), root / "text_encoders/qwen_3_4b.safetensors");
  EXPECT_EQ(resolve_part_file(s, "Qwen3-4B-Q4_K_M.gguf"), root / "text_encoders/qwen_3_4b.safetensors");
  EXPECT_EQ(resolve_part_file(s, "umt5-xxl-encoder-Q8_0.gguf"), root / "clip/umt5_xxl_fp16.safetensors");
  // diffusion_models is walked first.
  EXPECT_EQ(resolve_part_file(s, "split_files/vae/ae.safetensors"), root / "diffusion_models/ae.safetensors");
  // Nothing anywhere: the own shared path, which a download fills.
  EXPECT_EQ(resolve_part_file(s, "split_files/vae/flux2-vae.safetensors"), img("common/flux2-vae.safetensors"));
  // An own copy, even an empty one, comes first.
  touch(img("common/qwen_3_4b.safetensors"), "");
  touch(img("common/Qwen3-4B-Q4_K_M.gguf"), "");
  EXPECT_EQ(resolve_part_file(s, "Qwen3-4B-Q4_K_M.gguf"), img("common/Qwen3-4B-Q4_K_M.gguf"));
  touch(root / "unet/flux1-schnell-q4_k.gguf");
  forget_comfy_index();  // the walk above is cached
  EXPECT_EQ(resolve_model_file(s, "flux1-schnell", "flux1-schnell-q4_k.gguf"), root / "unet/flux1-schnell-q4_k.gguf");
  touch(img("flux1-schnell/flux1-schnell-q4_k.gguf"), "");
  EXPECT_EQ(resolve_model_file(s, "flux1-schnell", "flux1-schnell-q4_k.gguf"), img("flux1-schnell/flux1-schnell-q4_k.gguf"));
  EXPECT_FALSE(resolve_high_noise_file(s, "flux1-schnell", ""));
}

TEST_F(ComfyTest, CacheLivesSixtySecondsOnTheInjectedClock) {
  auto t0 = std::chrono::steady_clock::now();
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(t0);
  set_comfy_cache_clock({[now] { return *now; }, std::chrono::seconds(60)});
  fs::create_directories(root / "vae");
  EXPECT_FALSE(find_in_comfy(s.comfy_dir, {"late.safetensors"}));
  touch(root / "vae/late.safetensors");
  *now = t0 + std::chrono::seconds(59);
  EXPECT_FALSE(find_in_comfy(s.comfy_dir, {"late.safetensors"}));
  *now = t0 + std::chrono::seconds(60);
  EXPECT_TRUE(find_in_comfy(s.comfy_dir, {"late.safetensors"}));
  // Another root is walked at once; forgetting the index too.
  touch(root / "vae/later.safetensors");
  EXPECT_FALSE(find_in_comfy(s.comfy_dir, {"later.safetensors"}));
  forget_comfy_index();
  EXPECT_TRUE(find_in_comfy(s.comfy_dir, {"LATER.safetensors"}));
  EXPECT_TRUE(find_in_comfy(root.string(), {"later.safetensors"}));
}

TEST_F(ComfyTest, LocalQuantsFindQuantAndModelFiles) {
  const auto& q = *find_image_model("qwen-image");
  sparse_gguf(img("qwen-image/my-Qwen_Image-finetune.gguf"), 2 << 20);
  sparse_gguf(img("qwen-image/Qwen_Image-Q4_K_M.gguf"), 2 << 20);       // a table file
  sparse_gguf(img("qwen-image/flux-something.gguf"), 2 << 20);          // foreign family
  touch(img("qwen-image/notes.txt"));
  fs::create_symlink(img("qwen-image/my-Qwen_Image-finetune.gguf"), img("qwen-image/link-Qwen_Image.gguf"));
  touch(root / "diffusion_models/qwen_image_fp8.safetensors", std::string(10, 'x'));
  touch(root / "unet/MY-QWEN_IMAGE-FINETUNE.gguf");  // same name as an own one, other case
  touch(root / "vae/qwen_image_vae2.safetensors");   // not a diffusion folder
  auto locals = local_quants(s, q);
  std::vector<std::string> labels;
  for (auto& l : locals) labels.push_back(l.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"local:my-Qwen_Image-finetune.gguf", "local:qwen_image_fp8.safetensors"}));
  EXPECT_EQ(locals[0].size, 2u << 20);
  EXPECT_EQ(locals[1].size, 10u);

  auto t = find_quant(s, q, "q4_k_m");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->label, "Q4_K_M");
  EXPECT_TRUE(find_quant(s, q, "local:my-Qwen_Image-finetune.gguf"));
  EXPECT_FALSE(find_quant(s, q, "LOCAL:my-Qwen_Image-finetune.gguf"));
  EXPECT_FALSE(find_quant(s, q, "local:MY-Qwen_Image-finetune.gguf"));
  EXPECT_FALSE(find_quant(s, q, "Q4_K_M "));
  EXPECT_FALSE(find_quant(s, q, "local:"));
}

TEST_F(ImageTest, TidyMovesMisfiledMainsAndOldPartLayouts) {
  sparse_gguf(img("qwen-image/flux1-schnell-q4_k.gguf"), 2 << 20);  // belongs to flux1-schnell
  sparse_gguf(img("qwen-image/flux-unknown.gguf"), 2 << 20);        // no model rule: stays
  sparse_gguf(img("qwen-image/flux1-schnell-q8_0.gguf"), 2 << 20);  // a file of that name waits there
  sparse_gguf(img("flux1-schnell/flux1-schnell-q8_0.gguf"), 3 << 20);
  // A complete vae of an older layout replaces a short copy in "common".
  sparse_safetensors(img("vae/ae.safetensors"), 335304388ULL);
  touch(img("common/ae.safetensors"), "short");
  // A part that is not complete stays where it is.
  sparse_safetensors(img("text_encoders/clip_l.safetensors"), 1000);
  tidy_image_folders(s.models_dir);
  EXPECT_TRUE(fs::exists(img("flux1-schnell/flux1-schnell-q4_k.gguf")));
  EXPECT_FALSE(fs::exists(img("qwen-image/flux1-schnell-q4_k.gguf")));
  EXPECT_TRUE(fs::exists(img("qwen-image/flux-unknown.gguf")));
  EXPECT_TRUE(fs::exists(img("qwen-image/flux1-schnell-q8_0.gguf")));
  EXPECT_EQ(fs::file_size(img("flux1-schnell/flux1-schnell-q8_0.gguf")), 3u << 20);
  EXPECT_EQ(fs::file_size(img("common/ae.safetensors")), 335304388ULL);
  EXPECT_FALSE(fs::exists(img("vae/ae.safetensors")));
  EXPECT_TRUE(fs::exists(img("text_encoders/clip_l.safetensors")));
  EXPECT_FALSE(fs::exists(img("common/clip_l.safetensors")));
}

}  // namespace
}  // namespace sx::test
