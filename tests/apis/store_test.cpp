/*
 * Saves and reads the provider list through api_save and api_list, looking at the file on disk as
 * well as at the answers. Reading is lenient, so a bad record is skipped and the good one stays;
 * saving is strict and checks its argument before it touches the file. When a save replaces a file
 * that did not read in full, the old bytes are kept in apis.broken.json.
 */
#include <sys/stat.h>

#include "apis_fixture.hpp"

namespace fs = std::filesystem;
using sx::Json;
using sx::test::ApisEnv;

namespace {

// Permission bits without the file type, or 0 when stat fails, so a missing file cannot pass a
// check for 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

const char* kGood = R"({"id":"a1","name":"A","base_url":"https://a.test/v1","key":"sk-a","models":["x"],"model":"x"})";

TEST(ApiStore, NoFileListsEmptyAndEmptySaveWritesBrackets) {
  ApisEnv env;
  EXPECT_EQ(env.call("api_list").value(), sx::OJson::array());
  ASSERT_TRUE(env.call("api_save", {{"list", Json::array()}}));
  EXPECT_EQ(env.content(), "[]");
  EXPECT_EQ(mode_of(env.file), 0600u);
  EXPECT_EQ(env.call("api_list").value(), sx::OJson::array());
}

TEST(ApiStore, SavedFileIsOwnerOnlyPrettyAndInFieldOrder) {
  ApisEnv env;
  // An older file readable by everyone is rewritten owner-only.
  env.write("[]");
  ::chmod(env.file.c_str(), 0644);
  Json list = Json::parse(std::string("[") + kGood + "]");
  ASSERT_TRUE(env.call("api_save", {{"list", list}}));
  EXPECT_EQ(mode_of(env.file), 0600u);
  EXPECT_EQ(env.content(),
            "[\n  {\n    \"id\": \"a1\",\n    \"name\": \"A\",\n    \"base_url\": \"https://a.test/v1\",\n"
            "    \"key\": \"sk-a\",\n    \"models\": [\n      \"x\"\n    ],\n    \"model\": \"x\"\n  }\n]");
  // No temporary file is left beside it.
  int entries = 0;
  // Any leftover whose name starts with apis would raise the count to 2.
  for (auto& e : fs::directory_iterator(env.data)) entries += e.path().filename().string().starts_with("apis") ? 1 : 0;
  EXPECT_EQ(entries, 1);
}

TEST(ApiStore, MissingOptionalFieldsReadAsEmptyAndUnknownKeysAreDropped) {
  ApisEnv env;
  env.write(R"([{"id":"a","name":"N","base_url":"u","extra":1}])");
  auto l = env.call("api_list").value();
  // A missing key, models or model gets an empty value, while extra is already gone on reading, so
  // saving a listed answer back removes it from the file.
  EXPECT_EQ(l.dump(), R"([{"id":"a","name":"N","base_url":"u","key":"","models":[],"model":""}])");
  ASSERT_TRUE(env.call("api_save", {{"list", Json(l)}}));
  EXPECT_EQ(env.content().find("extra"), std::string::npos);
}

// A null key makes a record bad though a missing one does not, and a repeated id is refused
// instead of letting the last one win.
TEST(ApiStore, OneBadRecordCostsOnlyItself) {
  ApisEnv env;
  struct Case {
    const char* name;
    std::string bad;
  } cases[] = {
      {"no base_url", R"({"id":"b","name":"B"})"},
      {"null key", R"({"id":"b","name":"B","base_url":"u","key":null})"},
      {"number name", R"({"id":"b","name":5,"base_url":"u"})"},
      {"not an object", R"("text")"},
      {"repeated key", R"({"id":"b","id":"c","name":"B","base_url":"u"})"},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.name);
    env.write(std::string("[") + kGood + "," + c.bad + "]");
    auto l = env.call("api_list").value();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]["id"], "a1");
    EXPECT_EQ(l[0]["key"], "sk-a");
  }();
}

TEST(ApiStore, SaveOverAFileThatDidNotReadKeepsACopy) {
  ApisEnv env;
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"syntax error", std::string("[") + kGood + ","},
      {"bad record", std::string("[") + kGood + R"(,{"id":"b"}])"},
      {"not an array", R"({"providers":[]})"},
      {"invalid utf-8", "[\xff]"},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.name);
    // Otherwise a copy left by the case before could pass for this one's.
    fs::remove(env.data / "apis.broken.json");
    env.write(c.text);
    ASSERT_TRUE(env.call("api_save", {{"list", Json::array()}}));
    EXPECT_EQ(env.content(), "[]");
    auto kept = sx::read_file(env.data / "apis.broken.json");
    ASSERT_TRUE(kept);
    // The copy is byte for byte, so even the invalid FF survives.
    EXPECT_EQ(*kept, c.text);
    EXPECT_EQ(mode_of(env.data / "apis.broken.json"), 0600u);
  }();
  // A clean file is simply replaced.
  fs::remove(env.data / "apis.broken.json");
  // The last case left [] on disk, which reads without trouble, so there is nothing to keep.
  ASSERT_TRUE(env.call("api_save", {{"list", Json::array()}}));
  EXPECT_FALSE(fs::exists(env.data / "apis.broken.json"));
}

TEST(ApiStore, InvalidArgumentFailsBeforeWriting) {
  ApisEnv env;
  env.write(std::string("[") + kGood + "]");
  auto r = env.call("api_save", {{"list", Json::parse(R"([{"id":"x","name":"X"}])")}});
  ASSERT_FALSE(r);
  // The message gives the position in the list and the missing field; one bad record refuses the
  // whole save.
  EXPECT_EQ(r.error(), "invalid args `list` for command `api_save`: [0]: missing field `base_url`");
  EXPECT_EQ(env.content(), std::string("[") + kGood + "]");
}

TEST(ApiStore, WriteFailureSaysSo) {
  ApisEnv env;
  fs::create_directories(env.file);  // a folder where the file belongs
  auto r = env.call("api_save", {{"list", Json::array()}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("保存失败：")) << r.error();
}

}  // namespace
