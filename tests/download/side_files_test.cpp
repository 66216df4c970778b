/*
 * Checks the bookkeeping kept next to a partial download: its file names, JSON text, saving and
 * loading, plus the helpers that judge server answers and the finished file. Most tests feed
 * literal input to a function and compare the exact result, often from a table whose failing row
 * is printed. The tests that touch the disk each make their own temporary folder, and some change
 * or read the files directly, so a save and a load with matching mistakes would still be noticed.
 */
#include "download/side_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/test_app.hpp"
#include "util/atomic_file.hpp"

namespace fs = std::filesystem;
using sx::HttpHeaders;
using sx::PartMeta;
using sx::SegState;

namespace {

// The temporary stream closes at the end of the statement, so the bytes are on file before the
// next call looks. Old content is truncated. A failed write is not reported here and shows only in
// a later expectation.
void write(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}
std::string read(const fs::path& p) { return sx::read_file(p).value_or("<missing>"); }

}  // namespace

// Suffixes are appended, not swapped for the extension. The two side paths are built from the part
// path, not from the final target.
TEST(SideFiles, NamesCarryBothSuffixes) {
  fs::path part = sx::part_path("/m/x.gguf");
  EXPECT_EQ(part, fs::path("/m/x.gguf.part"));
  EXPECT_EQ(sx::seg_state_path(part), fs::path("/m/x.gguf.part.json"));
  EXPECT_EQ(sx::part_meta_path(part), fs::path("/m/x.gguf.part.meta"));
}

TEST(SideFiles, WrittenFormsAreCompact) {
  EXPECT_EQ(sx::part_meta_json({5, 1, {}, {}}), R"({"size":5,"mismatch":1})");
  // The quotes belong to the tag's value, so they appear escaped in the JSON. Empty tags are left
  // out, as the line above shows, and so are the false and empty fields here.
  EXPECT_EQ(sx::part_meta_json({5, 0, "\"v1\"", "ab", false, {}, {{"cd", "\"n1\""}}}),
            R"({"size":5,"mismatch":0,"etag":"\"v1\"","etag_src":"ab","marks":{"cd":"\"n1\""}})");
  EXPECT_EQ(sx::seg_state_json({100, 10, 30, {30, 0, 5}}),
            R"({"size":100,"base":10,"chunk":30,"done":[30,0,5]})");
}

// Reading is looser than writing: keys may come in any order, unknown keys are skipped, and a bare
// [size, mismatch] pair is accepted. One bad known field still rejects the whole text.
TEST(SideFiles, PartMetaReader) {
  struct Case {
    const char* text;
    std::optional<PartMeta> want;
  };
  // The mismatch count must fit 32 bits: 4294967295 is kept, while 4294967296 gives nothing
  // instead of wrapping to 0. A repeated key is refused too, since either value could be the right
  // one.
  const Case cases[] = {
      {R"({"mismatch":1,"size":5})", PartMeta{5, 1, {}, {}}},
      {R"({"size":5,"mismatch":0,"other":[1,{"x":null}]})", PartMeta{5, 0, {}, {}}},
      {R"( [7, 2] )", PartMeta{7, 2, {}, {}}},
      {R"({"size":5,"mismatch":0,"etag":"\"v1\"","etag_src":"ab"})", PartMeta{5, 0, "\"v1\"", "ab"}},
      {R"({"size":5,"mismatch":4294967295})", PartMeta{5, 4294967295u, {}, {}}},
      {R"({"size":5})", std::nullopt},
      {R"({"size":5,"mismatch":0,"size":6})", std::nullopt},
      {R"({"size":-5,"mismatch":0})", std::nullopt},
      {R"({"size":5.0,"mismatch":0})", std::nullopt},
      {R"({"size":"5","mismatch":0})", std::nullopt},
      {R"({"size":null,"mismatch":0})", std::nullopt},
      {R"({"size":5,"mismatch":4294967296})", std::nullopt},
      {R"({"size":5,"mismatch":0} x)", std::nullopt},
      {R"({"size":5,"mismatch":0,"etag":1})", std::nullopt},
      // The tags of further lines that brought bytes.
      {R"({"size":5,"mismatch":0,"etag":"\"v1\"","etag_src":"ab","marks":{"cd":"\"n1\""}})",
       PartMeta{5, 0, "\"v1\"", "ab", false, {}, {{"cd", "\"n1\""}}}},
      {R"({"size":5,"mismatch":0,"marks":{"cd":1}})", std::nullopt},
      {R"({"size":5,"mismatch":0,"marks":["cd"]})", std::nullopt},
      {R"([7])", std::nullopt},
      {R"([7,2,3])", std::nullopt},
      {"", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(sx::parse_part_meta(c.text), c.want) << c.text;
}

