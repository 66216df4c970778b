// Start failure texts and the fallback ladder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/settings_store.hpp"
#include "server/start_failure.hpp"
#include "support/test_app.hpp"

namespace sx::test {
namespace {

// Two logs write their key words in unusual capitals (CUDA OUT OF MEMORY, ggml-cuda.DLL) and must
// still match. The second also carries a plain load failure, yet the text has to name the
// architecture. The last matches no row and gets the general text.
TEST(StartFailure, DiagnosisRowsInOrder) {
  struct Case {
    std::string log, starts;
  } cases[] = {
      {"E ggml: CUDA OUT OF MEMORY", "显存或内存不够。"},
      {"unknown model architecture: 'x'\nfailed to load model", "当前引擎版本不支持这个模型架构"},
      {"error: invalid argument: --no-such-flag", "引擎不认识某个启动参数"},
      {"gguf_init_from_file: failed to open GGUF file\nerror loading model: x", "模型文件加载失败"},
      {"couldn't bind HTTP server socket, hostname: 127.0.0.1", "端口被占用"},
      {"cannot load ggml-cuda.DLL", "缺少运行库。"},
      {"something else", "启动失败，详细原因见下方日志。"},
  };
  for (auto& c : cases) {
    auto t = start_failure_text(c.log);
    EXPECT_TRUE(t.starts_with(c.starts)) << t;
    EXPECT_TRUE(t.ends_with("\n\n" + c.log)) << t;
  }
}

TEST(StartFailure, ExitTexts) {
  // Launcher notes and a blank line only: nothing here comes from the engine, which is what
  // selects the ENGINE_CRASH form below.
  std::vector<std::string> launcher = {"[启动器] 当前引擎不支持参数 -x，已自动跳过", "  ",
                                       "[Sarvenix] 引擎 b · 兼容级别 0"};
  auto t = exit_failure_text(launcher, 1);
  EXPECT_TRUE(t.starts_with("ENGINE_CRASH|推理引擎刚启动就退出了")) << t;
  EXPECT_NE(t.find("（退出码 0x00000001）\n\n[启动器]"), std::string::npos) << t;
  EXPECT_TRUE(t.ends_with("兼容级别 0")) << t;
  // Without an exit code the text says it is unknown; with one it prints eight hex digits, so 139
  // becomes 0x0000008B.
  EXPECT_NE(exit_failure_text(launcher, std::nullopt).find("（退出码 未知）"), std::string::npos);
  EXPECT_NE(exit_failure_text(launcher, 139).find("0x0000008B"), std::string::npos);

  // 30 lines: the last 12 quoted; one engine line among the first 18 picks
  // the diagnosis form.
  std::vector<std::string> lines = {"[Sarvenix] 引擎 b · 兼容级别 0", "engine says hi"};
  // Two lines plus 28 notes make 30, so the quoted 12 start at index 18, which is n16.
  for (int i = 0; i < 28; ++i) lines.push_back("[启动器] n" + std::to_string(i));
  t = exit_failure_text(lines, 1);
  EXPECT_TRUE(t.starts_with("启动失败，详细原因见下方日志。\n\n[启动器] n16\n")) << t;
  EXPECT_EQ(t.find("engine says hi"), std::string::npos);
}

// An abort's backtrace (or anything the engine wrote after its error) does
// not hide the cause: the error lines above the tail are searched and quoted.
TEST(StartFailure, ErrorAboveTheTailIsDiagnosedAndQuoted) {
  const std::string cause =
      "0.01.000.000 E ggml_backend_cuda_buffer_type_alloc_buffer: allocating 4096.00 MiB on device 0: "
      "cudaMalloc failed: out of memory";
  std::vector<std::string> lines = {"[Sarvenix] 引擎 b · 兼容级别 0", "0.00.100.000 I build: 10470", cause};
  // Three lines plus 30 frames make 33. The last 12 are frames 18 to 29, so the cause stands well
  // above the tail.
  for (int i = 0; i < 30; ++i)
    lines.push_back("#" + std::to_string(i) + "  0x00007f3a1c0 in frame_" + std::to_string(i) +
                    " () from /build/bin/libggml-base.so");
  auto t = exit_failure_text(lines, std::nullopt);
  EXPECT_TRUE(t.starts_with("显存或内存不够。")) << t;
  // The cause is put straight before the tail, without the frames that lay between them.
  EXPECT_NE(t.find("\n\n" + cause + "\n#18 "), std::string::npos) << t;
  EXPECT_TRUE(t.ends_with("frame_29 () from /build/bin/libggml-base.so")) << t;
  EXPECT_EQ(t.find("build: 10470"), std::string::npos);
}

// The model's own name is no speculative-decoding failure: only the
// engine's error lines count, with the file names taken out.
TEST(StartFailure, FileNamesNameNoSpeculativeFailure) {
  TempDir tmp;
  // Declared before the TestApp and so destroyed after it: the variable points into the temporary
  // folder for as long as the app lives.
  ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").string());
  TestApp t;
  // Folder and file name hold the words mtp, draft, ngram and speculative, and the log repeats
  // this path on info and error lines alike.
  const std::string path = "/m/Qwen3-MTP-draft-ngram/Qwen3-speculative.gguf";
  std::vector<std::string> log = {
      "[Sarvenix] 引擎 b · 兼容级别 0",
      "0.00.100.000 I srv    load_model: loading model '" + path + "'",
      "0.00.200.000 E gguf_init_from_file_impl: failed to read tensor info",
      "0.00.200.100 E llama_model_load: error loading model: llama_model_loader: failed to load model from " + path,
      "0.00.200.200 E srv    load_model: failed to load model, '" + path + "'"};
  for (const char* kind : {"mtp", "ngram"}) {
    StartAttempt a;
    a.speculative = kind;
    a.spec_wanted = true;
    EXPECT_FALSE(choose_fallback(exit_failure_text(log, 1), a, path, t.state, t.events)) << kind;
    EXPECT_TRUE(a.spec_wanted);
  }
  // The engine's own word still counts.
  log.push_back("0.00.300.000 E common_speculative_init: failed to create the draft context");
  // The log still holds every file name from above, so the added error line alone turns the answer
  // to true.
  StartAttempt a;
  a.speculative = "ngram";
  a.spec_wanted = true;
  EXPECT_TRUE(choose_fallback(exit_failure_text(log, 1), a, path, t.state, t.events));
  EXPECT_TRUE(a.record_no_spec);
}

TEST(StartFailure, FallbackLadder) {
  TempDir tmp;
  ScopedEnv home("HOME", (tmp / "home").string());
  ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").string());
  TestApp t;
  const std::string path = "/m/a.gguf";
  struct Case {
    std::string failure;
    StartAttempt before;
    bool taken;
    std::string note;  // start of the note
    // Left null where no rung is taken: the loop returns before calling it, as an empty
    // std::function would throw.
    std::function<void(const StartAttempt&)> check;
  };
  StartAttempt fit;
  fit.use_fit = true;
  fit.speculative = "mtp";
  StartAttempt mtp;
  mtp.speculative = "mtp";
  mtp.spec_wanted = true;
  StartAttempt ngram;
  ngram.speculative = "ngram";
  ngram.spec_wanted = true;
  StartAttempt vision;
  vision.mmproj = "/m/mmproj-a.gguf";
  std::vector<Case> cases = {
      {"FIT_STALL", fit, true, "[启动器] 引擎自动分配显存超过 90 秒没有进展",
       [](const StartAttempt& a) { EXPECT_FALSE(a.use_fit); }},
      {"显存或内存不够。\n\nE cudaMalloc failed: out of memory", mtp, true, "[启动器] 开启投机解码加速后启动失败",
       [](const StartAttempt& a) {
         EXPECT_FALSE(a.spec_wanted);
         // Running out of memory drops speculative decoding without marking it to be recorded; the
         // failed draft context in the next case does set the mark.
         EXPECT_FALSE(a.record_no_spec);
       }},
      {"E failed to create draft context", mtp, true, "[启动器] 开启投机解码加速后启动失败",
       [](const StartAttempt& a) { EXPECT_TRUE(a.record_no_spec); }},
      {"E out of memory", ngram, false, "", nullptr},
      {"加载超时：模型太大或硬盘太慢。可以试试更小的量化。", fit, false, "", nullptr},
      {"E clip: mismatch between text model and mmproj", vision, true,
       "[启动器] 看图组件 mmproj-a.gguf 和这个模型不配套，已自动去掉，按纯文字模型重新启动（不能看图，对话正常）",
       [](const StartAttempt& a) {
         EXPECT_FALSE(a.mmproj);
         EXPECT_EQ(a.vision_off, "mismatch");
       }},
  };
  // The lambda gives each case its own scope: a return or a failed ASSERT_EQ leaves only that
  // case, and the loop goes on.
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.failure);
    StartAttempt a = c.before;
    // The cases share one app and its events pile up, so each is judged by how many notes it adds.
    size_t notes = t.events.named("server-note").size();
    EXPECT_EQ(choose_fallback(c.failure, a, path, t.state, t.events), c.taken) << c.failure;
    auto all = t.events.named("server-note");
    if (!c.taken) {
      EXPECT_EQ(all.size(), notes);
      return;
    }
    ASSERT_EQ(all.size(), notes + 1);
    EXPECT_TRUE(all.back().payload.get<std::string>().starts_with(c.note)) << all.back().payload;
    c.check(a);
  }();
  // The stall rung's entry is saved once, however often it is taken.
  StartAttempt again = fit;
  // The first case already took this rung for the same path, on a copy of fit, so this is the
  // second time.
  choose_fallback("FIT_STALL", again, path, t.state, t.events);
  EXPECT_EQ(t.state.settings.no_fit, std::vector<std::string>{path});
  EXPECT_EQ(settings_detail::read_settings_file(tmp / "xdg" / "Sarvenix").no_fit, std::vector<std::string>{path});
  // The draft context case set record_no_spec on its attempt only; choose_fallback did not add the
  // path to this list itself.
  EXPECT_TRUE(t.state.settings.no_spec.empty());
}

}  // namespace
}  // namespace sx::test
