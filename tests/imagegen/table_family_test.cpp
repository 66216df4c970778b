// The built-in table's facts and the family rules that tell a file's model.
#include <set>

#include "image_fixture.hpp"
#include "imagegen/adopt.hpp"
#include "imagegen/family.hpp"
#include "imagegen/model_table.hpp"

namespace sx::test {
namespace {

// Comparing whole vectors pins the count, the spelling and the order together, so adding, renaming
// or moving a record fails here until this list is changed too.
TEST(ImageTable, ThirteenRecordsInOrderWithExactLookup) {
  std::vector<std::string> ids;
  for (const auto& m : image_models()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"qwen-image-2.1", "minimax-h3-image", "z-image-turbo", "qwen-image",
                                           "flux1-schnell", "flux2-klein-4b", "qwen-image-edit", "wan2.1-t2v-1.3b",
                                           "wan2.2-ti2v-5b", "ltx-2.3", "minimax-h3", "minimax-h3-ref",
                                           "wan2.2-i2v-a14b"}));
  // Lookup neither folds case nor trims: capitals or one trailing space give null.
  EXPECT_EQ(find_image_model("Qwen-Image"), nullptr);
  EXPECT_EQ(find_image_model("qwen-image "), nullptr);
  // Fatal on purpose, since the next line dereferences the result.
  ASSERT_NE(find_image_model("qwen-image"), nullptr);
  EXPECT_EQ(find_image_model("qwen-image")->name, "Qwen-Image");
  for (const auto& m : image_models()) {
    EXPECT_EQ(m.sampler, "euler");
    EXPECT_TRUE(m.kind == "image" || m.kind == "video") << m.id;
    EXPECT_EQ(m.files_verified, m.id != "qwen-image-2.1") << m.id;
    // Compares two truth values, so it works both ways: an image must have exactly one frame and
    // fps 0, and a video must not have both.
    EXPECT_EQ(m.frames == 1 && m.fps == 0, m.kind == "image") << m.id;
    std::set<std::string> labels;
    // insert().second is false for a repeated label. The set is made anew for each model, so two
    // models may share a label but one model may not list it twice.
    for (const auto& q : m.quants) EXPECT_TRUE(labels.insert(q.label).second) << m.id << q.label;
    for (const auto& q : m.quants) {
      // Only the two-expert model has high-noise files, each as large as its main file.
      EXPECT_EQ(!q.high_noise_file.empty(), m.id == "wan2.2-i2v-a14b") << m.id;
      if (!q.high_noise_file.empty()) {
        EXPECT_EQ(q.high_noise_size, q.size);
      }
    }
  }
}

TEST(ImageTable, SharedPartsAndOddFacts) {
  // Matches the complete file string, folder included: "ae.safetensors" alone would not match
  // "split_files/vae/ae.safetensors". The id must be in the table, because the lookup result is
  // dereferenced directly.
  auto has_part = [](const char* id, const std::string& file) {
    for (const auto& p : find_image_model(id)->parts)
      if (p.file == file) return true;
    return false;
  };
  for (const char* id : {"z-image-turbo", "flux1-schnell"}) EXPECT_TRUE(has_part(id, "split_files/vae/ae.safetensors"));
  for (const char* id : {"wan2.1-t2v-1.3b", "wan2.2-ti2v-5b", "wan2.2-i2v-a14b"})
    EXPECT_TRUE(has_part(id, "umt5-xxl-encoder-Q8_0.gguf")) << id;
  for (const char* id : {"minimax-h3", "minimax-h3-ref", "minimax-h3-image"})
    EXPECT_TRUE(has_part(id, "qwen3vl_32b_minimax_h3-Q4_K_M.gguf")) << id;
  const auto* q21 = find_image_model("qwen-image-2.1");
  // back() makes the position part of the check: the vae has to stay the last part of this record.
  EXPECT_EQ(q21->parts.back().kind, "vae");
  EXPECT_EQ(q21->parts.back().size, 0u);
  const auto* wan = find_image_model("wan2.1-t2v-1.3b");
  // Stops the test before quants[0] is read from an empty list.
  ASSERT_EQ(wan->quants.size(), 1u);
  EXPECT_EQ(wan->quants[0].label, "FP16");
  EXPECT_EQ(base_name(wan->quants[0].file), "wan2.1_t2v_1.3B_fp16.safetensors");
  EXPECT_EQ(base_name("distilled-1.1/ltx-2.3-22b-distilled-1.1-Q4_K_M.gguf"), "ltx-2.3-22b-distilled-1.1-Q4_K_M.gguf");
  // Index 1 ties this size to the second quant, so reordering the quants fails here as well.
  EXPECT_EQ(find_image_model("z-image-turbo")->quants[1].size, 3864250304ULL);
  EXPECT_EQ(find_image_model("minimax-h3-ref")->refs, 4u);
  EXPECT_TRUE(find_image_model("minimax-h3")->end_frame);
}

