/*
 * Pins down the exact texts a user gets for a model file that cannot be used, and the name rules
 * for split sets and GGUF suffixes. The diagnosis tests write crafted bytes into a temporary
 * folder, run the check on that real file and compare the whole message, so a changed word or
 * punctuation mark fails. No value back means the file is usable. The split and suffix tests work
 * on names alone and put nothing on disk.
 */
#include "gguf/diagnose.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_app.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using sx::test::TempDir;

namespace {

// A full message for a downloaded file is the display name, one of the reasons below and this
// advice. They are literal copies, so rewording a message in the program means changing it here
// too.
const std::string kHint = "请到模型页重新点「下载」，损坏的文件会自动删掉重下";
const std::string kWeb = "下载到的是一个网页（下载线路被拦截或出错），不是模型文件";
const std::string kLfs = "下载到的只是 Git LFS 指针（一小段文字），不是真正的模型文件";
const std::string kZeros = "文件开头全是空白，没下载完整或已损坏";
const std::string kEmpty = "文件是空的";
const std::string kOther = "不是 GGUF 格式的文件，可能已损坏，或者是其他软件专用的格式";

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the diagnosis opens it.
void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// Cuts as well as pads: a string longer than n loses its tail.
std::string pad_to(std::string s, std::size_t n, char c = ' ') {
  s.resize(n, c);
  return s;
}

// Lowest byte first, whatever the byte order of the machine: 1000 is 0x3E8 and gives E8 03 and six
// zero bytes.
std::string u64le(std::uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// The length field is written as given and need not match the JSON, which lets a case claim a
// header of 6000 bytes in a file of 5000.
std::string safetensors(std::uint64_t header_len, std::size_t size) {
  return pad_to(u64le(header_len) + "{\"__metadata__\":{}}", size);
}

const std::string kLfsText =
    "version https://git-lfs.github.com/s" "pec/v1\n"
    "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n"
    "size 4683073184\n";

// The cast to unsigned char matters because toupper is undefined for negative values other than
// EOF, which a plain char may hold.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(DiagnoseModelFile, TellsWhyAFileIsUnusable) {
  struct Case {
    const char* what;
    std::string file_name;
    std::string display;
    std::string bytes;
    std::optional<std::string> reason;  // the middle of "{}：{}。{}"; nothing = usable
  };
  // The safetensors rows turn on the declared header length: 8 + 1000 bytes fit into 5000, while
  // 6000 run past the end and 0 is refused. The last row sits on the size limit for GGUF files;
  // one byte less is tested in GgufCutShortNamesItsSize.
  const std::vector<Case> cases = {
      {"doctype after a line feed", "a.gguf", "a.gguf", pad_to("\n<!DOCTYPE html><html>", 300), kWeb},
      {"white space then a tag", "b.gguf", "b.gguf", "  \t\r\n<div>blocked</div>", kWeb},
      {"html tag further in", "c.gguf", "c.gguf", "Error 403 <HTML><body>denied", kWeb},
      {"lfs pointer", "d.gguf", "d.gguf", kLfsText, kLfs},
      {"lfs pointer in upper case", "e.gguf", "e.gguf", upper(kLfsText), kLfs},
      {"zeros", "f.gguf", "f.gguf", std::string(4096, '\0'), kZeros},
      {"empty", "g.gguf", "g.gguf", "", kEmpty},
      {"zip archive", "h.gguf", "h.gguf", pad_to("PK\x03\x04\x14\x00", 2000, 'x'), kOther},
      {"short text", "i.gguf", "i.gguf", "hello", kOther},
      {"safetensors", "x.SafeTensors", "x.SafeTensors", safetensors(1000, 5000), std::nullopt},
      {"safetensors header past the end", "y.safetensors", "y.safetensors",
       safetensors(6000, 5000), kOther},
      {"safetensors header length 0", "z.safetensors", "z.safetensors", safetensors(0, 5000),
       kOther},
      // The display name, not the file name, decides the safetensors test.
      {"display name decides", "blob.bin", "model.safetensors", safetensors(1000, 5000),
       std::nullopt},
      {"safetensors layout under another name", "w.gguf", "w.gguf", safetensors(1000, 5000),
       kOther},
      {"big gguf", "big.gguf", "big.gguf", pad_to("GGUF", 2 * 1048576, '\0'), std::nullopt},
      {"exactly 1 MiB gguf", "one.gguf", "one.gguf", pad_to("GGUF", 1048576, '\0'), std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(dir / c.file_name, c.bytes);
    auto got = sx::diagnose_model_file(dir / c.file_name, c.display);
    if (!c.reason) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      // The message opens with the display name, which in the "display name decides" row differs
      // from the name on disk.
      EXPECT_EQ(got, c.display + "：" + *c.reason + "。" + kHint);
    }
  }
}

// An import is told what to choose; a .safetensors file (a format picture
// models take) that fails is damaged, not of the wrong kind.
TEST(DiagnoseModelFile, AnImportGetsAdviceThatFitsItsFile) {
  const std::string choose = "请选择 .gguf 格式的模型文件";
  const std::string again = "请重新下载这个文件，下载完整后再导入";
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The two rows of zeros share one reason, so they differ in the advice alone. It follows the
  // file's ending in either letter case, as c.SafeTensors shows.
  const Case cases[] = {
      {"a.gguf", std::string(4096, '\0'), "a.gguf：" + kZeros + "。" + choose},
      {"b.safetensors", std::string(4096, '\0'), "b.safetensors：" + kZeros + "。" + again},
      {"c.SafeTensors", safetensors(0, 5000), "c.SafeTensors：不是有效的 safetensors 模型文件，可能已损坏。" + again},
      {"d.bin", "hello", "d.bin：不是 GGUF 模型文件。" + choose},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(dir / c.name, c.bytes);
    // The origin argument switches the advice; the calls without it in the other tests get the
    // download hint.
    EXPECT_EQ(sx::diagnose_model_file(dir / c.name, c.name, sx::FileOrigin::kImported), c.want);
  }
}

TEST(DiagnoseModelFile, GgufCutShortNamesItsSize) {
  TempDir dir;
  // 200 * 1024 is the 204800 in the message. The second file has 1048575 bytes, one short of the 1
  // MiB that passes above, and shows that the text uses the display name, not n.gguf.
  write(dir / "m.gguf", pad_to("GGUF", 200 * 1024, '\0'));
  EXPECT_EQ(sx::diagnose_model_file(dir / "m.gguf", "m.gguf"),
            "m.gguf 只有 204800 字节，文件没下载完整。" + kHint);
  write(dir / "n.gguf", pad_to("GGUF", 1048575, '\0'));
  EXPECT_EQ(sx::diagnose_model_file(dir / "n.gguf", "我的模型"),
            "我的模型 只有 1048575 字节，文件没下载完整。" + kHint);
}

TEST(DiagnoseModelFile, MissingFileIsATextNotAFailure) {
  TempDir dir;
  // A file that cannot be opened gets the system's error text and no advice. It must not come back
  // as nullopt, which would mean usable.
  EXPECT_EQ(sx::diagnose_model_file(dir / "gone.gguf", "gone.gguf"),
            "打不开 gone.gguf：" + sx::errno_text(ENOENT));
}

TEST(NonGgufReason, UsesTheFileName) {
  TempDir dir;
  write(dir / "page.gguf", "<html></html>");
  EXPECT_EQ(sx::non_gguf_reason(dir / "page.gguf"), "page.gguf：" + kWeb + "。" + kHint);
  // Invalid UTF-8 in the name is replaced in the text.
  fs::path odd = dir / "bad\xff.gguf";
  // The name holds the lone byte FF, which is not UTF-8; the message shows EF BF BD, the
  // replacement character, in its place.
  write(odd, "");
  EXPECT_EQ(sx::non_gguf_reason(odd), "bad\xEF\xBF\xBD.gguf：" + kEmpty + "。" + kHint);
}

TEST(SplitParts, ListsEveryPartFromAnyPartsName) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  // A name that is no split set comes back alone and unchanged, as 00001-of-00002.gguf does, since
  // it has no "-" before its part number. A count of zero is different: it gives an empty list, so
  // a caller cannot rely on a first element.
  const std::vector<Case> cases = {
      {"/d/m-00002-of-00003.gguf",
       {"/d/m-00001-of-00003.gguf", "/d/m-00002-of-00003.gguf", "/d/m-00003-of-00003.gguf"}},
      {"/d/m-1-of-3.gguf", {"/d/m-1-of-3.gguf", "/d/m-2-of-3.gguf", "/d/m-3-of-3.gguf"}},
      // The width follows the count, not the part's own number.
      {"/d/m-00001-of-3.gguf", {"/d/m-1-of-3.gguf", "/d/m-2-of-3.gguf", "/d/m-3-of-3.gguf"}},
      {"/d/a-b-00001-of-00002.gguf", {"/d/a-b-00001-of-00002.gguf", "/d/a-b-00002-of-00002.gguf"}},
      {"/d/00001-of-00002.gguf", {"/d/00001-of-00002.gguf"}},
      {"/d/m-00001-of-.gguf", {"/d/m-00001-of-.gguf"}},
      {"/d/m-00001-of-00000.gguf", {}},
      {"/d/model.gguf", {"/d/model.gguf"}},
      // The last "-of-" counts; the suffix is whatever follows the count.
      {"/d/one-of-us-2-of-2.bin", {"/d/one-of-us-1-of-2.bin", "/d/one-of-us-2-of-2.bin"}},
      // No folder: the current one.
      {"m-1-of-2.gguf", {"./m-1-of-2.gguf", "./m-2-of-2.gguf"}},
      // Counts beyond 64 bits, or beyond the cap, are no split set.
      {"/d/m-1-of-99999999999999999999999.gguf", {"/d/m-1-of-99999999999999999999999.gguf"}},
      {"/d/x-00001-of-99999999999.gguf", {"/d/x-00001-of-99999999999.gguf"}},
      {"/d/x-00001-of-10000.gguf", {"/d/x-00001-of-10000.gguf"}},
      // Invalid UTF-8 names are no split set.
      {"/d/m\xff-1-of-2.gguf", {"/d/m\xff-1-of-2.gguf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<std::string> got;
    for (const auto& p : sx::split_parts(c.in)) got.push_back(p.string());
    EXPECT_EQ(got, c.out);
  }
}

TEST(SplitParts, TheCapItselfIsStillASplitSet) {
  auto parts = sx::split_parts("/d/x-00001-of-09999.gguf");
  // The leading zero keeps the width at five digits while the count is 9999, one below the refused
  // 10000 above. The assertion has to stop the test on a mismatch, because back() on an empty list
  // is undefined.
  ASSERT_EQ(parts.size(), sx::kMaxSplitParts);
  EXPECT_EQ(parts.back(), fs::path("/d/x-09999-of-09999.gguf"));
}

TEST(StripGgufSuffix, RemovesEachEndingOnceInOrder) {
  // In x.GGUF-gguf the dash ending goes first and uncovers .GGUF, which then goes too. x-GGUF-GGUF
  // loses just one of its equal endings, and a name that is nothing but the ending becomes empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Qwen3-8B-GGUF", "Qwen3-8B"}, {"name-gguf", "name"},   {"x.GGUF-gguf", "x"},
      {"x-GGUF-GGUF", "x-GGUF"},     {"model_gguf", "model_gguf"}, {"a.gguf", "a.gguf"},
      {"-GGUF", ""},                 {"m_GGUF", "m"},         {"m-Gguf", "m"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sx::strip_gguf_suffix(in), out) << in;
}
