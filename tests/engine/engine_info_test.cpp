/*
 * Tests the stored record of the installed engine: its tag, variant and server path. Most tests
 * call the engine_detail functions with an explicit file and a function that maps the stored path
 * to the present one, which lets them try a moved data folder without touching global state. A
 * record reads as present only if its text is well formed and the mapped server path exists. The
 * last test uses the public functions and the engine_status command, so it first points
 * XDG_DATA_HOME at a temporary folder.
 */
#include "engine/engine_info.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;
using sx::EngineInfo;
using sx::engine_detail::read_engine_info_at;
using sx::test::ScopedEnv;
using sx::test::TempDir;

namespace {

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t i = 0; (i = s.find(from, i)) != std::string::npos; i += to.size()) s.replace(i, from.size(), to);
  return s;
}

// The mapping that changes nothing, for tests in which the folder has not moved.
std::string same(const std::string& p) { return p; }

// The server file is created up front because a record whose server is missing reads as none;
// without it, refusals in the table could come from the wrong cause. Texts name the path as @S@,
// filled in on writing, since the temporary folder is known only at run time.
struct Fixture {
  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in the order they are declared.
  TempDir tmp;
  fs::path file = tmp / "engine.json";
  fs::path server = tmp / "b6000-vulkan" / "llama-server";
  Fixture() {
    fs::create_directories(server.parent_path());
    EXPECT_TRUE(sx::write_file_direct(server, "#!/bin/sh\n", 0755));
  }
  std::optional<EngineInfo> read_text(const std::string& text) {
    EXPECT_TRUE(sx::write_file_direct(file, replace_all(text, "@S@", server.string())));
    return read_engine_info_at(file, same);
  }
};

}  // namespace

TEST(EngineRecord, WrittenTextIsExact) {
  Fixture f;
  // The path holds a quote, a backslash and characters outside ASCII. The first two are escaped in
  // the file, the others are written as they are.
  EngineInfo e{"b6000", "vulkan", "/opt/引擎 \"a\\b\"/llama-server"};
  ASSERT_TRUE(sx::engine_detail::write_engine_info_at(f.file, e));
  auto text = sx::read_file(f.file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"tag\": \"b6000\",\n  \"variant\": \"vulkan\",\n"
            "  \"server_path\": \"/opt/引擎 \\\"a\\\\b\\\"/llama-server\"\n}");
  EXPECT_EQ(sx::parse_engine_info(*text).value(), e);
  // No temporary file is left beside it.
  int n = 0;
  for (auto& d : fs::directory_iterator(f.tmp.path())) n += d.path().filename().string().starts_with("engine.json");
  EXPECT_EQ(n, 1);
}

TEST(EngineRecord, ReadingTable) {
  const EngineInfo want{"b6000", "vulkan", "@S@"};
  struct Case {
    const char* text;
    bool reads;
  };
  // Accepted are keys in any order, unknown keys, white space around the value, and a bare array
  // of exactly three strings taken by position as tag, variant, path. Refused are a missing or
  // repeated key, a value that is not a string, text after the value, a byte order mark and bytes
  // that are not UTF-8.
  const Case cases[] = {
      {"{\n  \"tag\": \"b6000\",\n  \"variant\": \"vulkan\",\n  \"server_path\": \"@S@\"\n}", true},
      {"{\"server_path\":\"@S@\",\"variant\":\"vulkan\",\"tag\":\"b6000\"}", true},
      {"{\"tag\":\"b6000\",\"extra\":[1,{\"x\":null}],\"variant\":\"vulkan\",\"server_path\":\"@S@\"}", true},
      {"  \r\n{\"tag\":\"b6000\",\"variant\":\"vulkan\",\"server_path\":\"@S@\"}\n\t ", true},
      {"[\"b6000\",\"vulkan\",\"@S@\"]", true},
      {"", false},
      {"   \n ", false},
      {"{\"tag\":\"b6000\",\"server_path\":\"@S@\"}", false},
      {"{\"tag\":6000,\"variant\":\"vulkan\",\"server_path\":\"@S@\"}", false},
      {"{\"tag\":null,\"variant\":\"vulkan\",\"server_path\":\"@S@\"}", false},
      {"{\"tag\":\"b6000\",\"variant\":\"vulkan\",\"server_path\":\"@S@\"} x", false},
      {"{\"tag\":\"b6000\",\"variant\":\"vulkan\",\"server_path\":\"@S@\"}{}", false},
      {"{\"tag\":\"b6000\",\"tag\":\"b6001\",\"variant\":\"vulkan\",\"server_path\":\"@S@\"}", false},
      {"[\"b6000\",\"vulkan\"]", false},
      {"[\"b6000\",\"vulkan\",\"@S@\",\"x\"]", false},
      {"[\"b6000\",1,\"@S@\"]", false},
      {"\"b6000\"", false},
      {"\xEF\xBB\xBF{\"tag\":\"b6000\",\"variant\":\"vulkan\",\"server_path\":\"@S@\"}", false},
      {"{\"tag\":\"b6000\xff\",\"variant\":\"vulkan\",\"server_path\":\"@S@\"}", false},
  };
  // A fatal assertion leaves only the function it stands in, so wrapping the body in a lambda lets
  // the remaining cases run. The fixture is new for each case.
  for (auto& c : cases) [&] {
    Fixture f;
    auto got = f.read_text(c.text);
    SCOPED_TRACE(c.text);
    if (c.reads) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, (EngineInfo{want.tag, want.variant, f.server.string()}));
    } else {
      EXPECT_FALSE(got);
    }
  }();
  Fixture f;
  EXPECT_FALSE(read_engine_info_at(f.tmp / "missing.json", same));
}

