/*
 * Runs the file tools (list, read, write, edit, make folder, delete, search) on real temporary
 * directories and compares mostly the exact text they answer. A test lays out files and links
 * first, then calls a tool with the work folder as a string and a path, and looks at the returned
 * text or error and at the disk. The work folder is a subfolder of the temporary directory, so a
 * sibling such as "outside" plays the rest of the machine. Calls without a level are held to the
 * work folder, while Full is passed where a test means to leave it. The parameterized suite
 * repeats the escape attempts under both ways of opening files and resets the switch it shares
 * with the other tests.
 */
#include "tools/file_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/test_app.hpp"
#include "tools/tool_text.hpp"
#include "tools/workspace.hpp"
#include "tools/tree.hpp"

namespace {

namespace fs = std::filesystem;
using sx::ToolLevel;

// A fresh work folder for one test. The order of the members matters: ws is computed from d, and
// members are initialized in the order they are declared.
struct Ws {
  sx::test::TempDir d;
  std::string ws = (d / "ws").string();
  Ws() { fs::create_directories(d / "ws"); }
  // The argument has to be a relative path: joining an absolute one with the / of std::filesystem
  // would drop the work folder and name a place outside it.
  fs::path at(const std::string& rel) const { return d / "ws" / rel; }
};

// Folders come before files on every level, so "a/" precedes "A.txt", and "Node_Modules/" precedes
// "inner.txt". Only the exact lower-case name node_modules is skipped: its capitalized twin is
// walked. Depth 3 just reaches z.js: a is level 1, Node_Modules level 2, z.js level 3.
TEST(ListFiles, OrderSkipsAndDepth) {
  Ws w;
  sx::test::put_file(w.at("b.txt"), "bb");
  sx::test::put_file(w.at("A.txt"), "a");
  sx::test::put_file(w.at("a/inner.txt"), "");
  sx::test::put_file(w.at("node_modules/x/y.js"), "");
  sx::test::put_file(w.at("a/Node_Modules/z.js"), "");
  auto r = sx::exec_list_files(w.ws, "", 3);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, w.ws + "：\na/\n  Node_Modules/\n    z.js  (0 B)\n  inner.txt  (0 B)\nnode_modules/  （已跳过）\nA.txt  (1 B)\nb.txt  (2 B)");
  auto one = sx::exec_list_files(w.ws, ".", 1);
  EXPECT_EQ(*one, w.ws + "：\na/\nnode_modules/  （已跳过）\nA.txt  (1 B)\nb.txt  (2 B)");
  // A depth of 0 is raised to 1 and does not give an empty listing.
  EXPECT_EQ(*sx::exec_list_files(w.ws, ".", 0), *one);

  fs::create_directories(w.at("empty"));
  EXPECT_EQ(*sx::exec_list_files(w.ws, "empty", 3), w.ws + "/empty 是空文件夹");
  EXPECT_EQ(sx::exec_list_files(w.ws, "b.txt", 3).error(), w.ws + "/b.txt 不是文件夹");
  EXPECT_EQ(sx::exec_list_files(w.ws, "nope", 3).error(), w.ws + "/nope 不是文件夹");
  EXPECT_EQ(sx::exec_list_files(w.ws + "/gone", "", 3).error(), "工作文件夹不存在：" + w.ws + "/gone");
}

TEST(ListFiles, FourHundredEntriesAtMost) {
  // The body is a lambda called on the spot because a failing ASSERT returns from the enclosing
  // function: here it ends one round, and the other sizes still run.
  for (int n : {400, 401, 450}) [&] {
    SCOPED_TRACE("n = " + ::testing::PrintToString(n));
    Ws w;
    for (int i = 0; i < n; ++i) sx::test::put_file(w.at("d/f" + std::to_string(1000 + i)), "");
    auto r = sx::exec_list_files(w.ws, "d", 3);
    ASSERT_TRUE(r);
    // The heading ends in one line break, 400 entries have 399 between them, and one more precedes
    // the closing note: 1 + 399 + 1 = 401. The note appears as soon as 400 entries are listed, so
    // n = 400 has it as well.
    EXPECT_EQ(std::count(r->begin(), r->end(), '\n'), 401) << n;
    EXPECT_TRUE(r->ends_with("\n……项目太多，只列出前 400 项，可以指定子文件夹再看")) << n;
  }();
  // Counted over every level: a deep tree stops as well.
  Ws w;
  // This makes 30 folders of 20 files, 630 entries in all, though no single folder comes near 400.
  // A folder with its files takes 21 entries, so 19 folders fill 399 and the name of the 20th is
  // the last one listed.
  for (int i = 0; i < 30; ++i)
    for (int j = 0; j < 20; ++j) sx::test::put_file(w.at("d" + std::to_string(10 + i) + "/f" + std::to_string(10 + j)), "");
  auto r = sx::exec_list_files(w.ws, "", 6);
  EXPECT_EQ(std::count(r->begin(), r->end(), '\n'), 401);
}