TEST(ImageFamily, ModelRules) {
  // Separators and case do not matter, and the misspelt "tubro" is accepted. A variant word can
  // rule a name out wherever it stands: "base" before or after "4b" gives none. So does the A14B
  // LowNoise name, although the table has a wan2.2-i2v-a14b record.
  struct Case {
    const char* name;
    const char* id;  // null: none
  } cases[] = {
      {"Qwen-Image-2.1-Q4.gguf", "qwen-image-2.1"},
      {"qwen_image2.1-Q8_0.gguf", "qwen-image-2.1"},
      {"Qwen-Image-Edit-2511-Q4_K_M.gguf", "qwen-image-edit"},
      {"Qwen_Image-Q4_K_M.gguf", "qwen-image"},
      {"qwen_image_layered-Q4.gguf", nullptr},
      {"z_image_tubro-q4.gguf", "z-image-turbo"},
      {"flux-2-klein-4b-Q8_0.gguf", "flux2-klein-4b"},
      {"flux-2-klein-base-4b-Q8_0.gguf", nullptr},
      {"flux2_klein_4b_base.gguf", nullptr},
      {"flux1-schnell-q4_k.gguf", "flux1-schnell"},
      {"flux1-dev-q4_k.gguf", nullptr},
      {"wan2.1_t2v_1.3B_fp16.safetensors", "wan2.1-t2v-1.3b"},
      {"Wan2.2-TI2V-5B-Q4_K_M.gguf", "wan2.2-ti2v-5b"},
      {"Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf", nullptr},
      {"ltx-2.3-22b-distilled-1.1-Q4_K_M.gguf", "ltx-2.3"},
      {"ltx-2.3-22b-dev-Q4_K_M.gguf", nullptr},
      {"MiniMax-H3-Image-Q4.gguf", "minimax-h3-image"},
      {"minimax_h3_fl2va_pruned-Q4_K.gguf", "minimax-h3"},
      {"minimax_h3_ref2va_pruned-Q4_K.gguf", "minimax-h3-ref"},
      {"llama-3-8b.gguf", nullptr},
  };
  for (const auto& c : cases) {
    const auto* m = image_family_id(c.name);
    EXPECT_EQ(m ? m->id : std::string("<none>"), c.id ? c.id : "<none>") << c.name;
  }
  EXPECT_EQ(normalise_file_name("Qwen-Image-2.1-Q4.gguf"), "qwen_image_2_1_q4_gguf");
  // The two Chinese characters take six bytes in UTF-8. With the dot, counting characters gives
  // three underscores, where counting bytes would give seven.
  EXPECT_EQ(normalise_file_name("模型.gguf"), "___gguf");  // one "_" per character
}

TEST(ImageFamily, ForeignFamilies) {
  // A family is reported only when the name points to one and none fits the id. With ltx-2.3,
  // "hunyuan-video-wan2.gguf" reports Wan although "hunyuan" comes first, so position in the name
  // does not decide.
  struct Case {
    const char* id;
    const char* name;
    const char* family;  // null: fits (or unknown)
  } cases[] = {
      {"flux2-klein-4b", "flux-2-klein-4b-Q4_0.gguf", nullptr},
      {"qwen-image", "flux-2-klein-4b-Q4_0.gguf", "FLUX"},
      {"minimax-h3", "minimax_h3_fl2va_pruned-Q4_K.gguf", nullptr},
      {"z-image-turbo", "zimage-turbo-q8.gguf", nullptr},  // "zimage" matches the id without "_"
      {"qwen-image", "my-model.gguf", nullptr},
      {"qwen-image", "sdxl-base.safetensors", "Stable Diffusion"},
      {"wan2.2-ti2v-5b", "hunyuan-video-wan2.gguf", nullptr},  // one collected family fits
      {"ltx-2.3", "hunyuan-video-wan2.gguf", "Wan"},
      {"ltx-2.3", "chroma-lumina.gguf", "Chroma"},
  };
  // A failed ASSERT returns from the enclosing function. The lambda confines that to one case, so
  // the remaining cases still run.
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.id);
    auto f = image_family_name(c.id, c.name);
    if (c.family) {
      ASSERT_TRUE(f) << c.id << " " << c.name;
      EXPECT_EQ(*f, c.family) << c.id << " " << c.name;
    } else {
      EXPECT_FALSE(f) << c.id << " " << c.name << " → " << f.value_or("");
    }
  }();
}

TEST(ImageFamily, LabelsFromNames) {
  // Labels come back in upper case, after "-" or ".", with a "UD-" prefix kept. A lone "Q" or a
  // word such as "final" is no label.
  struct Case {
    const char* name;
    const char* label;
  } cases[] = {
      {"x-Q4_K_M.gguf", "Q4_K_M"}, {"x.q8_0.gguf", "Q8_0"},      {"gemma-UD-Q4_K_XL.gguf", "UD-Q4_K_XL"},
      {"x-ud-q4_k_xl.gguf", "UD-Q4_K_XL"}, {"x-IQ4_XS.gguf", "IQ4_XS"}, {"x-bf16.safetensors", "BF16"},
      {"x-fp8.safetensors", "FP8"}, {"x-final.gguf", nullptr},  {"x-Q.gguf", nullptr},
      {"model.gguf", nullptr},
  };
  for (const auto& c : cases) {
    auto l = label_from_name(c.name);
    // value_or turns a missing label into an ordinary mismatch instead of reading an empty
    // optional.
    if (c.label) EXPECT_EQ(l.value_or("<none>"), c.label) << c.name;
    else EXPECT_FALSE(l) << c.name << " → " << *l;
  }
}

}  // namespace
}  // namespace sx::test