TEST(EngineRecord, MissingServerReadsAsNoneAndLeavesTheFile) {
  Fixture f;
  const std::string text = "{\"tag\":\"b1\",\"variant\":\"cpu\",\"server_path\":\"@S@\"}";
  // The record reads while the server exists, so the refusal after the removal can only come from
  // the missing file.
  ASSERT_TRUE(f.read_text(text));
  fs::remove(f.server);
  auto before = sx::read_file(f.file).value();
  EXPECT_FALSE(read_engine_info_at(f.file, same));
  // Reading must not delete or rewrite a record it rejects; the server may come back, as it does
  // below.
  EXPECT_EQ(sx::read_file(f.file).value(), before);
  // A dangling link is as good as a missing file; a link to a live file reads.
  fs::create_symlink(f.tmp / "nowhere", f.server);
  EXPECT_FALSE(read_engine_info_at(f.file, same));
  fs::remove(f.server);
  ASSERT_TRUE(sx::write_file_direct(f.tmp / "real", "x"));
  fs::create_symlink(f.tmp / "real", f.server);
  EXPECT_TRUE(read_engine_info_at(f.file, same));
}

TEST(EngineRecord, PortableRepair) {
  TempDir tmp;
  // The data folder moved together with the executable from old/ to new/.
  fs::path base = tmp / "new";
  fs::path now = base / "SarvenixData" / "engines" / "b1-cpu" / "llama-server";
  fs::create_directories(now.parent_path());
  ASSERT_TRUE(sx::write_file_direct(now, "x", 0755));
  fs::path file = base / "SarvenixData" / "engines" / "engine.json";
  std::string stored = (tmp / "old" / "SarvenixData" / "engines" / "b1-cpu" / "llama-server").string();
  // The stored path points into old/, which is never created, so the record reads only if the path
  // is mapped to new/.
  ASSERT_TRUE(sx::engine_detail::write_engine_info_at(file, {"b1", "cpu", stored}));

  auto portable = [&](const std::string& p) { return sx::paths_detail::relocate_with(base, p); };
  auto got = read_engine_info_at(file, portable);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->server_path, now.string());
  // The repaired path is also written back to the file, not just returned.
  EXPECT_EQ(sx::parse_engine_info(sx::read_file(file).value()).value(), *got);

  // Outside portable mode the stale path is not repaired.
  ASSERT_TRUE(sx::engine_detail::write_engine_info_at(file, {"b1", "cpu", stored}));
  // Without a base folder the mapping leaves the path alone, so the server is missing and the
  // record, still holding the old path, reads as none.
  auto plain = [&](const std::string& p) { return sx::paths_detail::relocate_with(std::nullopt, p); };
  EXPECT_FALSE(read_engine_info_at(file, plain));
  EXPECT_EQ(sx::parse_engine_info(sx::read_file(file).value())->server_path, stored);
}

TEST(EngineRecord, CompactFormAndStatusCommand) {
  EngineInfo e{"b1", "cuda-12", "/a/\"b\"/llama-server"};
  EXPECT_EQ(sx::serialize_engine_info(e),
            "{\"tag\":\"b1\",\"variant\":\"cuda-12\",\"server_path\":\"/a/\\\"b\\\"/llama-server\"}");
  // An absent record is the JSON word null, which is also what the command below gives before
  // anything is installed.
  EXPECT_EQ(sx::serialize_engine_info(std::optional<EngineInfo>{}), "null");

  TempDir tmp;
  ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").string());
  sx::test::TestApp t;
  sx::CommandTable table;
  sx::register_engine_commands(table);
  auto def = table.find("engine_status");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->run, sx::RunKind::Immediate);
  sx::Json none = sx::Json::object();
  sx::Args args("engine_status", none);
  sx::CallContext ctx{t.app, {}, {}};
  auto r = def->fn(ctx, args);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());

  fs::path server = sx::engines_dir() / "b1-cuda-12" / "llama-server";
  // The server file has to exist before the record is of use; otherwise the command would still
  // answer null.
  fs::create_directories(server.parent_path());
  ASSERT_TRUE(sx::write_file_direct(server, "x", 0755));
  ASSERT_TRUE(sx::write_engine_info({"b1", "cuda-12", server.string()}));
  EXPECT_EQ(sx::engine_info_path(), tmp / "xdg" / "Sarvenix" / "engines" / "engine.json");
  r = def->fn(ctx, args);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), "{\"tag\":\"b1\",\"variant\":\"cuda-12\",\"server_path\":\"" + server.string() + "\"}");
}