TEST(ListFiles, LinkLoopsEndAndOutsideFoldersStayClosed) {
  Ws w;
  sx::test::put_file(w.d / "outside/secret.txt", "s");
  sx::test::put_file(w.at("a/f.txt"), "");
  // Two loops of different shape: "back" climbs from a to the work folder, and "self" points at
  // the folder it lies in. Following either would repeat the tree until the depth of 6 ran out.
  sx::test::link_to("..", w.at("a/back"));
  sx::test::link_to(".", w.at("self"));
  sx::test::link_to(w.d / "outside", w.at("out"));
  auto r = sx::exec_list_files(w.ws, "", 6);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->find("secret.txt"), std::string::npos) << *r;
  // The outside folder is still named, with neither an arrow nor contents, whereas links that stay
  // inside show their target exactly as the link stores it.
  EXPECT_NE(r->find("\nout/"), std::string::npos) << *r;
  // Each folder is walked once: the loops are shown as links, nothing below them.
  EXPECT_EQ(*r, w.ws + "：\na/\n  back/  → ..\n  f.txt  (0 B)\nout/\nself/  → .");
  // At "full" a link to a folder outside is walked like any other.
  auto full = sx::exec_list_files(w.ws, "", 3, ToolLevel::Full);
  EXPECT_NE(full->find("secret.txt"), std::string::npos);
}

// A folder's contents belong under its own path, whatever sorts first: a
// link to a folder of the listing is shown as a link and not walked.
TEST(ListFiles, ALinkToAListedFolderIsShownAsALink) {
  Ws w;
  sx::test::put_file(w.at("src/a.c"), "int x;\n");
  sx::test::put_file(w.at("src/sub/b.c"), "");
  // "alias" sorts before "src", so a walk that merely remembered visited folders would put the
  // contents under the alias and leave src bare. The expected text has them under src.
  sx::test::link_to("src", w.at("alias"));
  // This link is stored with an absolute target, which is why the expected arrow shows the full
  // path and not "src/sub".
  sx::test::link_to(w.at("src/sub"), w.at("zz-deep"));
  auto r = sx::exec_list_files(w.ws, "", 3);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, w.ws + "：\nalias/  → src\nsrc/\n  sub/\n    b.c  (0 B)\n  a.c  (7 B)\nzz-deep/  → " +
                    w.at("src/sub").string());
  EXPECT_EQ(*sx::exec_list_files(w.ws, "", 3, ToolLevel::Full), *r);
  // Listed from inside src, a link into it is a link; listed on its own, a
  // link to a folder outside the listing is walked as before.
  sx::test::link_to("..", w.at("src/up"));
  sx::test::put_file(w.at("other/o.txt"), "");
  auto sub = sx::exec_list_files(w.ws, "src", 3);
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_EQ(*sub, w.ws + "/src：\nsub/\n  b.c  (0 B)\nup/\n  alias/  → src\n  other/\n    o.txt  (0 B)\n  src/\n"
                                "  zz-deep/  → " + w.at("src/sub").string() + "\na.c  (7 B)");
}

// A name that is not UTF-8 can only reach the model with replacement
// characters, which no file tool can open: it is listed and found with a mark.
TEST(ListAndSearch, NamesThatAreNotUtf8AreMarked) {
  Ws w;
  // The bytes FF and FE occur nowhere in UTF-8, so each becomes one replacement character. The "n"
  // that follows is no hexadecimal digit and therefore ends the escape.
  const std::string bad = "bad\xFF\xFEname.txt";
  sx::test::put_file(w.at(bad), "needle\n");
  // C3 opens a two-byte character whose second byte is missing, so the folder's name is broken
  // while the file in it has a good one. Only the folder's own line gets the mark.
  sx::test::put_file(w.at("dir\xC3/in.txt"), "");
  sx::test::put_file(w.at("good.txt"), "needle\n");
  const std::string note = "  （名字不是有效的 UTF-8，文件工具无法按这个名字打开）";
  auto r = sx::exec_list_files(w.ws, "", 2);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, w.ws + "：\ndir\uFFFD/" + note + "\n  in.txt  (0 B)\nbad\uFFFD\uFFFDname.txt  (7 B)" + note +
                    "\ngood.txt  (7 B)");
  // The shown name does not lead back to the file.
  EXPECT_FALSE(sx::exec_read_file(w.ws, "bad\uFFFD\uFFFDname.txt", 1, 0));

  auto found = sx::exec_search_files(w.ws, "needle", "", "");
  ASSERT_TRUE(found) << found.error();
  EXPECT_NE(found->find("bad\uFFFD\uFFFDname.txt:1: needle"), std::string::npos) << *found;
  EXPECT_NE(found->find("good.txt:1: needle"), std::string::npos) << *found;
  // Search puts one note at the very end for all marked paths, unlike the listing, which repeats
  // it on each entry concerned.
  EXPECT_TRUE(found->ends_with("\n（带 \uFFFD 的路径里有名字不是有效的 UTF-8，文件工具无法按这个名字打开）")) << *found;
  // The folder with the broken name is still there, but nothing in it matches. The note therefore
  // depends on the paths shown, not on what was walked.
  fs::remove(w.at(bad));
  EXPECT_EQ(*sx::exec_search_files(w.ws, "needle", "", ""), "在 " + w.ws + " 里找到 1 处「needle」：\ngood.txt:1: needle");

  // The chat's folder listing marks them too.
  auto chat = sx::list_dir_text(w.ws);
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_NE(chat->find("[文件夹] dir\uFFFD" + note), std::string::npos) << *chat;
}

