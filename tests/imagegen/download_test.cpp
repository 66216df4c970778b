// Downloading a quantisation against a loopback HuggingFace: the listing
// check of unconfirmed file names, progress under the image id, cancel.
#include <thread>

#include "download/download_fixture.hpp"
#include "download/progress.hpp"
#include "hf/hf_fixture.hpp"
#include "image_fixture.hpp"
#include "imagegen/image_download.hpp"
#include "imagegen/model_files.hpp"
#include "util/atomic_file.hpp"

namespace fs = std::filesystem;

namespace sx::test {
namespace {

using namespace std::chrono_literals;

// Runs download_image_model against a loopback server and compares three things: the files on
// disk, the recorded download-progress events and the requests the server saw. Each test builds an
// ImgHf, which publishes the four files of one quantisation, and may publish a repository again
// before the call to change what is offered. The call blocks until the download ends, so
// cancelling needs a second thread. Events carry an id made of "img:", the model id and the
// quantisation label. The shortened timing from quick() is passed to each download.
LineDriverTiming quick() { return quick_line_timing(); }

// The head is 8 length bytes plus 19 bytes of JSON, so a size below 27 would cut it off. Two sizes
// give two different contents, which the wrong-content test relies on.
std::string safetensors_bytes(std::size_t size) {
  std::string json = R"({"__metadata__":{}})";
  std::string out = le64(json.size()) + json;
  out.resize(size, '\x01');
  return out;
}

// The index of the ComfyUI tree outlives a single test, so it is dropped before anything is
// published. The four bodies differ in length, so a file stored under another's name fails the
// comparison. The vae sits in a "vae/" folder on the server but is expected directly in "common".
struct ImgHf : HfApp {
  ImgHf() {
    forget_comfy_index();
    main = model_bytes(1200000, 1);
    llm = model_bytes(1100000, 2);
    proj = model_bytes(1050000, 3);
    vae = safetensors_bytes(4000);
    hf.repo("QuantStack/Qwen-Image-2.1-GGUF", {{"qwen_image_2.1-Q4_K.gguf", {main, true}}});
    hf.repo("Qwen/Qwen3-VL-8B-Instruct-GGUF", {{"Qwen3VL-8B-Instruct-Q4_K_M.gguf", {llm, true}},
                                              {"mmproj-Qwen3VL-8B-Instruct-F16.gguf", {proj, false}}});
    hf.repo("Comfy-Org/Qwen-Image-2.1", {{"vae/qwen_image_2.1_vae_bf16.safetensors", {vae, true}}});
  }
  // An empty status returns the events of every status, in the order recorded.
  std::vector<RecordedEvent> progress(const std::string& status = "") {
    std::vector<RecordedEvent> out;
    for (auto& e : t.events.named("download-progress"))
      if (status.empty() || e.payload.value("status", "") == status) out.push_back(e);
    return out;
  }
  fs::path img(const std::string& rest) { return dir / "models" / "image" / rest; }
  ScopedEnv xdg{"XDG_DATA_HOME", (dir / "xdg").string()};
  std::string main, llm, proj, vae;
};

// The marker text keeps an absent file from comparing equal to an empty one.
std::string body(const fs::path& p) { return read_file(p).value_or("<missing>"); }

TEST(ImageDownload, FetchesMainAndPartsUnderTheTablesSpelling) {
  ImgHf a;
  // The label is given in lower case on purpose: the file name and the event id below must still
  // come out as Q4_K.
  auto r = download_image_model(a.t.app, "qwen-image-2.1", "q4_k", quick());
  ASSERT_TRUE(r) << r.error();
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
  EXPECT_TRUE(body(a.img("qwen-image-2.1/qwen_image_2.1-Q4_K.gguf")) == a.main);
  EXPECT_TRUE(body(a.img("common/Qwen3VL-8B-Instruct-Q4_K_M.gguf")) == a.llm);
  EXPECT_TRUE(body(a.img("common/mmproj-Qwen3VL-8B-Instruct-F16.gguf")) == a.proj);
  EXPECT_TRUE(body(a.img("common/qwen_image_2.1_vae_bf16.safetensors")) == a.vae);
  auto all = a.progress();
  ASSERT_FALSE(all.empty());
  for (auto& e : all) EXPECT_EQ(e.payload["id"], "img:qwen-image-2.1:Q4_K");
  auto done = a.progress("done");
  ASSERT_EQ(done.size(), 1u);
  // One "done" closes the whole set of main file, text encoder, projector and vae, rather than one
  // for each file.
  EXPECT_EQ(done[0].payload["file_count"], 4);
  EXPECT_TRUE(a.progress("error").empty());

  // Parts already in place are not fetched again for another quantisation.
  a.hf.repo("QuantStack/Qwen-Image-2.1-GGUF", {{"qwen_image_2.1-Q8_0.gguf", {model_bytes(1300000, 9), true}}});
  // Without this the requests of the first download would still be counted below.
  a.hf.srv.clear_requests();
  ASSERT_TRUE(download_image_model(a.t.app, "qwen-image-2.1", "Q8_0", quick()));
  EXPECT_TRUE(a.hf.requests_for("/Qwen/").empty());
  EXPECT_FALSE(a.hf.requests_for("/QuantStack/").empty());
}

TEST(ImageDownload, AFileMissingFromTheListingResetsAndStopsBeforeAnyTransfer) {
  ImgHf a;
  // Published again without the projector, which the quantisation needs.
  a.hf.repo("Qwen/Qwen3-VL-8B-Instruct-GGUF", {{"Qwen3VL-8B-Instruct-Q4_K_M.gguf", {a.llm, true}}});
  auto r = download_image_model(a.t.app, "qwen-image-2.1", "Q4_K", quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "HuggingFace 上的 Qwen/Qwen3-VL-8B-Instruct-GGUF 里找不到 mmproj-Qwen3VL-8B-Instruct-F16.gguf，可能作者改了文件名，请更新软件后再试");
  auto all = a.progress();
  // A single "reset" is the only event, and the main file's repository gets no request: the parts
  // are checked against their listings before the main transfer starts.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].payload["status"], "reset");
  EXPECT_EQ(all[0].payload["id"], "img:qwen-image-2.1:Q4_K");
  EXPECT_TRUE(a.hf.requests_for("/QuantStack/").empty());
  EXPECT_FALSE(fs::exists(a.img("qwen-image-2.1/qwen_image_2.1-Q4_K.gguf")));

  // A listing that fails: its status in the text, again after a reset.
  ImgHf b;
  b.hf.api("models/Comfy-Org/Qwen-Image-2.1?blobs=true", 404, "{}");
  auto r2 = download_image_model(b.t.app, "qwen-image-2.1", "Q4_K", quick());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "获取 Comfy-Org/Qwen-Image-2.1 的文件列表失败：HTTP 404");
  ASSERT_FALSE(b.progress().empty());
  EXPECT_EQ(b.progress().back().payload["status"], "reset");
}

// The listing that is asked anyway names each file's content: a file the
// lines give that is not that content is never installed.
TEST(ImageDownload, OnlyTheListedContentIsInstalled) {
  // The body is a lambda called on the spot because a failing ASSERT returns from the enclosing
  // function; this way it ends one round, not the loop.
  for (bool right : {true, false}) [&] {
    SCOPED_TRACE(right ? "the listed file" : "another file");
    ImgHf a;
    // The server sends the same vae bytes in both rounds. Only the hash in the listing changes, in
    // the second round to that of a 4001-byte file.
    a.hf.repo("Comfy-Org/Qwen-Image-2.1",
              {{"vae/qwen_image_2.1_vae_bf16.safetensors", {a.vae, true, sha_of(right ? a.vae : safetensors_bytes(4001))}}});
    auto r = download_image_model(a.t.app, "qwen-image-2.1", "Q4_K", quick());
    const fs::path vae = a.img("common/qwen_image_2.1_vae_bf16.safetensors");
    if (right) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(body(vae) == a.vae);
      return;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNotTheListedFile);
    EXPECT_FALSE(fs::exists(vae));
    // The partial file must go as well, not just the final name.
    EXPECT_FALSE(fs::exists(part_path(vae)));
  }();
}

