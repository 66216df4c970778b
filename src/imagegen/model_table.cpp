/*
 * Builds the model records once, on the first call of image_models(), and keeps them in a
 * function-local static that is not changed afterwards. find_image_model() scans that same storage
 * and hands out pointers into it, so callers borrow a record and never free it. The records are
 * plain data: a model's main files come from its quants, its companions from its parts, and the
 * remaining fields are default settings and capability flags. base_name() reduces the repository
 * paths stored here to bare file names, which other code compares with files the user picks.
 */
#include "imagegen/model_table.hpp"

namespace sx {

namespace {

// Repositories shared by several records.
constexpr const char* kQwen25Vl = "mradermacher/Qwen2.5-VL-7B-Instruct-GGUF";
constexpr const char* kUmt5 = "city96/umt5-xxl-encoder-gguf";
constexpr const char* kFluxEncoders = "comfyanonymous/flux_text_encoders";

// Each record is filled in its own block, so every m starts from the defaults in the header and
// nothing leaks from one model into the next. A field that a block leaves out keeps its default:
// one frame, fps 0, no references, all flags false. Push order is display order, so moving a block
// moves the model in the list.
std::vector<ImageModelSpec> build_table() {
  std::vector<ImageModelSpec> t;
  {
    ImageModelSpec m;
    m.id = "qwen-image-2.1";
    m.name = "Qwen-Image 2.1";
    m.org = "阿里 Qwen";
    m.desc = "最新版：画质和图里的中英文字都比上一代更好，体积小一半，还能一句话改图、生成透明背景 PNG";
    m.released = "2026年9月发布";
    m.repo = "QuantStack/Qwen-Image-2.1-GGUF";
    // The fields go by position: label, main file, high-noise file, main size in bytes, high-noise
    // size. The empty string and the final 0 mark a model with a single diffusion file. Swapping
    // the two sizes would still compile.
    m.quants = {{"Q3_K", "qwen_image_2.1-Q3_K.gguf", "", 3240000000ULL, 0},
                {"Q4_K", "qwen_image_2.1-Q4_K.gguf", "", 4160000000ULL, 0},
                {"Q6_K", "qwen_image_2.1-Q6_K.gguf", "", 5950000000ULL, 0},
                {"Q8_0", "qwen_image_2.1-Q8_0.gguf", "", 7640000000ULL, 0}};
    // The first field becomes a server option, so its spelling matters, down to the underscore in
    // llm_vision and the hyphen in audio-vae further down. The VAE's size of 0 means not given, so
    // a sum over these parts comes out too low.
    m.parts = {{"llm", "Qwen/Qwen3-VL-8B-Instruct-GGUF", "Qwen3VL-8B-Instruct-Q4_K_M.gguf", 5000000000ULL},
               {"llm_vision", "Qwen/Qwen3-VL-8B-Instruct-GGUF", "mmproj-Qwen3VL-8B-Instruct-F16.gguf", 1150000000ULL},
               {"vae", "Comfy-Org/Qwen-Image-2.1", "vae/qwen_image_2.1_vae_bf16.safetensors", 0}};
    m.sampler = "euler";
    m.kind = "image";
    m.steps = 20, m.cfg = 6.0f, m.flow_shift = 0.0f, m.width = 1024, m.height = 1024, m.frames = 1;
    // files_verified keeps its default of false here, unlike in every other record of the table.
    m.edit = true;
    t.push_back(std::move(m));
  }
  {
    ImageModelSpec m;
    m.id = "minimax-h3-image";
    m.name = "MiniMax-H3-Image";
    m.org = "MiniMax 海螺";
    m.desc = "33B 大模型，6 步出图，画质和细节很强，能读懂长描述、写字，还能参考多张图改图。很吃配置：建议 16 GB 显存 + 32 GB 内存。注意：许可证不允许在美国、欧盟、英国、韩国使用";
    m.released = "2026年11月发布";
    m.repo = "QuantStack/MiniMax-H3-Image-GGUF";
    m.quants = {{"Q3_K_M", "minimax_h3_image_pruned-Q3_K_M.gguf", "", 8768254560ULL, 0},
                {"Q4_K_M", "minimax_h3_image_pruned-Q4_K_M.gguf", "", 11429589600ULL, 0},
                {"Q5_K_M", "minimax_h3_image_pruned-Q5_K_M.gguf", "", 13934375520ULL, 0},
                {"Q8_0", "minimax_h3_image_pruned-Q8_0.gguf", "", 21447217248ULL, 0}};
    // The text encoder is the same file as in h3_parts below. Its destination is worked out from
    // the file path without the model id, so one copy of about 18.2 GB serves this model and both
    // H3 video models. The VAE is a different file and is not shared with them.
    m.parts = {{"llm", "unsloth/MiniMax-H3-GGUF", "qwen3vl_32b_minimax_h3-Q4_K_M.gguf", 18218065024ULL},
               {"vae", "Comfy-Org/MiniMax-H3-Image", "vae/minimax_h3_image_vae_fp16.safetensors", 1168505312ULL}};
    m.sampler = "euler";
    m.kind = "image";
    // An option and its value are two separate elements, as they would be on a command line;
    // joined into one string they would be a single argument.
    m.extra_args = {"--sigmas", "minimax-h3-image"};
    // With classifier-free guidance the result is u + cfg * (c - u), so a cfg of 1 leaves just the
    // prompted prediction c. The commas chain the assignments into one statement. flow_shift is
    // left at its default of 0.
    m.steps = 6, m.cfg = 1.0f, m.width = 1024, m.height = 1024, m.frames = 1;
    m.edit = true, m.files_verified = true;
    t.push_back(std::move(m));
  }
  {
    ImageModelSpec m;
    m.id = "z-image-turbo";
    m.name = "Z-Image Turbo";
    m.org = "阿里通义";
    m.desc = "速度快，8 步出图，中文提示词友好，4 GB 显存也能跑";
    m.released = "2025年11月发布";
    m.repo = "leejet/Z-Image-Turbo-GGUF";
    m.quants = {{"Q3_K", "z_image_turbo-Q3_K.gguf", "", 3143559104ULL, 0},
                {"Q4_K", "z_image_turbo-Q4_K.gguf", "", 3864250304ULL, 0},
                {"Q6_K", "z_image_turbo-Q6_K.gguf", "", 5263239104ULL, 0},
                {"Q8_0", "z_image_turbo-Q8_0.gguf", "", 6577440704ULL, 0}};
    // The VAE entry matches the one in flux1-schnell in repository, path and size, so both models
    // use one local file. Change the two entries together, or the file will be needed twice.
    m.parts = {{"llm", "unsloth/Qwen3-4B-Instruct-2507-GGUF", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf", 2497281120ULL},
               {"vae", "Comfy-Org/z_image_turbo", "split_files/vae/ae.safetensors", 335304388ULL}};
    m.sampler = "euler";
    m.kind = "image";
    m.steps = 8, m.cfg = 1.0f, m.width = 1024, m.height = 1024, m.frames = 1;
    m.files_verified = true;
    t.push_back(std::move(m));
  }
  {
    ImageModelSpec m;
    m.id = "qwen-image";
    m.name = "Qwen-Image";
    m.org = "阿里 Qwen";
    m.desc = "画面里的中文、英文文字最准，适合海报、封面、带字的图";
    m.released = "2025年8月发布";
    m.repo = "QuantStack/Qwen-Image-GGUF";
    // Entries run from the smallest file to the largest, here from about 7.1 GB to 21.8 GB, and
    // the other records keep the same order.
    m.quants = {{"Q2_K", "Qwen_Image-Q2_K.gguf", "", 7062518304ULL, 0},
                {"Q3_K_M", "Qwen_Image-Q3_K_M.gguf", "", 9679567392ULL, 0},
                {"Q4_K_M", "Qwen_Image-Q4_K_M.gguf", "", 13065746976ULL, 0},
                {"Q5_K_M", "Qwen_Image-Q5_K_M.gguf", "", 14934899232ULL, 0},
                {"Q6_K", "Qwen_Image-Q6_K.gguf", "", 16824990240ULL, 0},
                {"Q8_0", "Qwen_Image-Q8_0.gguf", "", 21761817120ULL, 0}};
    // Both companions are also used by qwen-image-edit, under the same paths. A user who has them
    // for one model already has them for the other.
    m.parts = {{"llm", kQwen25Vl, "Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf", 4683072512ULL},
               {"vae", "QuantStack/Qwen-Image-GGUF", "VAE/Qwen_Image-VAE.safetensors", 253806246ULL}};
    m.sampler = "euler";
    m.kind = "image";
    m.steps = 20, m.cfg = 2.5f, m.flow_shift = 3.0f, m.width = 1024, m.height = 1024, m.frames = 1;
    m.files_verified = true;
    t.push_back(std::move(m));
  }
  {
    ImageModelSpec m;
    m.id = "flux1-schnell";
    m.name = "FLUX.1 schnell";
    m.org = "Black Forest Labs";
    m.desc = "画质标杆，4 步出图，写实照片和插画都很强（英文提示词效果最好）";
    m.released = "2024年8月发布";
    m.repo = "leejet/FLUX.1-schnell-gguf";
    // The label and the file name are independent strings: these files spell the quantisation in
    // lower case while the labels use upper case. Deriving one from the other would give a path
    // the repository does not have.
    m.quants = {{"Q3_K", "flux1-schnell-q3_k.gguf", "", 5312873376ULL, 0},
                {"Q4_K", "flux1-schnell-q4_k.gguf", "", 6884606880ULL, 0},
                {"Q8_0", "flux1-schnell-q8_0.gguf", "", 12801721248ULL, 0}};
    // This model takes two text encoders, each under its own option. At about 9.8 GB the t5xxl
    // file is larger than the Q4_K diffusion file of 6.9 GB, so the diffusion size alone says
    // little about the memory needed.
    m.parts = {{"clip_l", kFluxEncoders, "clip_l.safetensors", 246144152ULL},
               {"t5xxl", kFluxEncoders, "t5xxl_fp16.safetensors", 9787841024ULL},
               {"vae", "Comfy-Org/z_image_turbo", "split_files/vae/ae.safetensors", 335304388ULL}};
    m.sampler = "euler";
    m.kind = "image";
    m.steps = 4, m.cfg = 1.0f, m.width = 1024, m.height = 1024, m.frames = 1;
    m.files_verified = true;
    t.push_back(std::move(m));
  }
  {
    ImageModelSpec m;
    m.id = "flux2-klein-4b";
    m.name = "FLUX.2 klein 4B";
    m.org = "Black Forest Labs";
    m.desc = "又小又快，4 步出图；还能按一句话改图：换背景、改颜色、加减东西，8 GB 显存可用";
    m.released = "2026年1月发布";
    m.repo = "leejet/FLUX.2-klein-4B-GGUF";
    m.quants = {{"Q4_0", "flux-2-klein-4b-Q4_0.gguf", "", 2460378560ULL, 0},
                {"Q8_0", "flux-2-klein-4b-Q8_0.gguf", "", 4300629440ULL, 0}};
    // This encoder is not the one z-image-turbo uses, although the sizes differ by only 192 bytes
    // (2497281312 against 2497281120). The names differ too, so each model needs its own file.
    m.parts = {{"llm", "unsloth/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", 2497281312ULL},
               {"vae", "Comfy-Org/flux2-klein-4B", "split_files/vae/flux2-vae.safetensors", 336211292ULL}};
    m.sampler = "euler";
    m.kind = "image";
    m.steps = 4, m.cfg = 1.0f, m.width = 1024, m.height = 1024, m.frames = 1;
    // edit without edit_only marks a model that can also start from text alone.
    m.edit = true, m.files_verified = true;
    t.push_back(std::move(m));
  }
  {
    ImageModelSpec m;
    m.id = "qwen-image-edit";
    m.name = "Qwen-Image-Edit 改图";
    m.org = "阿里 Qwen";
    m.desc = "专门改图：一句话换背景、换衣服、改图里的文字，人物长相基本不变，中文指令最准";
    m.released = "2025年12月发布（2511 版）";
    m.repo = "unsloth/Qwen-Image-Edit-2511-GGUF";
    // The files and the repository carry the 2511 version but the id does not, so the id can stay
    // the same if these entries move to another version.
    m.quants = {{"Q2_K", "qwen-image-edit-2511-Q2_K.gguf", "", 7468022368ULL, 0},
                {"Q3_K_M", "qwen-image-edit-2511-Q3_K_M.gguf", "", 9920805472ULL, 0},
                {"Q4_K_M", "qwen-image-edit-2511-Q4_K_M.gguf", "", 13244758624ULL, 0},
                {"Q5_K_M", "qwen-image-edit-2511-Q5_K_M.gguf", "", 15027501664ULL, 0},
                {"Q6_K", "qwen-image-edit-2511-Q6_K.gguf", "", 16852417120ULL, 0},
                {"Q8_0", "qwen-image-edit-2511-Q8_0.gguf", "", 21761817184ULL, 0}};
    // The llm and the VAE are those of qwen-image. What this model adds is the vision projector,
    // about 0.85 GB.
    m.parts = {{"llm", kQwen25Vl, "Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf", 4683072512ULL},
               {"llm_vision", kQwen25Vl, "Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf", 853119712ULL},
               {"vae", "QuantStack/Qwen-Image-GGUF", "VAE/Qwen_Image-VAE.safetensors", 253806246ULL}};
    m.sampler = "euler";
    m.kind = "image";
    // The second element is a key=value pair that belongs to --model-args as one argument; do not
    // split it at the equals sign.
    m.extra_args = {"--model-args", "qwen_image_zero_cond_t=true"};
    m.steps = 20, m.cfg = 2.5f, m.flow_shift = 3.0f, m.width = 1024, m.height = 1024, m.frames = 1;
    m.edit = true, m.edit_only = true, m.files_verified = true;
    t.push_back(std::move(m));
  }
  {
    ImageModelSpec m;
    m.id = "wan2.1-t2v-1.3b";
    m.name = "Wan2.1 文生视频 1.3B";
    m.org = "阿里通义万相";
    m.desc = "最轻量的视频模型，8 GB 显存就能生成 480P 短视频，适合先体验";
    m.released = "2025年2月发布";
    m.repo = "Comfy-Org/Wan_2.1_ComfyUI_repackaged";
    // The main file need not be GGUF: this one is a safetensors file with a single entry, stored
    // in a subfolder of its repository.
    m.quants = {{"FP16", "split_files/diffusion_models/wan2.1_t2v_1.3B_fp16.safetensors", "", 2838303560ULL, 0}};
    // The kind names the option and not a particular file: t5xxl receives the UMT5 encoder here
    // and a different file in flux1-schnell. The three Wan records share this encoder.
    m.parts = {{"t5xxl", kUmt5, "umt5-xxl-encoder-Q8_0.gguf", 6043068256ULL},
               {"vae", "Comfy-Org/Wan_2.1_ComfyUI_repackaged", "split_files/vae/wan_2.1_vae.safetensors", 253815318ULL}};
    m.sampler = "euler";
    m.kind = "video";
    // The clip length follows from frames and fps: 33 frames at 16 fps is about 2.1 seconds.
    m.steps = 20, m.cfg = 6.0f, m.flow_shift = 3.0f, m.width = 832, m.height = 480, m.frames = 33, m.fps = 16;
    m.files_verified = true;
    t.push_back(std::move(m));
  }
  {
    ImageModelSpec m;
    m.id = "wan2.2-ti2v-5b";
    m.name = "Wan2.2 视频 5B";
    m.org = "阿里通义万相";
    m.desc = "画质明显更好，支持文字生成视频，也能上传一张图片让它动起来";
    m.released = "2025年7月发布";
    m.repo = "QuantStack/Wan2.2-TI2V-5B-GGUF";
    m.quants = {{"Q4_K_M", "Wan2.2-TI2V-5B-Q4_K_M.gguf", "", 3433116000ULL, 0},
                {"Q6_K", "Wan2.2-TI2V-5B-Q6_K.gguf", "", 4211683680ULL, 0},
                {"Q8_0", "Wan2.2-TI2V-5B-Q8_0.gguf", "", 5400179040ULL, 0}};
    // This model has its own VAE of about 1.4 GB. The Wan2.2 A14B record below uses the Wan2.1 VAE
    // instead, so the version in a model's name does not tell which VAE it takes.
    m.parts = {{"t5xxl", kUmt5, "umt5-xxl-encoder-Q8_0.gguf", 6043068256ULL},
               {"vae", "Comfy-Org/Wan_2.2_ComfyUI_Repackaged", "split_files/vae/wan2.2_vae.safetensors", 1409400960ULL}};
    m.sampler = "euler";
    m.kind = "video";
    m.steps = 20, m.cfg = 5.0f, m.flow_shift = 5.0f, m.width = 832, m.height = 480, m.frames = 49, m.fps = 24;
    // i2v without edit_only means a start image is accepted but not required.
    m.i2v = true, m.hd = true, m.files_verified = true;
    t.push_back(std::move(m));
  }
  {
    ImageModelSpec m;
    m.id = "ltx-2.3";
    m.name = "LTX-2.3 有声视频";
    m.org = "Lightricks";
    m.desc = "视频和声音一起生成（对白、音效、背景音乐），支持 720P 和图片动起来；蒸馏版 8 步出片，速度快";
    m.released = "2026年";
    m.repo = "unsloth/LTX-2.3-GGUF";
    // The folder is part of the path inside the repository and must stay; base_name() drops it
    // where only the file name counts.
    m.quants = {{"Q3_K_M", "distilled-1.1/ltx-2.3-22b-distilled-1.1-Q3_K_M.gguf", "", 10629508128ULL, 0},
                {"Q4_K_M", "distilled-1.1/ltx-2.3-22b-distilled-1.1-Q4_K_M.gguf", "", 14194441248ULL, 0},
                {"Q5_K_M", "distilled-1.1/ltx-2.3-22b-distilled-1.1-Q5_K_M.gguf", "", 15930424352ULL, 0},
                {"Q6_K", "distilled-1.1/ltx-2.3-22b-distilled-1.1-Q6_K.gguf", "", 17774906400ULL, 0},
                {"Q8_0", "distilled-1.1/ltx-2.3-22b-distilled-1.1-Q8_0.gguf", "", 22755540000ULL, 0}};
    // Four companions are needed here. Besides the text encoder there are the connectors, and
    // separate VAEs for picture and sound, each passed through its own option.
    m.parts = {{"llm", "unsloth/gemma-3-12b-it-qat-GGUF", "gemma-3-12b-it-qat-UD-Q4_K_XL.gguf", 7432229248ULL},
               {"embeddings-connectors", "unsloth/LTX-2.3-GGUF",
                "text_encoders/ltx-2.3-22b-distilled_embeddings_connectors.safetensors", 2312144712ULL},
               {"vae", "unsloth/LTX-2.3-GGUF", "vae/ltx-2.3-22b-distilled_video_vae.safetensors", 1452256522ULL},
               {"audio-vae", "unsloth/LTX-2.3-GGUF", "vae/ltx-2.3-22b-distilled_audio_vae.safetensors", 364853140ULL}};
    m.sampler = "euler";
    m.kind = "video";
    // Alone among the video records this one leaves flow_shift unset, so it stays 0. 49 frames at
    // 24 fps is about two seconds.
    m.steps = 8, m.cfg = 1.0f, m.width = 832, m.height = 480, m.frames = 49, m.fps = 24;
    m.i2v = true, m.hd = true, m.audio = true, m.files_verified = true;
    t.push_back(std::move(m));
  }
  // Declared outside the blocks because both H3 video records copy it. The copies hold identical
  // paths and so lead to the same local files, about 24.0 GB in all, which the second model does
  // not need again.
  const std::vector<ImagePart> h3_parts = {
      {"llm", "unsloth/MiniMax-H3-GGUF", "qwen3vl_32b_minimax_h3-Q4_K_M.gguf", 18218065024ULL},
      {"vae", "unsloth/MiniMax-H3-GGUF", "vae/minimax_h3_video_vae_fp16.safetensors", 5207808496ULL},
      {"audio-vae", "unsloth/MiniMax-H3-GGUF", "vae/minimax_h3_audio_vae_fp32.safetensors", 605254808ULL}};
  {
    ImageModelSpec m;
    m.id = "minimax-h3";
    m.name = "MiniMax-H3 有声视频";
    m.org = "MiniMax 海螺";
    m.desc = "画面 + 立体声一起生成，人物动作和镜头运动自然，可以上传图片当第一帧；模型很大，建议 24 GB 显存 + 64 GB 内存";
    m.released = "2026年";
    m.repo = "unsloth/MiniMax-H3-GGUF";
    m.quants = {{"Q2_K", "minimax_h3_fl2va_pruned-Q2_K.gguf", "", 6724190304ULL, 0},
                {"Q3_K", "minimax_h3_fl2va_pruned-Q3_K.gguf", "", 8759328864ULL, 0},
                {"Q4_K", "minimax_h3_fl2va_pruned-Q4_K.gguf", "", 11420663904ULL, 0},
                {"Q5_0", "minimax_h3_fl2va_pruned-Q5_0.gguf", "", 13923170400ULL, 0},
                {"Q6_K", "minimax_h3_fl2va_pruned-Q6_K.gguf", "", 16586784864ULL, 0},
                {"Q8_0", "minimax_h3_fl2va_pruned-Q8_0.gguf", "", 21437786208ULL, 0}};
    m.parts = h3_parts;
    m.sampler = "euler";
    m.kind = "video";
    m.extra_args = {"--rng", "cpu"};
    m.steps = 20, m.cfg = 1.0f, m.flow_shift = 12.0f, m.width = 832, m.height = 480, m.frames = 56, m.fps = 24;
    // end_frame is set in this record only.
    m.i2v = true, m.audio = true, m.end_frame = true, m.files_verified = true;
    t.push_back(std::move(m));
  }
  {
    ImageModelSpec m;
    m.id = "minimax-h3-ref";
    m.name = "MiniMax-H3 多图参考视频";
    m.org = "MiniMax 海螺";
    m.desc = "上传 1–4 张参考图（人物、商品、场景），生成的视频里会出现它们，同时生成声音。和「MiniMax-H3 有声视频」共用文本编码器和 VAE，已经下过 H3 只需再下主体";
    m.released = "2026年";
    m.repo = "unsloth/MiniMax-H3-GGUF";
    // The labels repeat those of minimax-h3 while the files differ (ref2va against fl2va), so a
    // label identifies a file only together with the model id.
    m.quants = {{"Q2_K", "minimax_h3_ref2va_pruned-Q2_K.gguf", "", 6678674145ULL, 0},
                {"Q3_K", "minimax_h3_ref2va_pruned-Q3_K.gguf", "", 8718783610ULL, 0},
                {"Q4_K", "minimax_h3_ref2va_pruned-Q4_K.gguf", "", 11381663334ULL, 0},
                {"Q5_0", "minimax_h3_ref2va_pruned-Q5_0.gguf", "", 13894219202ULL, 0},
                {"Q6_K", "minimax_h3_ref2va_pruned-Q6_K.gguf", "", 16557098926ULL, 0},
                {"Q8_0", "minimax_h3_ref2va_pruned-Q8_0.gguf", "", 21410411970ULL, 0}};
    m.parts = h3_parts;
    m.sampler = "euler";
    m.kind = "video";
    m.extra_args = {"--rng", "cpu"};
    m.steps = 20, m.cfg = 1.0f, m.flow_shift = 12.0f, m.width = 832, m.height = 480, m.frames = 56, m.fps = 24;
    // The description promises one to four images, so keep the text and this number in step. i2v
    // stays false: the pictures are references and not a first frame.
    m.refs = 4;
    m.audio = true, m.files_verified = true;
    t.push_back(std::move(m));
  }
  {
    ImageModelSpec m;
    m.id = "wan2.2-i2v-a14b";
    m.name = "Wan2.2 图生视频 A14B";
    m.org = "阿里通义万相";
    m.desc = "开源图生视频画质天花板：上传一张图让它动起来，动作幅度大、细节稳定；两个 14B 专家轮流工作，较慢";
    m.released = "2025年7月发布";
    m.repo = "QuantStack/Wan2.2-I2V-A14B-GGUF";
    // The first pair spells out its type so that the bare braces after it can convert to it;
    // without it the list would have no type to deduce.
    for (auto [q, sz] : {std::pair<const char*, std::uint64_t>{"Q3_K_M", 7176106496ULL},
                         {"Q4_K_M", 9651728896ULL},
                         {"Q5_K_M", 10792055296ULL},
                         {"Q6_K", 12003652096ULL},
                         {"Q8_0", 15406608896ULL}}) {
      std::string l = q;
      // Each quantisation is two files, and the low-noise one is the main file. sz is given for
      // both, so Q4_K_M takes 2 * 9651728896 = 19303457792 bytes on disk.
      m.quants.push_back({l, "LowNoise/Wan2.2-I2V-A14B-LowNoise-" + l + ".gguf",
                          "HighNoise/Wan2.2-I2V-A14B-HighNoise-" + l + ".gguf", sz, sz});
    }
    m.parts = {{"t5xxl", kUmt5, "umt5-xxl-encoder-Q8_0.gguf", 6043068256ULL},
               {"vae", "Comfy-Org/Wan_2.1_ComfyUI_repackaged", "split_files/vae/wan_2.1_vae.safetensors", 253815318ULL}};
    m.sampler = "euler";
    m.kind = "video";
    // These values are text and do not follow the fields: the 3.5 and euler here repeat m.cfg and
    // m.sampler, so a change there has to be made here as well. The high-noise expert has its own
    // count of 8 steps beside m.steps.
    m.extra_args = {"--high-noise-cfg-scale", "3.5", "--high-noise-sampling-method", "euler",
                    "--high-noise-steps", "8"};
    m.steps = 10, m.cfg = 3.5f, m.flow_shift = 3.0f, m.width = 832, m.height = 480, m.frames = 33, m.fps = 16;
    // edit_only is set without edit, so neither flag may be inferred from the other; here it goes
    // with i2v, for a model that starts from an image.
    m.i2v = true, m.edit_only = true, m.files_verified = true;
    t.push_back(std::move(m));
  }
  return t;
}

}  // namespace

std::span<const ImageModelSpec> image_models() {
  // C++ initialises a local static once, even when several threads call at the same time. The
  // vector is const and never grows, so spans and pointers into it stay valid until the program
  // exits.
  static const std::vector<ImageModelSpec> table = build_table();
  return table;
}

// A linear scan is enough for a table this short. If two records had the same id, the first would
// win and the other could not be reached.
const ImageModelSpec* find_image_model(std::string_view id) {
  for (const auto& m : image_models())
    if (m.id == id) return &m;
  return nullptr;
}

// A path without a slash comes back whole, and so does one that ends in a slash: "a/b/" has
// nothing after its last slash, so the result is "a/b/" and not an empty name.
std::string base_name(std::string_view file) {
  auto p = file.rfind('/');
  if (p == std::string_view::npos) return std::string(file);
  std::string_view rest = file.substr(p + 1);
  return rest.empty() ? std::string(file) : std::string(rest);
}

}  // namespace sx