TEST(ReadFile, HeadingAndNumberedLines) {
  Ws w;
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  sx::test::put_file(w.at("ten.txt"), ten);
  auto r = sx::exec_read_file(w.ws, "ten.txt", 1, 0);
  ASSERT_TRUE(r) << r.error();
  // Line numbers are padded to five columns, so "1" has four spaces before it and "10" has three.
  // A heading without a range means the whole file is shown.
  EXPECT_TRUE(r->starts_with(w.ws + "/ten.txt（共 10 行）：\n    1│line 1\n    2│line 2\n")) << *r;
  EXPECT_TRUE(r->ends_with("   10│line 10\n"));
  // A start past the end is no error: the answer has a heading whose range runs backwards, 50-10,
  // and no lines.
  EXPECT_EQ(*sx::exec_read_file(w.ws, "ten.txt", 50, 0), w.ws + "/ten.txt（共 10 行，显示第 50-10 行）：\n");
  EXPECT_EQ(*sx::exec_read_file(w.ws, "ten.txt", 9, 1), w.ws + "/ten.txt（共 10 行，显示第 9-9 行）：\n    9│line 9\n");
  EXPECT_EQ(*sx::exec_read_file(w.ws, "ten.txt", 0, 0), *r);

  std::string many;
  for (int i = 0; i < 6000; ++i) many += "x\r\n";
  sx::test::put_file(w.at("many.txt"), many);
  // Two limits apply in turn. The 99999 lines asked for become 5000, and each takes 8 characters
  // (five columns, the bar, "x" and a line break), which makes 40000. The heading pushes the text
  // over the limit of 40000, so its end is cut too. The carriage returns of the file are not
  // shown.
  auto m = sx::exec_read_file(w.ws, "many.txt", 1, 99999);
  EXPECT_TRUE(m->starts_with(w.ws + "/many.txt（共 6000 行，显示第 1-5000 行）：\n")) << m->substr(0, 100);
  EXPECT_NE(m->find(" 4000│x\n"), std::string::npos);
  EXPECT_TRUE(m->ends_with("……（内容太长，已截断，只显示前 40000 字）"));
  EXPECT_EQ(m->find("5001│"), std::string::npos);

  // One line without a break shows that the limit on characters holds even where the limit on
  // lines does not help.
  sx::test::put_file(w.at("long.txt"), std::string(50000, 'a'));
  auto l = sx::exec_read_file(w.ws, "long.txt", 1, 0);
  EXPECT_TRUE(l->ends_with("……（内容太长，已截断，只显示前 40000 字）"));
}

TEST(ReadFile, FoldersZeroBytesMissingAndNonRegular) {
  Ws w;
  sx::test::put_file(w.at("sub/a.txt"), "a");
  // Reading a folder is not refused: it answers with the listing of that folder at depth 2.
  EXPECT_EQ(*sx::exec_read_file(w.ws, "sub", 1, 0), *sx::exec_list_files(w.ws, "sub", 2));
  EXPECT_EQ(sx::exec_read_file(w.ws, "none.txt", 1, 0).error(), "文件不存在：" + w.ws + "/none.txt");

  // The zero-byte test looks at the first 8000 bytes only.
  std::string at8000(7999, 'a');
  // The zero byte is the 8000th, at index 7999, and so the last one the test looks at.
  at8000 += '\0';
  sx::test::put_file(w.at("z8000.bin"), at8000 + "tail");
  std::string at8001(8000, 'a');
  // Here the zero byte has index 8000, one past the tested range, so the file is read as numbered
  // text.
  at8001 += '\0';
  sx::test::put_file(w.at("z8001.bin"), at8001);
  // A file with a zero byte goes to the attachment reader, which takes it as
  // text when its first 4096 bytes hold none, and refuses it otherwise.
  auto bin = sx::exec_read_file(w.ws, "z8000.bin", 1, 0);
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->starts_with("文件 " + w.ws + "/z8000.bin 的内容：\n\naaa")) << bin->substr(0, 80);
  // The length is given because a string built from the bare literal would end at the zero byte
  // and hold just "ab".
  sx::test::put_file(w.at("early.bin"), std::string("ab\0cd", 5));
  EXPECT_EQ(sx::exec_read_file(w.ws, "early.bin", 1, 0).error(), "不支持这种文件，可以上传图片、PDF、Word、PPT、Excel 或文本 / 代码文件");
  EXPECT_TRUE(sx::exec_read_file(w.ws, "z8001.bin", 1, 0)->starts_with(w.ws + "/z8001.bin（共 1 行）"));

  // Opening a pipe for reading normally waits for a writer, and none ever comes here: a tool that
  // opened it plainly would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(w.at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(sx::exec_read_file(w.ws, "fifo", 1, 0).error(), "读取失败：不是普通文件");
  // This device never ends, so reading it to the end would not finish. It needs Full, since at the
  // default level the path would be refused for lying outside, and the kind of file would go
  // untested.
  EXPECT_EQ(sx::exec_read_file(w.ws, "/dev/zero", 1, 0, ToolLevel::Full).error(), "读取失败：不是普通文件");
}

