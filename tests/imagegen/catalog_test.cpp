// The catalog view: fit tiers, the recommendation, install state, missing
// parts and the bytes still to fetch.
#include <nlohmann/json.hpp>

#include "image_fixture.hpp"
#include "imagegen/image_catalog.hpp"
#include "imagegen/model_files.hpp"

namespace fs = std::filesystem;

namespace sx::test {
namespace {

// Checks the view that scan_image_catalog builds from settings, a declared machine and the model
// files on disk. The fixture tests set up the machine, and where needed sparse files, then scan
// and pick out one quantisation with view_of. That lookup returns a reference into the scanned
// vector, so the vector must outlive it. When nothing matches, it records a non-fatal failure and
// returns a static empty view, so the test carries on. rec_quant is tested apart, on hand-made
// tiers.
const ImageQuantView& view_of(const std::vector<ImageModelView>& all, const std::string& id, const std::string& q) {
  for (const auto& v : all)
    if (v.model->id == id)
      for (const auto& x : v.quants)
        if (x.quant == q) return x;
  static ImageQuantView none;
  ADD_FAILURE() << id << " " << q << " not in the catalog";
  return none;
}

TEST_F(ImageTest, TiersOnDeclaredGpus) {
  auto hw12 = machine(12, 32);
  auto all = scan_image_catalog(s, hw12);
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(view_of(all, "z-image-turbo", "Q4_K").bytes, 6696835812ULL);
  EXPECT_EQ(view_of(all, "z-image-turbo", "Q4_K").tier, "fast");
  EXPECT_EQ(view_of(all, "z-image-turbo", "Q4_K").tier_label, "流畅");
  EXPECT_EQ(view_of(all, "qwen-image", "Q8_0").bytes, 26698695878ULL);
  EXPECT_EQ(view_of(all, "qwen-image", "Q8_0").tier, "slow");
  EXPECT_EQ(view_of(all, "qwen-image", "Q8_0").tier_label, "较慢");
  EXPECT_EQ(view_of(all, "minimax-h3-image", "Q8_0").bytes, 40833787584ULL);
  EXPECT_EQ(view_of(all, "minimax-h3-image", "Q8_0").tier, "no");
  EXPECT_EQ(view_of(all, "minimax-h3-image", "Q8_0").tier_label, "跑不动");

  auto all16 = scan_image_catalog(s, machine(16, 32));
  const auto& wan = view_of(all16, "wan2.2-i2v-a14b", "Q4_K_M");
  // The total counts both experts and the shared parts: 2 x 9651728896 + 6043068256 + 253815318 =
  // 25600341366.
  EXPECT_EQ(wan.bytes, 25600341366ULL);
  EXPECT_EQ(wan.tier, "ok");
  EXPECT_EQ(wan.tier_label, "能跑");

  // No GPU, 16 GiB: never fast or ok; "no" exactly when T + 2 GiB > 8 GiB.
  for (const auto& v : scan_image_catalog(s, machine(0, 16)))
    for (const auto& q : v.quants) {
      EXPECT_TRUE(q.tier == "slow" || q.tier == "no") << v.model->id << q.quant;
      if (v.model->kind == "image") {
        // The bound is strict: a total of exactly 6 GiB is still "slow", while an image entry of
        // 6696835812 bytes, about 6.24 GiB, is "no". Video entries only have to pass the looser
        // check above.
        EXPECT_EQ(q.tier == "no", q.bytes + 2 * GiB > 8 * GiB) << v.model->id << q.quant;
      }
    }
  // A GPU whose size is unknown counts as none.
  Hardware unknown = machine(0, 64);
  unknown.gpus.push_back(GpuInfo{"x", "nvidia", 0});
  // Index 0 selects the entry just pushed, so a GPU is chosen and only its zero size makes it
  // count as none.
  unknown.primary_gpu = 0;
  EXPECT_EQ(image_tier(unknown, "image", 10 * GiB, 5 * GiB), "slow");
  EXPECT_EQ(image_tier(unknown, "video", 28 * GiB, 5 * GiB), "no");
}

// Position decides within a tier and tier decides first: in fast, fast, ok, slow the second "fast"
// wins although an "ok" follows. With neither tier present the first entry is taken, even when it
// is "no", and an empty list gives an empty name.
TEST(ImageRecQuant, LastFastElseLastOkElseFirst) {
  auto views = [](std::vector<std::string> tiers) {
    std::vector<ImageQuantView> v;
    // The values go in by position, so the quantisation name has to stay the first member of
    // ImageQuantView and the tier the fourth.
    for (std::size_t i = 0; i < tiers.size(); ++i) v.push_back({"q" + std::to_string(i + 1), 0, 0, tiers[i]});
    return v;
  };
  EXPECT_EQ(rec_quant(views({"fast", "fast", "ok", "slow"})), "q2");
  EXPECT_EQ(rec_quant(views({"ok", "slow", "ok"})), "q3");
  EXPECT_EQ(rec_quant(views({"slow", "no"})), "q1");
  EXPECT_EQ(rec_quant(views({"no"})), "q1");
  EXPECT_EQ(rec_quant({}), "");
}

TEST_F(ImageTest, InstallStateMissingPartsAndNeedBytes) {
  auto hw = machine(12, 32);
  // qwen-image-2.1 Q4_K: main complete, text encoder and projector present, the size-0 vae absent.
  sparse_gguf(img("qwen-image-2.1/qwen_image_2.1-Q4_K.gguf"), 4160000000ULL);
  sparse_gguf(img("common/Qwen3VL-8B-Instruct-Q4_K_M.gguf"), 5000000000ULL);
  sparse_gguf(img("common/mmproj-Qwen3VL-8B-Instruct-F16.gguf"), 1150000000ULL);
  // qwen-image-2.1 Q3_K: main shorter than nine tenths.
  sparse_gguf(img("qwen-image-2.1/qwen_image_2.1-Q3_K.gguf"), 3240000000ULL / 10 * 8);
  // wan2.2-i2v-a14b Q4_K_M: main complete, high-noise expert absent, parts present.
  sparse_gguf(img("wan2.2-i2v-a14b/Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf"), 9651728896ULL);
  sparse_gguf(img("common/umt5-xxl-encoder-Q8_0.gguf"), 6043068256ULL);
  sparse_safetensors(img("common/wan_2.1_vae.safetensors"), 253815318ULL);
  // A local quantisation of z-image-turbo.
  sparse_gguf(img("z-image-turbo/z_image_turbo-mine.gguf"), 3000000000ULL);

  auto all = scan_image_catalog(s, hw);
  const auto& q4 = view_of(all, "qwen-image-2.1", "Q4_K");
  EXPECT_TRUE(q4.has_main);
  EXPECT_FALSE(q4.installed);
  ASSERT_EQ(q4.missing.size(), 1u);
  EXPECT_EQ(q4.missing[0].file, "qwen_image_2.1_vae_bf16.safetensors");
  EXPECT_EQ(q4.missing[0].label, "VAE（画面解码）");
  EXPECT_EQ(q4.missing[0].size, 0u);
  EXPECT_EQ(q4.missing[0].dir, img("common").string());
  // The absent vae has size 0 in the table and adds nothing here, so zero bytes to fetch does not
  // mean installed; missing has to be looked at as well.
  EXPECT_EQ(q4.need_bytes, 0u);

  const auto& q3 = view_of(all, "qwen-image-2.1", "Q3_K");
  // The file holds 2592000000 bytes, while nine tenths of 3240000000 is 2916000000, so it does not
  // count as a main file.
  EXPECT_FALSE(q3.has_main);
  // The vae is absent for this quantisation too, yet it is not listed: missing parts are reported
  // only once the main file is there.
  EXPECT_TRUE(q3.missing.empty());
  // The whole main file is counted, with no credit for the short copy on disk.
  EXPECT_EQ(q3.need_bytes, 3240000000ULL);

  const auto& wan = view_of(all, "wan2.2-i2v-a14b", "Q4_K_M");
  EXPECT_TRUE(wan.has_main);
  ASSERT_EQ(wan.missing.size(), 1u);
  EXPECT_EQ(wan.missing[0].label, "高噪声专家（主体的另一半）");
  EXPECT_EQ(wan.missing[0].file, "Wan2.2-I2V-A14B-HighNoise-Q4_K_M.gguf");
  EXPECT_EQ(wan.missing[0].dir, img("wan2.2-i2v-a14b").string());
  EXPECT_EQ(wan.need_bytes, 9651728896ULL);
  EXPECT_FALSE(wan.installed);
  // The earlier scan is a snapshot and does not see this file, hence the fresh scan below. Its
  // temporary result lives until the end of that statement, long enough to read installed.
  sparse_gguf(img("wan2.2-i2v-a14b/Wan2.2-I2V-A14B-HighNoise-Q4_K_M.gguf"), 9651728896ULL);
  EXPECT_TRUE(view_of(scan_image_catalog(s, hw), "wan2.2-i2v-a14b", "Q4_K_M").installed);

  const auto& local = view_of(all, "z-image-turbo", "local:z_image_turbo-mine.gguf");
  EXPECT_TRUE(local.has_main);
  EXPECT_EQ(local.bytes, 3000000000ULL + 2497281120ULL + 335304388ULL);
  // The main file is already on disk, so only the text encoder and the vae remain: 5832585508 in
  // total less 3000000000 leaves 2832585508.
  EXPECT_EQ(local.need_bytes, 2497281120ULL + 335304388ULL);
  EXPECT_EQ(local.missing.size(), 2u);
  EXPECT_EQ(local.missing[0].label, "文本编码器");

  auto j = image_catalog_json(all);
  ASSERT_EQ(j.size(), 13u);
  std::vector<std::string> keys;
  for (auto& [k, v] : j[0].items()) keys.push_back(k);
  // The order of the keys is compared too. A plain nlohmann::json would sort them by name, so the
  // catalog has to be built as an ordered one.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "org", "desc", "released", "quants", "rec_quant", "steps",
                                            "cfg", "width", "height", "kind", "frames", "fps", "i2v", "edit",
                                            "edit_only", "hd", "audio", "end_frame", "refs"}));
  EXPECT_EQ(j[0]["quants"][0].size(), 8u);
}

TEST_F(ImageTest, ComfyCopiesCountWhateverTheirSize) {
  fs::path root = dir / "ComfyUI" / "models";
  s.comfy_dir = (dir / "ComfyUI").string();
  sparse_gguf(root / "unet/z_image_turbo-Q4_K.gguf", 2 << 20);                 // far below the table size
  sparse_safetensors(root / "text_encoders/qwen_3_4b.safetensors", 2 << 20);  // alias of the text encoder
  sparse_safetensors(root / "vae/ae.safetensors", 2 << 20);
  // A copy, not a reference: the scanned vector is a temporary and is gone after this statement.
  auto v = view_of(scan_image_catalog(s, machine(12, 32)), "z-image-turbo", "Q4_K");
  EXPECT_TRUE(v.has_main);
  EXPECT_TRUE(v.installed);
  EXPECT_EQ(v.need_bytes, 0u);
}

}  // namespace
}  // namespace sx::test
