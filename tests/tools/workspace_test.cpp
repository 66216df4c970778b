/*
 * Checks how a path is resolved against a work folder, on real folders and links in a temporary
 * directory. normalize_path works on the text alone. resolve_workspace_path returns such a cleaned
 * path but decides whether it is inside by where links really lead, and by the text only when the
 * work folder doesn't exist.
 */
#include "tools/workspace.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_app.hpp"
#include "tools/tree.hpp"

namespace {

namespace fs = std::filesystem;

// A ".." with nothing left to remove is dropped: in "a/../../b" the first cancels a, the second
// vanishes, and b remains. A relative path that cancels out becomes empty, not ".".
TEST(NormalizePath, Lexical) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"/a/b/../c/./d", "/a/c/d"}, {"a/../../b", "b"}, {"/..", "/"}, {"./x/", "x"},
               {"//a///b/", "/a/b"},        {"/", "/"},          {".", ""},   {"a/..", ""}};
  for (const auto& c : cases) EXPECT_EQ(sx::normalize_path(c.in), c.out) << c.in;
}

TEST(ResolveWorkspacePath, TableOfPaths) {
  sx::test::TempDir d;
  const std::string home = d.path().string();
  fs::create_directories(d / "proj/src");
  // Shares its first letters with proj, so comparing bare prefixes would wrongly count it as
  // inside.
  fs::create_directories(d / "project");
  fs::create_directories(d / "other");
  sx::test::put_file(d / "proj/README.md", "x");
  // Paths through this link keep its name in the result but count as outside, even when the last
  // part doesn't exist yet.
  sx::test::link_to("/etc", d / "proj/link");
  const std::string ws = home + "/proj";
  struct Case {
    std::string ws, path, want;
    bool inside, exists;
  } cases[] = {
      {ws, "src/../README.md", ws + "/README.md", true, true},
      {ws, "\"src\"", ws + "/src", true, true},
      {ws, "", ws, true, true},
      {ws, "   ", ws, true, true},
      {ws, "\"\"", ws, true, true},
      {ws, "/etc/hosts", "/etc/hosts", false, true},
      {ws, "../other/x", home + "/other/x", false, false},
      {ws, home + "/project/a", home + "/project/a", false, false},
      {ws, "link/hosts", ws + "/link/hosts", false, true},
      {ws, "link/new", ws + "/link/new", false, false},
      {ws + "/", ".", ws, true, true},
      {"  " + ws + "  ", "new/file.txt", ws + "/new/file.txt", true, false},
      {"", "/etc/hosts", "/etc/hosts", false, true},
  };
  for (const auto& c : cases) {
    auto r = sx::resolve_workspace_path(c.ws, c.path);
    EXPECT_EQ(r.path, c.want) << c.path;
    EXPECT_EQ(r.inside, c.inside) << c.path;
    EXPECT_EQ(r.exists, c.exists) << c.path;
  }
}

TEST(ResolveWorkspacePath, WorkFolderThroughALink) {
  sx::test::TempDir d;
  fs::create_directories(d / "real/sub");
  sx::test::link_to(d / "real", d / "alias");
  const std::string ws = (d / "alias").string();
  // The last two don't exist, so their real place has to come from the nearest folder that does.
  for (const char* p : {"sub", "sub/new.txt", "fresh/deeper/x"}) EXPECT_TRUE(sx::resolve_workspace_path(ws, p).inside) << p;
  // The real path of a file in the work folder, given absolutely, is inside too.
  EXPECT_TRUE(sx::resolve_workspace_path(ws, (d / "real/sub").string()).inside);
}

TEST(ResolveWorkspacePath, MissingWorkFolderFallsBackToTheLexicalTest) {
  EXPECT_TRUE(sx::resolve_workspace_path("/no/such/ws", "a/b").inside);
  EXPECT_FALSE(sx::resolve_workspace_path("/no/such/ws", "../b").inside);
}

TEST(ResolveWorkspacePath, JsonKeysInOrder) {
  sx::ResolvedPath r{"/a", true, false};
  // Compared as text because the order matters: nlohmann's default object would sort exists before
  // path.
  EXPECT_EQ(sx::resolved_json(r).dump(), R"({"path":"/a","inside":true,"exists":false})");
}

}  // namespace