TEST(WriteFile, CreatesFoldersAndCountsLines) {
  Ws w;
  EXPECT_EQ(*sx::exec_write_file(w.ws, "a/b/c.txt", "one\n"), "已创建 " + w.ws + "/a/b/c.txt（1 行）");
  EXPECT_EQ(*sx::exec_write_file(w.ws, "a/b/c.txt", ""), "已覆盖 " + w.ws + "/a/b/c.txt（0 行）");
  // A last line without a line break counts as a line, so "1\n2" has 2, while empty content has 0.
  EXPECT_EQ(*sx::exec_write_file(w.ws, "two.txt", "1\n2"), "已创建 " + w.ws + "/two.txt（2 行）");
  EXPECT_EQ(sx::test::file_bytes(w.at("two.txt")), "1\n2");
  EXPECT_EQ(sx::exec_write_file(w.ws, "a", "x").error(), w.ws + "/a 是文件夹");
  // Replacing keeps the file's permission bits.
  ::chmod(w.at("two.txt").c_str(), 0640);
  sx::exec_write_file(w.ws, "two.txt", "new");
  struct stat st;
  ::stat(w.at("two.txt").c_str(), &st);
  // The mask leaves out the bits for the file's type, which share this field with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(sx::test::file_bytes(w.at("two.txt")), "new");
}

TEST(EditFile, MatchesCountsAndLineEndings) {
  Ws w;
  sx::test::put_file(w.at("crlf.txt"), "alpha\r\nbeta\r\ngamma\r\n");
  // The text to find uses plain line feeds while the file has carriage returns. It must match all
  // the same, and the new text must take on the file's line endings, so that the file does not end
  // up mixed.
  EXPECT_EQ(*sx::exec_edit_file(w.ws, "crlf.txt", "alpha\nbeta", "one\ntwo", false),
            "已修改 " + w.ws + "/crlf.txt（替换了 1 处）");
  EXPECT_EQ(sx::test::file_bytes(w.at("crlf.txt")), "one\r\ntwo\r\ngamma\r\n");

  sx::test::put_file(w.at("three.txt"), "x x x");
  // An ambiguous edit must change nothing: the next call still finds all 3 places.
  EXPECT_EQ(sx::exec_edit_file(w.ws, "three.txt", "x", "y", false).error(),
            "要替换的原文在 " + w.ws + "/three.txt 里出现了 3 次。请多带几行上下文让它唯一，或者设置 replace_all=true");
  EXPECT_EQ(*sx::exec_edit_file(w.ws, "three.txt", "x", "y", true), "已修改 " + w.ws + "/three.txt（替换了 3 处）");
  EXPECT_EQ(sx::test::file_bytes(w.at("three.txt")), "y y y");
  EXPECT_EQ(sx::exec_edit_file(w.ws, "three.txt", "zzz", "y", false).error(),
            "在 " + w.ws + "/three.txt 里没找到要替换的原文。请先用 read_file 看准原文（注意空格和缩进），再重试");
  EXPECT_EQ(sx::exec_edit_file(w.ws, "three.txt", "", "y", false).error(), "old_text 不能为空；要新建文件请用 write_file");
  // Overlapping text is counted without overlaps.
  sx::test::put_file(w.at("aaa.txt"), "aaa");
  // The first match covers the first two letters and the search goes on after them, where a single
  // "a" is left: 1 replacement, not 2.
  EXPECT_EQ(*sx::exec_edit_file(w.ws, "aaa.txt", "aa", "b", true), "已修改 " + w.ws + "/aaa.txt（替换了 1 处）");

  // These four bytes are Chinese text in GBK, not valid UTF-8. Editing refuses such a file and
  // leaves its bytes alone, although search does read the encoding.
  sx::test::put_file(w.at("gbk.txt"), "\xC4\xE3\xBA\xC3");
  auto bad = sx::exec_edit_file(w.ws, "gbk.txt", "a", "b", false);
  EXPECT_TRUE(bad.error().starts_with("读取 " + w.ws + "/gbk.txt 失败：")) << bad.error();
  EXPECT_EQ(sx::test::file_bytes(w.at("gbk.txt")), "\xC4\xE3\xBA\xC3");
  EXPECT_TRUE(sx::exec_edit_file(w.ws, "none.txt", "a", "b", false).error().starts_with("读取 " + w.ws + "/none.txt 失败："));
}