TEST(ImageDownload, UnknownModelOrQuantSendsNothing) {
  ImgHf a;
  // Model ids are matched with their case, unlike quantisation labels, so this spelling of
  // qwen-image is unknown.
  auto r = download_image_model(a.t.app, "Qwen-Image", "Q4_K", quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "找不到这个画图模型");
  auto q = download_image_model(a.t.app, "qwen-image-2.1", "Q5_K", quick());
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), "找不到这个量化版本");
  // Not even a "reset" is sent here, in contrast to a file missing from a listing.
  EXPECT_TRUE(a.progress().empty());
}

TEST(ImageDownload, CancelGivesTheUsersTextAndNoError) {
  ImgHf a;
  a.main = model_bytes(3 << 20, 7);
  a.hf.repo("QuantStack/Qwen-Image-2.1-GGUF", {{"qwen_image_2.1-Q4_K.gguf", {a.main, true}}});
  // The server is slowed down so that the 3 MiB main file is still on its way when the cancel
  // arrives.
  a.hf.rate = 1 << 20;
  auto timing = quick();
  timing.download.slow_grace = 60s;
  // Started before the blocking call. Waiting for an event with bytes done puts the cancel in the
  // middle of a transfer, not ahead of it.
  std::thread canceller([&] {
    a.t.events.wait_for([](const RecordedEvent& e) {
      return e.name == "download-progress" && e.payload.value("done", 0) > 0;
    });
    cancel_download(a.t.state, "img:qwen-image-2.1:Q4_K");
  });
  auto r = download_image_model(a.t.app, "qwen-image-2.1", "Q4_K", timing);
  // Joined before the first ASSERT, since returning with a joinable std::thread would terminate
  // the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "已取消");
  EXPECT_TRUE(a.progress("error").empty());
  EXPECT_FALSE(a.progress("cancelled").empty());
}

TEST(ImageDownload, LocalQuantFetchesOnlyTheMissingParts) {
  ImgHf a;
  sparse_gguf(a.img("qwen-image-2.1/my-qwen-image-2.1-tune.gguf"), 2 << 20);
  // The local file is looked up under this folder, so it has to be the one the sparse file was
  // written to.
  a.t.state.settings.models_dir = (a.dir / "models").string();
  auto r = download_image_model(a.t.app, "qwen-image-2.1", "local:my-qwen-image-2.1-tune.gguf", quick());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(a.hf.requests_for("/QuantStack/").empty());
  EXPECT_TRUE(body(a.img("common/Qwen3VL-8B-Instruct-Q4_K_M.gguf")) == a.llm);
  EXPECT_FALSE(a.progress("done").empty());
  // The label itself contains a colon, so the id cannot be split at its last one to get the
  // quantisation.
  EXPECT_EQ(a.progress("done")[0].payload["id"], "img:qwen-image-2.1:local:my-qwen-image-2.1-tune.gguf");
}

}  // namespace
}  // namespace sx::test