TEST(SideFiles, SegStateReader) {
  // Chunks of 30 from base 10 cover 10-39, 40-69 and 70-99. The done list counts bytes from each
  // chunk's start: the first is whole, the second untouched, the third has 70-74.
  SegState s{100, 10, 30, {30, 0, 5}};
  struct Case {
    const char* text;
    std::optional<SegState> want;
  };
  // An empty done list is valid and means no progress is recorded; a missing one is an error.
  const Case cases[] = {
      {R"({"done":[30,0,5],"chunk":30,"base":10,"size":100,"x":"y"})", s},
      {R"([100,10,30,[30,0,5]])", s},
      {R"({"size":100,"base":10,"chunk":30,"done":[]})", SegState{100, 10, 30, {}}},
      {R"({"size":100,"base":10,"chunk":30})", std::nullopt},
      {R"({"size":100,"base":10,"base":10,"chunk":30,"done":[]})", std::nullopt},
      {R"({"size":100,"base":10,"chunk":30,"done":[1,-1]})", std::nullopt},
      {R"({"size":100,"base":10,"chunk":30,"done":[1.5]})", std::nullopt},
      {R"({"size":100,"base":10,"chunk":30,"done":"1"})", std::nullopt},
      {R"({"size":100,"base":10,"chunk":30,"done":[]}])", std::nullopt},
      {R"([100,10,30])", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(sx::parse_seg_state(c.text), c.want) << c.text;
}

// The end starts at base and grows by each chunk's count, stopping after the first chunk that is
// not full.
TEST(SideFiles, ContiguousEndOfAPlan) {
  EXPECT_EQ(sx::seg_contiguous_end({100, 10, 30, {}}), 10u);
  // 10 + 30 + 12 = 52. The third chunk is whole but lies behind the gap 52-69, so it adds nothing.
  EXPECT_EQ(sx::seg_contiguous_end({100, 10, 30, {30, 12, 30}}), 52u);
  EXPECT_EQ(sx::seg_contiguous_end({100, 10, 30, {30, 30, 30}}), 100u);  // all finished
  EXPECT_EQ(sx::seg_contiguous_end({100, 0, 30, {0, 30}}), 0u);
  // Hostile numbers saturate instead of wrapping to a small end.
  EXPECT_EQ(sx::seg_contiguous_end({UINT64_MAX, 5, UINT64_MAX, {UINT64_MAX, 1}}), UINT64_MAX);
}

TEST(SideFiles, LoadAndSaveRoundTrip) {
  sx::test::TempDir d;
  fs::path part = d / "m.bin.part";
  EXPECT_FALSE(sx::load_part_meta(part));
  sx::save_part_meta(part, {9, 2, "\"e\"", "f"});
  EXPECT_EQ(sx::load_part_meta(part), (PartMeta{9, 2, "\"e\"", "f"}));
  sx::save_seg_state(part, {9, 0, 3, {3, 1, 0}});
  EXPECT_EQ(sx::load_seg_state(part), (SegState{9, 0, 3, {3, 1, 0}}));
  // This text is valid JSON without the mismatch count. Loading treats it like an absent file.
  write(sx::part_meta_path(part), R"({"size":1})");
  EXPECT_FALSE(sx::load_part_meta(part));
}

// A side file is replaced by renaming a finished temporary file over it, never
// rewritten in place: another link to the old file keeps the old content, and
// no temporary file stays behind.
TEST(SideFiles, SavesReplaceTheFileWhole) {
  sx::test::TempDir d;
  fs::path part = d / "m.bin.part";
  sx::save_part_meta(part, {1, 0, {}, {}});
  fs::path meta = sx::part_meta_path(part);
  // The hard link is a second name for the same file data, so a rewrite in place would show
  // through it.
  ASSERT_EQ(::link(meta.c_str(), (d / "old-link").c_str()), 0);
  sx::save_part_meta(part, {2, 0, {}, {}});
  EXPECT_EQ(read(d / "old-link"), R"({"size":1,"mismatch":0})");
  EXPECT_EQ(read(meta), R"({"size":2,"mismatch":0})");

  sx::save_seg_state(part, {1, 0, 1, {0}});
  fs::path seg = sx::seg_state_path(part);
  ASSERT_EQ(::link(seg.c_str(), (d / "old-seg").c_str()), 0);
  sx::save_seg_state(part, {1, 0, 1, {1}});
  EXPECT_EQ(read(d / "old-seg"), R"({"size":1,"base":0,"chunk":1,"done":[0]})");

  int files = 0;
  // Each regular file adds 1. The part itself is never created here, so a leftover temporary file
  // would make the count 5.
  for (auto& e : fs::directory_iterator(d.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 4);  // meta, seg and the two links
}

// The sources are tried in order: a JSON error string, even an empty one, then the HuggingFace
// hint, then short plain text, and last the generic message.
TEST(SideFiles, DeniedMessage) {
  const std::string hf = "没有下载权限：这个模型可能需要在 HuggingFace 上同意协议，并在设置里填写 HF 令牌";
  const std::string generic = "服务器拒绝下载（HTTP 403）";
  struct Case {
    std::string url, body, want;
  };
  // The /hf/ path is matched by case, so /HF/ gets no hint. Plain text of 299 letters is quoted,
  // 300 is too long. An error that is not a string leaves the body to be quoted as plain text.
  const Case cases[] = {
      {"http://h/hf/a/resolve/main/x", R"({"error":"需要登录"})", "需要登录"},
      {"http://h/x", R"({"error":""})", ""},
      {"https://huggingface.co/a/x", "nope", hf},
      {"http://h/hf/a", "", hf},
      {"http://h/HF/a", "nope", "服务器拒绝下载：nope"},
      {"http://h/x", "  no entry \n", "服务器拒绝下载：no entry"},
      {"http://h/x", std::string(299, 'a'), "服务器拒绝下载：" + std::string(299, 'a')},
      {"http://h/x", std::string(300, 'a'), generic},
      {"http://h/x", "", generic},
      {"http://h/x", "<html>denied</html>", generic},
      {"http://h/x", R"({"error":5})", "服务器拒绝下载：{\"error\":5}"},
  };
  for (auto& c : cases) EXPECT_EQ(sx::denied_message(c.url, c.body), c.want) << c.url << " " << c.body;
}

TEST(SideFiles, ContentRangeTotal) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  };
  // The total is what follows the slash, or the whole value when there is none. Blanks and a
  // leading plus are tolerated. One above the 64-bit maximum gives nothing rather than wrapping to
  // 0. The last literal is split because "\x015" would be read as a single character.
  const Case cases[] = {
      {"bytes 0-9/100", 100},       {"bytes 0-9/ 100 ", 100},  {"bytes */+77", 77},
      {"bytes 0-9/*", std::nullopt}, {"bytes 0-9/-5", std::nullopt}, {"bytes 0-9/", std::nullopt},
      {"bytes 0-9/+", std::nullopt}, {"42", 42},                 {"bytes 0-9/1x", std::nullopt},
      {"bytes 0-9/18446744073709551616", std::nullopt},
      {"bytes 0-9/18446744073709551615", UINT64_MAX},
      {"bytes 0-9/\x01" "5", std::nullopt},
  };
  for (auto& c : cases)
    EXPECT_EQ(sx::content_range_total(HttpHeaders{{"Content-Range", c.value}}), c.want) << c.value;
  EXPECT_EQ(sx::content_range_total(HttpHeaders{}), std::nullopt);
  // Only the first header counts.
  EXPECT_EQ(sx::content_range_total(HttpHeaders{{"content-range", "bytes */5"}, {"Content-Range", "bytes */6"}}), 5u);
}

TEST(SideFiles, HtmlResponse) {
  EXPECT_TRUE(sx::is_html_response({{"Content-Type", "TEXT/HTML; charset=utf-8"}}));
  EXPECT_TRUE(sx::is_html_response({{"content-type", "text/html"}}));
  EXPECT_FALSE(sx::is_html_response({}));
  EXPECT_FALSE(sx::is_html_response({{"Content-Type", "application/octet-stream"}}));
  // A stray byte right after the type makes it another type; only case and the parameters after
  // the semicolon are ignored.
  EXPECT_FALSE(sx::is_html_response({{"Content-Type", "text/html\x80"}}));
  // The first Content-Type decides, even when a later one says HTML.
  EXPECT_FALSE(sx::is_html_response({{"Content-Type", "text/plain"}, {"Content-Type", "text/html"}}));
}

// A weak tag marks a version as well as a strong one does; the two forms
// of one tag name the same version.
TEST(SideFiles, VersionTags) {
  EXPECT_EQ(sx::version_tag({{"ETag", "\"abc\""}}), "\"abc\"");
  // The weak prefix is kept in the returned tag; same_version_tag is what disregards it.
  EXPECT_EQ(sx::version_tag({{"ETag", "W/\"abc\""}}), "W/\"abc\"");
  // A prefix without a quoted part, or a blank inside the quotes, counts as no tag at all.
  EXPECT_EQ(sx::version_tag({{"ETag", "W/"}}), "");
  EXPECT_EQ(sx::version_tag({{"ETag", "\"a b\""}}), "");
  EXPECT_EQ(sx::version_tag({}), "");
  EXPECT_TRUE(sx::same_version_tag("W/\"A1\"", "\"A1\""));
  EXPECT_TRUE(sx::same_version_tag("W/\"A1\"", "W/\"A1\""));
  EXPECT_FALSE(sx::same_version_tag("W/\"A1\"", "W/\"B1\""));
  EXPECT_NE(sx::url_fingerprint("http://a/x"), sx::url_fingerprint("http://b/x"));
}

// A returned text is the reason for refusal, and the part is then already deleted. No value means
// the file passed and was left in place.
TEST(SideFiles, FinishedFileCheck) {
  sx::test::TempDir d;
  fs::path part = d / "x.part";
  // A web page saved under a model's name: the reason names the model file.
  write(part, "<!DOCTYPE html><html>blocked</html>");
  auto r = sx::check_finished_file(part, d / "Model.Q4.GGUF");
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("Model.Q4.GGUF"), std::string::npos) << *r;
  EXPECT_FALSE(fs::exists(part));

  write(part, "<html>");
  // The target's name decides how strict the check is: HTML is accepted for a .bin but refused for
  // a .gguf, whatever the case of the extension.
  EXPECT_FALSE(sx::check_finished_file(part, d / "x.bin"));
  EXPECT_TRUE(fs::exists(part));

  // The filler is no real model content, yet it passes, so acceptance does not prove that the
  // whole model is intact.
  std::string gguf = "GGUF" + std::string(2 << 20, '\1');
  write(part, gguf);
  EXPECT_FALSE(sx::check_finished_file(part, d / "ok.gguf"));
  EXPECT_TRUE(fs::exists(part));

  // Said while the user's download runs: it has deleted the file and fetches
  // it again by itself, so it does not send the user to click 下载 again.
  write(part, "");
  EXPECT_EQ(sx::check_finished_file(part, d / "m.gguf"), "m.gguf：文件是空的。已删掉，会从头重新下载");
  // The part has to be written again because the refusal just above removed it.
  write(part, "version https://git-lfs.github.com/spec/v1\n");
  EXPECT_EQ(sx::check_finished_file(part, d / "m.gguf"),
            "m.gguf：下载到的只是 Git LFS 指针（一小段文字），不是真正的模型文件。已删掉，会从头重新下载");
}