TEST(MakeAndDelete, FoldersFilesAndGuards) {
  Ws w;
  EXPECT_EQ(*sx::exec_make_dir(w.ws, "x/y"), "已创建文件夹 " + w.ws + "/x/y");
  // Making a folder that already exists succeeds with the same answer, so a repeated call does no
  // harm. A file in its place is an error.
  EXPECT_EQ(*sx::exec_make_dir(w.ws, "x/y"), "已创建文件夹 " + w.ws + "/x/y");
  EXPECT_TRUE(fs::is_directory(w.at("x/y")));
  sx::test::put_file(w.at("f.txt"), "");
  EXPECT_TRUE(sx::exec_make_dir(w.ws, "f.txt").error().starts_with("创建文件夹失败："));

  // Four spellings of the work folder or its parent. "x/.." passes through a real subfolder, so
  // the guard has to judge where the path leads and not how it is written.
  for (const char* p : {".", "..", "", "x/.."})
    EXPECT_EQ(sx::exec_delete_path(w.ws, p).error(), "不能删除工作文件夹本身或它的上级文件夹") << p;
  EXPECT_EQ(sx::exec_delete_path(w.ws, "/", ToolLevel::Full).error(), "不能删除工作文件夹本身或它的上级文件夹");
  EXPECT_EQ(sx::exec_delete_path(w.ws, "gone").error(), "不存在：" + w.ws + "/gone");
  EXPECT_EQ(*sx::exec_delete_path(w.ws, "f.txt"), "已删除 " + w.ws + "/f.txt");
  EXPECT_EQ(*sx::exec_delete_path(w.ws, "x"), "已删除 " + w.ws + "/x");
  EXPECT_FALSE(fs::exists(w.at("x")));

  // The home folder is never removed, even at "full" from another work folder.
  sx::test::ScopedEnv home("HOME", (w.d / "home").string());
  fs::create_directories(w.d / "home/docs");
  // Full is needed to reach the guard for the home folder: at the default level the call would
  // fail just for pointing outside and prove nothing.
  EXPECT_FALSE(sx::exec_delete_path(w.ws, (w.d / "home").string(), ToolLevel::Full));
  EXPECT_TRUE(fs::exists(w.d / "home/docs"));
  // A link to the work folder is itself removed, the work folder stays.
  sx::test::link_to(w.ws, w.at("me"));
  // Followed, this path would be the work folder, which may not be deleted. It works because the
  // link itself is judged and removed.
  EXPECT_TRUE(sx::exec_delete_path(w.ws, "me"));
  EXPECT_TRUE(fs::is_directory(w.ws));
}

// A link stands for itself: one whose target is gone is removed like any
// other, and removing a link never touches what it points to.
TEST(MakeAndDelete, LinksAreRemovedAsLinksDanglingOrNot) {
  Ws w;
  sx::test::put_file(w.at("keep/k.txt"), "k");
  sx::test::link_to(w.at("gone.txt"), w.at("dangling"));
  // A relative target is looked up from the folder that holds the link, not from the current
  // directory.
  sx::test::link_to("no/such/dir", w.at("dangling-rel"));
  sx::test::link_to("keep", w.at("to-dir"));
  sx::test::link_to("keep/k.txt", w.at("to-file"));
  for (const char* name : {"dangling", "dangling-rel", "to-dir", "to-file"}) [&] {
    SCOPED_TRACE("name = " + ::testing::PrintToString(name));
    auto r = sx::exec_delete_path(w.ws, name);
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_EQ(*r, "已删除 " + w.ws + "/" + name);
    // The check must not follow links: an ordinary one reports a dangling link as missing even
    // while the link is still there.
    EXPECT_FALSE(sx::test::exists_no_follow(w.at(name))) << name;
  }();
  EXPECT_EQ(sx::test::file_bytes(w.at("keep/k.txt")), "k");
  EXPECT_EQ(sx::exec_delete_path(w.ws, "dangling").error(), "不存在：" + w.ws + "/dangling");
  // A dangling link that points outside is still the link inside.
  sx::test::link_to(w.d / "outside/none", w.at("out-dangling"));
  EXPECT_TRUE(sx::exec_delete_path(w.ws, "out-dangling"));
  EXPECT_FALSE(sx::test::exists_no_follow(w.at("out-dangling")));
}

TEST(SearchFiles, MatchesNamesLinesAndFilters) {
  Ws w;
  // The second line has blanks at both ends and a carriage return, and the hit is expected without
  // them. The third line shows that the mixed line endings do not disturb the numbering.
  sx::test::put_file(w.at("src/main.py"), "import os\n  print('Hello World')  \r\nhello again\n");
  sx::test::put_file(w.at("README.md"), "say HELLO\n");
  sx::test::put_file(w.at("Makefile"), "hello:\n");
  sx::test::put_file(w.at("hello.txt"), "nothing here\n");
  sx::test::put_file(w.at("node_modules/m.js"), "hello\n");
  sx::test::put_file(w.at("bin.dat"), std::string("hello\0", 6));
  // The size limit from both sides: this file has 2000001 bytes and is passed over, the next has
  // exactly 2000000 and is searched. Both begin with the word, so size alone decides.
  sx::test::put_file(w.at("big.txt"), "hello" + std::string(2000001 - 5, ' '));
  sx::test::put_file(w.at("ok2m.txt"), "hello" + std::string(2000000 - 5, ' '));
  auto r = sx::exec_search_files(w.ws, "HELLO", "", "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->find("src/main.py:2: print('Hello World')"), std::string::npos) << *r;
  EXPECT_NE(r->find("src/main.py:3: hello again"), std::string::npos);
  EXPECT_NE(r->find("README.md:1: say HELLO"), std::string::npos);
  EXPECT_NE(r->find("Makefile:1: hello:"), std::string::npos);
  EXPECT_NE(r->find("hello.txt（文件名匹配）"), std::string::npos);
  EXPECT_NE(r->find("ok2m.txt:1: hello"), std::string::npos);
  for (const char* absent : {"node_modules", "bin.dat", "big.txt"}) EXPECT_EQ(r->find(absent), std::string::npos) << absent;
  // The 6 are two lines of main.py, one line each of README.md, Makefile and ok2m.txt, and
  // hello.txt, which matches by its name alone.
  EXPECT_TRUE(r->starts_with("在 " + w.ws + " 里找到 6 处「HELLO」：\n")) << *r;

  // The filter ignores case, the star and dot, and blanks around the comma. Makefile has no
  // extension, so a filter leaves it out.
  auto md = sx::exec_search_files(w.ws, "hello", "", "*.MD, txt");
  EXPECT_EQ(md->find("Makefile"), std::string::npos);
  EXPECT_NE(md->find("README.md"), std::string::npos);
  // When nothing is found, the answer tells how many files were searched.
  EXPECT_EQ(*sx::exec_search_files(w.ws, "zzz", "src", ""), "在 " + w.ws + "/src 的 1 个文件里没找到「zzz」");
  EXPECT_EQ(sx::exec_search_files(w.ws, "   ", "", "").error(), "搜索内容不能为空");
}

TEST(SearchFiles, CaseOfAnyScriptAndLineNumbers) {
  Ws w;
  // "İ" grows when lower-cased; the line numbers after it must stay right.
  sx::test::put_file(w.at("fr.txt"), "İİİ\r\nune École\nrien\nÉCOLE encore\n");
  sx::test::put_file(w.at("gbk.txt"), "\xC4\xE3\xBA\xC3 ecole\n");
  auto r = sx::exec_search_files(w.ws, "éCOLE", "", "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->find("fr.txt:2: une École"), std::string::npos) << *r;
  EXPECT_NE(r->find("fr.txt:4: ÉCOLE encore"), std::string::npos) << *r;
  // Accents count while case does not: the plain "ecole" in gbk.txt is no match, which leaves 2
  // hits.
  EXPECT_TRUE(r->starts_with("在 " + w.ws + " 里找到 2 处「éCOLE」：\n")) << *r;
  // The query is UTF-8 and the file GBK, so this can match only if the file is decoded before the
  // comparison.
  EXPECT_NE(sx::exec_search_files(w.ws, "你好", "", "")->find("gbk.txt:1: 你好 ecole"), std::string::npos);
}

TEST(SearchFiles, FileTypesAndResultLimit) {
  EXPECT_EQ(sx::match_file_types("py,js"), (std::vector<std::string>{"py", "js"}));
  EXPECT_EQ(sx::match_file_types("*.py, .JS"), (std::vector<std::string>{"py", "js"}));
  // A lone star and a list of nothing but separators both give an empty list, not an entry that no
  // file could match.
  EXPECT_TRUE(sx::match_file_types("*").empty());
  EXPECT_TRUE(sx::match_file_types(" , ").empty());

  Ws w;
  std::string lines;
  for (int i = 0; i < 250; ++i) lines += "match " + std::to_string(i) + "\n";
  sx::test::put_file(w.at("m.txt"), lines);
  auto r = sx::exec_search_files(w.ws, "match", "", "");
  EXPECT_TRUE(r->starts_with("在 " + w.ws + " 里找到 200 处「match」（只显示前 200 处）：\n")) << r->substr(0, 200);
  EXPECT_EQ(std::count(r->begin(), r->end(), '\n'), 200);
  EXPECT_TRUE(r->ends_with("m.txt:200: match 199"));
}

TEST(SearchFiles, LoopsPipesAndOutsideLinks) {
  Ws w;
  sx::test::put_file(w.d / "outside/secret.txt", "needle outside\n");
  sx::test::put_file(w.at("in/a.txt"), "needle inside\n");
  sx::test::link_to("..", w.at("in/loop"));
  sx::test::link_to(w.d / "outside", w.at("out"));
  sx::test::link_to(w.d / "outside/secret.txt", w.at("secret-link.txt"));
  sx::test::link_to("in/a.txt", w.at("inner-link.txt"));
  // As with reading, a plain open of this pipe would wait forever, so the search has to pass over
  // it.
  ASSERT_EQ(::mkfifo(w.at("in/pipe.txt").c_str(), 0600), 0);
  auto r = sx::exec_search_files(w.ws, "needle", "", "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->find("outside"), std::string::npos) << *r;
  // The 2 hits are one file reached twice, by its own name and through inner-link.txt: links to
  // files inside are searched. The loop adds no third hit.
  EXPECT_TRUE(r->starts_with("在 " + w.ws + " 里找到 2 处")) << *r;
  EXPECT_NE(r->find("inner-link.txt:1: needle inside"), std::string::npos);
  auto full = sx::exec_search_files(w.ws, "needle", "", "", ToolLevel::Full);
  EXPECT_NE(full->find("needle outside"), std::string::npos);
}

// Every way out of the work folder, tried at the level "ws": refused, and the
// file outside keeps its bytes and time.
class Escapes : public ::testing::TestWithParam<bool> {
 protected:
  // True turns openat2 off, so the tools open paths step by step. Both ways must hold against the
  // same attempts.
  void SetUp() override { sx::set_openat2_disabled(GetParam()); }
  // The switch outlives the fixture, so it is put back here, which also happens after a failed
  // test. Otherwise later tests would run in the wrong mode.
  void TearDown() override { sx::set_openat2_disabled(false); }
};

TEST_P(Escapes, RefusedAndOutsideUntouched) {
  Ws w;
  const fs::path secret = w.d / "outside/secret.txt";
  sx::test::put_file(secret, "precious\n");
  sx::test::link_to(w.d / "outside", w.at("link"));
  sx::test::link_to(secret, w.at("flink"));
  // The targets of these three links do not exist. A write that followed one would create
  // something outside, which the snapshot of the secret file alone would not show.
  sx::test::link_to(w.d / "outside/new.txt", w.at("dangling"));
  sx::test::link_to("../outside/rel-new.txt", w.at("rel-dangling"));
  sx::test::link_to(w.d / "outside/newdir", w.at("dangling-dir"));
  const auto before = sx::test::Snapshot::of(secret);
  const std::string refusal = sx::outside_refusal(ToolLevel::Ws);

  struct Try {
    const char* what;
    // Each attempt is stored as a function and runs only in the loop below, after the snapshot was
    // taken.
    std::function<sx::ToolResult()> run;
  } tries[] = {
      {"read ../", [&] { return sx::exec_read_file(w.ws, "../outside/secret.txt", 1, 0); }},
      {"read abs", [&] { return sx::exec_read_file(w.ws, secret.string(), 1, 0); }},
      {"read via dir link", [&] { return sx::exec_read_file(w.ws, "link/secret.txt", 1, 0); }},
      {"read via file link", [&] { return sx::exec_read_file(w.ws, "flink", 1, 0); }},
      {"list via link", [&] { return sx::exec_list_files(w.ws, "link", 3); }},
      {"search via link", [&] { return sx::exec_search_files(w.ws, "precious", "link", ""); }},
      {"write via dir link", [&] { return sx::exec_write_file(w.ws, "link/new", "x"); }},
      {"write over file link", [&] { return sx::exec_write_file(w.ws, "flink", "x"); }},
      {"write ../", [&] { return sx::exec_write_file(w.ws, "../outside/secret.txt", "x"); }},
      {"write below dangling dir", [&] { return sx::exec_write_file(w.ws, "dangling-dir/f", "x"); }},
      {"edit via file link", [&] { return sx::exec_edit_file(w.ws, "flink", "precious", "x", false); }},
      {"edit via dir link", [&] { return sx::exec_edit_file(w.ws, "link/secret.txt", "precious", "x", false); }},
      {"mkdir via link", [&] { return sx::exec_make_dir(w.ws, "link/sub"); }},
      {"delete via link", [&] { return sx::exec_delete_path(w.ws, "link/secret.txt"); }},
      {"delete ../", [&] { return sx::exec_delete_path(w.ws, "../outside/secret.txt"); }},
  };
  for (const auto& t : tries) [&] {
    SCOPED_TRACE(t.what);
    auto r = t.run();
    ASSERT_FALSE(r) << t.what << ": " << *r;
    // The exact wording of the refusal is checked only with openat2 on. In the other mode the
    // attempt merely has to fail.
    if (!GetParam()) {
      EXPECT_EQ(r.error(), refusal) << t.what;
    }
  }();
  EXPECT_EQ(sx::test::Snapshot::of(secret), before);
  // These are the traces a successful attempt would leave: the file written and the folder made
  // through "link", and the folder behind "dangling-dir".
  EXPECT_FALSE(fs::exists(w.d / "outside/new"));
  EXPECT_FALSE(fs::exists(w.d / "outside/newdir"));
  EXPECT_FALSE(fs::exists(w.d / "outside/sub"));

  // A dangling link inside is a new file inside: the link is replaced, never followed.
  for (const char* name : {"dangling", "rel-dangling"}) [&] {
    SCOPED_TRACE("name = " + ::testing::PrintToString(name));
    auto r = sx::exec_write_file(w.ws, name, "mine");
    ASSERT_TRUE(r) << name << ": " << r.error();
    // Reading by this name would also follow a link, so the right bytes do not yet prove that the
    // link was replaced. The two checks after the loop do, by finding nothing at the targets
    // outside.
    EXPECT_EQ(sx::test::file_bytes(w.at(name)), "mine");
  }();
  EXPECT_FALSE(sx::test::exists_no_follow(w.d / "outside/new.txt"));
  EXPECT_FALSE(sx::test::exists_no_follow(w.d / "outside/rel-new.txt"));

  // Work inside goes on as usual in either way of opening.
  EXPECT_TRUE(sx::exec_write_file(w.ws, "n1/n2/f.txt", "z\n"));
  EXPECT_EQ(*sx::exec_read_file(w.ws, "n1/n2/f.txt", 1, 0), w.ws + "/n1/n2/f.txt（共 1 行）：\n    1│z\n");
  EXPECT_TRUE(sx::exec_edit_file(w.ws, "n1/n2/f.txt", "z", "y", false));
  EXPECT_NE(sx::exec_search_files(w.ws, "y", "n1", "")->find("n2/f.txt:1: y"), std::string::npos);

  // Deleting a link removes the link only.
  EXPECT_TRUE(sx::exec_delete_path(w.ws, "link"));
  EXPECT_TRUE(sx::exec_delete_path(w.ws, "flink"));
  EXPECT_FALSE(sx::test::exists_no_follow(w.at("link")));
  EXPECT_EQ(sx::test::Snapshot::of(secret), before);
}

// What the page checked and what the tool opens are apart in time: a folder
// swapped for a link in between still cannot lead outside.
TEST_P(Escapes, FolderSwappedForALinkAfterTheCheck) {
  Ws w;
  const fs::path secret = w.d / "outside/secret.txt";
  sx::test::put_file(secret, "precious\n");
  sx::test::put_file(w.at("sub/secret.txt"), "inside\n");
  // At this moment sub is a real folder, so the path counts as inside. That answer goes stale with
  // the next two steps.
  ASSERT_TRUE(sx::resolve_workspace_path(w.ws, "sub/secret.txt").inside);
  const auto before = sx::test::Snapshot::of(secret);
  // The folder has to go before the link can take its name. Both folders hold a secret.txt, so a
  // tool that followed the link would find a real file and succeed.
  fs::remove_all(w.at("sub"));
  sx::test::link_to(w.d / "outside", w.at("sub"));
  EXPECT_FALSE(sx::exec_write_file(w.ws, "sub/secret.txt", "x"));
  EXPECT_FALSE(sx::exec_read_file(w.ws, "sub/secret.txt", 1, 0));
  EXPECT_EQ(sx::test::Snapshot::of(secret), before);
}

// The generated names tell the modes apart in the test output: false runs as "Openat2" and true as
// "StepByStep".
INSTANTIATE_TEST_SUITE_P(OpenModes, Escapes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StepByStep" : "Openat2"; });

TEST(Levels, FullReachesOutside) {
  Ws w;
  sx::test::put_file(w.d / "outside/secret.txt", "precious\n");
  EXPECT_TRUE(sx::exec_read_file(w.ws, "../outside/secret.txt", 1, 0, ToolLevel::Full));
  EXPECT_TRUE(sx::exec_write_file(w.ws, "../outside/new.txt", "x", ToolLevel::Full));
  EXPECT_EQ(sx::test::file_bytes(w.d / "outside/new.txt"), "x");
  // The level Read is confined like the default one, but its refusal has a text of its own, asked
  // for by level.
  EXPECT_EQ(sx::exec_read_file(w.ws, "../outside/secret.txt", 1, 0, ToolLevel::Read).error(),
            sx::outside_refusal(ToolLevel::Read));
}

}  // namespace
