// The chats in the data folder: each chat its own file, written whole, so a
// large chat never keeps another from being saved; nothing that was saved is
// lost to a save cut short or to a damaged file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "chats/chat_store.hpp"
#include "support/child.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using sx::Json;
using sx::test::ScopedEnv;
using sx::test::TempDir;
using sx::test::TestApp;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string chat(const std::string& id, const std::string& body = "hi") {
  return R"({"id":")" + id + R"(","title":"t","messages":[{"role":"user","content":")" + body + R"("}]})";
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Env {
  TempDir tmp;
  ScopedEnv e_home{"HOME", (tmp / "home").string()};
  ScopedEnv e_xdg{"XDG_DATA_HOME", (tmp / "xdg").string()};
  fs::path dir = tmp / "xdg" / "Sarvenix" / "chats";
  TestApp ta;
  sx::CommandTable table;
  Env() { sx::register_chat_commands(table); }

  sx::CmdResult call(const std::string& name, Json args = Json::object()) {
    auto p = std::make_shared<std::promise<sx::CmdResult>>();
    auto f = p->get_future();
    EXPECT_TRUE(sx::command_dispatcher(ta.app, table, sx::CommandCall{name, std::move(args), {}, [p](sx::CmdResult r) {
                                         p->set_value(std::move(r));
                                       }}));
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::unexpected("<no answer>");
    return f.get();
  }
  sx::CmdResult save(std::vector<std::string> order, std::vector<std::string> ids, const std::string& text) {
    return call("chats_save", {{"order", order}, {"ids", ids}, {"text", text}});
  }
};

// The id of a process that has ended.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return pid;
}

std::vector<std::pair<std::string, std::string>> loaded(const sx::OJson& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& c : r["chats"]) out.emplace_back(c["id"], c["text"]);
  return out;
}

}  // namespace

TEST(ChatStore, LargeChatsAreSavedBesideSmallOnesAndComeBackInOrder) {
  Env env;
  // The sequence that once stopped every save after the second chat: a
  // small one, a 100,000-line code block, 5 MB of text, a small one.
  std::string code;
  for (int i = 0; i < 100000; ++i) code += "line " + std::to_string(i) + R"(\n)";
  std::string big(5 * 1024 * 1024, 'x');
  std::vector<std::pair<std::string, std::string>> chats = {
      {"a1", chat("a1")}, {"b2", chat("b2", code)}, {"c3", chat("c3", big)}, {"d4", chat("d4", "最后一个")}};
  std::vector<std::string> order;
  for (auto& [id, text] : chats) [&] {
    SCOPED_TRACE("id = " + ::testing::PrintToString(id));
    order.insert(order.begin(), id);
    ASSERT_TRUE(env.save(order, {id}, text)) << id;
  }();
  auto r = env.call("chats_load");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["present"], true);
  std::vector<std::pair<std::string, std::string>> want(chats.rbegin(), chats.rend());
  EXPECT_EQ(loaded(*r), want);
  // User data: the folder and every file are the user's alone.
  EXPECT_EQ(mode_of(env.dir), 0700u);
  for (auto& n : names(env.dir)) EXPECT_EQ(mode_of(env.dir / n), 0600u) << n;
  EXPECT_EQ(names(env.dir), (std::vector<std::string>{"a1.json", "b2.json", "c3.json", "d4.json", "index.json"}));
}

TEST(ChatStore, OneSaveWritesSeveralChatsAndDropsTheRemovedOnes) {
  Env env;
  ASSERT_TRUE(env.save({"a1", "b2", "c3"}, {"a1", "b2", "c3"}, chat("a1") + "\n" + chat("b2") + "\n" + chat("c3")));
  // Only the changed chat is sent; b2 left the list, so its file goes.
  ASSERT_TRUE(env.save({"c3", "a1"}, {"a1"}, chat("a1", "改过")));
  auto r = env.call("chats_load");
  ASSERT_TRUE(r);
  EXPECT_EQ(loaded(*r), (std::vector<std::pair<std::string, std::string>>{{"c3", chat("c3")}, {"a1", chat("a1", "改过")}}));
  EXPECT_FALSE(fs::exists(env.dir / "b2.json"));
}

TEST(ChatStore, BadSavesChangeNothing) {
  Env env;
  ASSERT_TRUE(env.save({"a1"}, {"a1"}, chat("a1")));
  struct Case {
    const char* what;
    std::vector<std::string> order, ids;
    std::string text;
  } cases[] = {
      {"an id that is no file name", {"../x"}, {"../x"}, chat("x")},
      {"\"index\" is the order's own file", {"index"}, {"index"}, chat("x")},
      {"a repeated id", {"a1", "a1"}, {}, ""},
      {"a chat outside the order", {"a1"}, {"b2"}, chat("b2")},
      {"fewer texts than chats", {"a1", "b2"}, {"a1", "b2"}, chat("a1")},
      {"more texts than chats", {"a1"}, {"a1"}, chat("a1") + "\n" + chat("b2")},
      {"a text that is no object", {"a1"}, {"a1"}, "[1,2]"},
      {"a text that is not UTF-8", {"a1"}, {"a1"}, "{\"t\":\"\xff\"}"},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    auto r = env.save(c.order, c.ids, c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with("对话没能保存：")) << c.what << ": " << r.error();
  }();
  auto r = env.call("chats_load");
  ASSERT_TRUE(r);
  EXPECT_EQ(loaded(*r), (std::vector<std::pair<std::string, std::string>>{{"a1", chat("a1")}}));
  // A missing argument is the dispatcher's argument error.
  EXPECT_FALSE(env.call("chats_save", {{"order", Json::array()}}));
}

TEST(ChatStore, NothingSavedIsLostToACutSaveOrADamagedFile) {
  Env env;
  ASSERT_TRUE(env.save({"a1", "b2"}, {"a1", "b2"}, chat("a1") + "\n" + chat("b2")));
  // A save that wrote its chat but not the order, one that left its
  // temporary file, and a chat file damaged outside the program.
  ASSERT_TRUE(sx::write_file_direct(env.dir / "n9.json", chat("n9", "新对话")));
  const std::string left = "a1.json.tmp-" + std::to_string(dead_pid()) + "-0";
  ASSERT_TRUE(sx::write_file_direct(env.dir / left, "{\"half"));
  ASSERT_TRUE(sx::write_file_direct(env.dir / "b2.json", "{\"messages\":[{\"con"));
  auto r = env.call("chats_load");
  ASSERT_TRUE(r);
  EXPECT_EQ(loaded(*r), (std::vector<std::pair<std::string, std::string>>{{"n9", chat("n9", "新对话")}, {"a1", chat("a1")}}));
  ASSERT_EQ((*r)["set_aside"].size(), 1u);
  fs::path aside = (*r)["set_aside"][0].get<std::string>();
  EXPECT_EQ(aside.parent_path(), env.dir);
  EXPECT_TRUE(aside.filename().string().starts_with("b2.unreadable-")) << aside;
  auto kept = sx::read_file(aside);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "{\"messages\":[{\"con");

  // The next save keeps the file set aside and clears the temporary one.
  ASSERT_TRUE(env.save({"n9", "a1"}, {}, ""));
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_FALSE(fs::exists(env.dir / left));
  EXPECT_EQ(loaded(*env.call("chats_load")),
            (std::vector<std::pair<std::string, std::string>>{{"n9", chat("n9", "新对话")}, {"a1", chat("a1")}}));
}

TEST(ChatStore, NothingStoredYet) {
  Env env;
  auto r = env.call("chats_load");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["present"], false);
  EXPECT_TRUE((*r)["chats"].empty());
  EXPECT_EQ((*r)["folder"], env.dir.string());
}

namespace {

// What read_chats gives, as one line of text (for a child process to hand back).
std::string shelf_text(const std::expected<sx::ChatShelf, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string out = "chats:";
  for (auto& c : r->chats) out += " " + c.id;
  return out;
}

// The tree made over to the account the child runs as, so that permission
// bits count for it (the tests may run as root, which reads anything).
void give_to_nobody(const fs::path& root) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  for (auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
}

}  // namespace

TEST(ChatStore, AFolderOrIndexThatCannotBeReadIsAnErrorNeverAnEmptyShelf) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  } cases[] = {
      {"a folder that cannot be listed", [](const fs::path& d) { fs::permissions(d, fs::perms::none); }},
      {"a folder that can be entered but not listed", [](const fs::path& d) { fs::permissions(d, fs::perms::owner_exec); }},
      {"an index that cannot be read", [](const fs::path& d) { fs::permissions(d / "index.json", fs::perms::none); }},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    sx::test::TempDir tmp;
    fs::path dir = tmp / "chats";
    ASSERT_TRUE(sx::write_chats(dir, {"a1", "b2", "c3"}, {"a1", "b2", "c3"}, {chat("a1"), chat("b2"), chat("c3")}));
    give_to_nobody(tmp.path());
    // As it reads while the folder is whole.
    auto whole = sx::test::run_unprivileged([&] { return shelf_text(sx::read_chats(dir)); });
    ASSERT_EQ(whole, std::optional<std::string>("chats: a1 b2 c3")) << c.what;
    c.spoil(dir);
    auto got = sx::test::run_unprivileged([&] { return shelf_text(sx::read_chats(dir)); });
    ASSERT_TRUE(got) << c.what;
    EXPECT_TRUE(got->starts_with("error: ")) << c.what << ": " << *got;
    EXPECT_NE(got->find("没有权限读取 " + (c.what[3] == 'i' ? (dir / "index.json").string() : dir.string())), std::string::npos)
        << c.what << ": " << *got;
    // The folder is named as the folder, not as the index in it.
    if (c.what[3] != 'i') {
      EXPECT_EQ(got->find("index.json"), std::string::npos) << c.what << ": " << *got;
    }
    // Nothing stored was touched.
    fs::permissions(dir, fs::perms::owner_all);
    fs::permissions(dir / "index.json", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names(dir), (std::vector<std::string>{"a1.json", "b2.json", "c3.json", "index.json"})) << c.what;
  }();
}

TEST(ChatStore, ASaveKeepsTheModeTheUserGaveTheFolder) {
  sx::test::TempDir tmp;
  fs::path dir = tmp / "chats";
  ASSERT_TRUE(sx::write_chats(dir, {"a1"}, {"a1"}, {chat("a1")}));
  EXPECT_EQ(mode_of(dir), 0700u);  // a new folder is the user's alone
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  ASSERT_TRUE(sx::write_chats(dir, {"b2", "a1"}, {"b2"}, {chat("b2")}));
  EXPECT_EQ(mode_of(dir), 0750u);
}

TEST(ChatStore, FilesThatAreNoChatAreSetAsideAndTold) {
  sx::test::TempDir tmp;
  fs::path dir = tmp / "chats";
  ASSERT_TRUE(sx::write_chats(dir, {"a1", "h1", "b1", "m1", "l1"}, {"a1"}, {chat("a1")}));
  const std::pair<const char*, std::string> bad[] = {
      {"h1", R"({"hello":"world"})"},
      {"b1", R"({"messages":[{"role":"user",}]})"},
      {"m1", R"({"title":"t","messages":{"0":1}})"},
      {"l1", R"({"title":"t","x":{"messages":[]}})"},
  };
  for (auto& [id, text] : bad) ASSERT_TRUE(sx::write_file_direct(dir / (std::string(id) + ".json"), text));
  auto r = sx::read_chats(dir);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(shelf_text(r), "chats: a1");
  ASSERT_EQ(r->set_aside.size(), 4u);
  // Each kept, as it was, under a name no save touches.
  ASSERT_TRUE(sx::write_chats(dir, {"a1"}, {}, {}));
  for (auto& [id, text] : bad) [&] {
    SCOPED_TRACE("id = " + ::testing::PrintToString(id));
    auto it = std::find_if(r->set_aside.begin(), r->set_aside.end(),
                           [&](auto& p) { return fs::path(p).filename().string().starts_with(std::string(id) + ".unreadable-"); });
    ASSERT_NE(it, r->set_aside.end()) << id;
    EXPECT_EQ(*sx::read_file(*it), text) << id;
  }();
}

TEST(ChatStore, AnOrderAloneIsSaved) {
  sx::test::TempDir tmp;
  fs::path dir = tmp / "chats";
  ASSERT_TRUE(sx::write_chats(dir, {"a1", "b2", "c3"}, {"a1", "b2", "c3"}, {chat("a1"), chat("b2"), chat("c3")}));
  // A chat moved to the front, then one deleted: no chat text changes.
  ASSERT_TRUE(sx::write_chats(dir, {"c3", "a1", "b2"}, {}, {}));
  EXPECT_EQ(shelf_text(sx::read_chats(dir)), "chats: c3 a1 b2");
  ASSERT_TRUE(sx::write_chats(dir, {"c3", "b2"}, {}, {}));
  EXPECT_EQ(shelf_text(sx::read_chats(dir)), "chats: c3 b2");
  EXPECT_FALSE(fs::exists(dir / "a1.json"));
}

TEST(ChatStore, OnlyAChatTheOrderDropsLosesItsFile) {
  sx::test::TempDir tmp;
  fs::path dir = tmp / "chats";
  ASSERT_TRUE(sx::write_chats(dir, {"a1", "b2"}, {"a1", "b2"}, {chat("a1"), chat("b2")}));
  // A chat file put in the folder while the page holds an older list: the
  // next save does not know it, and leaves it for the next start.
  ASSERT_TRUE(sx::write_file_direct(dir / "z9.json", chat("z9", "放进来的")));
  ASSERT_TRUE(sx::write_chats(dir, {"b2"}, {"b2"}, {chat("b2", "改过")}));
  EXPECT_FALSE(fs::exists(dir / "a1.json"));
  EXPECT_EQ(shelf_text(sx::read_chats(dir)), "chats: z9 b2");
}

TEST(ChatStore, ASaveCutShortByTheDiskLeavesTheStoredChatWhole) {
  sx::test::TempDir tmp;
  fs::path dir = tmp / "chats";
  ASSERT_TRUE(sx::write_chats(dir, {"a1"}, {"a1"}, {chat("a1", "存好的")}));
  const std::string stored = *sx::read_file(dir / "a1.json");
  auto out = sx::test::run_in_child([&] {
    // Writes past 4 KiB fail (EFBIG), as on a disk that is full.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return std::string("no limit");
    auto r = sx::write_chats(dir, {"a1"}, {"a1"}, {chat("a1", std::string(64 * 1024, 'x'))});
    return r ? std::string("saved") : r.error();
  });
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->starts_with("对话没能保存：")) << *out;
  EXPECT_EQ(*sx::read_file(dir / "a1.json"), stored);
  EXPECT_EQ(shelf_text(sx::read_chats(dir)), "chats: a1");
}

TEST(ChatStore, AnAnswerWithALoneSurrogateComesBackAsThePageWroteIt) {
  sx::test::TempDir tmp;
  fs::path dir = tmp / "chats";
  // What JSON.stringify writes for an emoji a server cut in two, beside a
  // whole one, a lone low half, and a backslash followed by "ud800".
  const std::string odd = R"(前\ud800后 \udc00 \ud83d\ude00 \\ud800 \ud800\u0041 末\udbff)";
  ASSERT_TRUE(sx::write_chats(dir, {"a1", "b2"}, {"a1", "b2"}, {chat("a1", odd), chat("b2")}));
  auto r = sx::read_chats(dir);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->set_aside.empty());
  EXPECT_TRUE(r->kept.empty());
  ASSERT_EQ(r->chats.size(), 2u);
  EXPECT_EQ(r->chats[0].text, chat("a1", odd));
  EXPECT_EQ(shelf_text(r), "chats: a1 b2");
  // Still a chat that is broken is set aside.
  ASSERT_TRUE(sx::write_file_direct(dir / "b2.json", R"({"messages":[{"role":"user","content":"\ud800)"));
  r = sx::read_chats(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(shelf_text(r), "chats: a1");
  EXPECT_EQ(r->set_aside.size(), 1u);
}

namespace {

// read_chats with a bound: a chat file that is a FIFO must not hold it up.
std::optional<std::expected<sx::ChatShelf, std::string>> read_within(const fs::path& dir) {
  auto p = std::make_shared<std::promise<std::expected<sx::ChatShelf, std::string>>>();
  auto f = p->get_future();
  std::thread([p, dir] { p->set_value(sx::read_chats(dir)); }).detach();
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return f.get();
}

}  // namespace

TEST(ChatStore, AChatFileThatIsNoFileIsKeptToldAndNeverRemoved) {
  sx::test::TempDir tmp;
  fs::path dir = tmp / "chats";
  ASSERT_TRUE(sx::write_chats(dir, {"a1", "cb", "ff"}, {"a1", "cb", "ff"}, {chat("a1"), chat("cb"), chat("ff")}));
  // cb.json a link to a drive that is not mounted, ff.json a FIFO, and a
  // FIFO the index never named.
  fs::remove(dir / "cb.json");
  fs::create_symlink(tmp / "unmounted" / "cb.json", dir / "cb.json");
  fs::remove(dir / "ff.json");
  ASSERT_EQ(::mkfifo((dir / "ff.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "zz.json").c_str(), 0600), 0);
  auto r = read_within(dir);
  ASSERT_TRUE(r) << "reading blocked on a FIFO";
  ASSERT_TRUE(*r) << (*r).error();
  auto& shelf = **r;
  EXPECT_EQ(shelf_text(*r), "chats: a1");
  EXPECT_TRUE(shelf.set_aside.empty());
  std::vector<std::string> waiting = shelf.waiting, kept = shelf.kept;
  std::sort(waiting.begin(), waiting.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(waiting, (std::vector<std::string>{"cb", "ff", "zz"}));
  EXPECT_EQ(kept, waiting);
  // The page keeps naming them; the saves leave them as they are, and
  // remove only temporary files of saves of their own.
  const std::string dead = std::to_string(dead_pid());
  // (A number past any process's is no process's.)
  for (const char* name : {"keep.json.tmp-mine", "a1.json.tmp-1-0", "index.json.tmp-9999999999999999999-1"})
    ASSERT_TRUE(sx::write_file_direct(dir / name, "mine"));
  for (std::string name : {"a1.json.tmp-" + dead + "-7", "index.json.tmp-" + dead + "-0",
                           "a1.json.tmp-" + std::to_string(::getpid()) + "-99", "cb.unreadable-5.json.tmp-" + dead + "-0"})
    ASSERT_TRUE(sx::write_file_direct(dir / name, "{"));
  ASSERT_TRUE(sx::write_chats(dir, {"a1", "cb", "ff", "zz"}, {"a1"}, {chat("a1", "又问")}));
  EXPECT_EQ(names(dir), (std::vector<std::string>{"a1.json", "a1.json.tmp-1-0", "cb.json", "ff.json", "index.json",
                                                  "index.json.tmp-9999999999999999999-1", "keep.json.tmp-mine",
                                                  "zz.json"}));
  EXPECT_TRUE(fs::is_symlink(dir / "cb.json"));
  EXPECT_TRUE(fs::is_fifo(dir / "ff.json"));
  // The drive is back: the chat is read again.
  fs::create_directories(tmp / "unmounted");
  ASSERT_TRUE(sx::write_file_direct(tmp / "unmounted" / "cb.json", chat("cb", "在另一个盘上")));
  r = read_within(dir);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(shelf_text(*r), "chats: a1 cb");
  // A save of it writes where the link points; the link stays.
  ASSERT_TRUE(sx::write_chats(dir, {"a1", "cb", "ff", "zz"}, {"cb"}, {chat("cb", "改过")}));
  EXPECT_TRUE(fs::is_symlink(dir / "cb.json"));
  EXPECT_EQ(*sx::read_file(tmp / "unmounted" / "cb.json"), chat("cb", "改过"));
}

TEST(ChatStore, AChatFileWithoutPermissionStaysAndIsReadOnceItMayBe) {
  sx::test::TempDir tmp;
  fs::path dir = tmp / "chats";
  ASSERT_TRUE(sx::write_chats(dir, {"a1", "b2"}, {"a1", "b2"}, {chat("a1"), chat("b2")}));
  give_to_nobody(tmp.path());
  fs::permissions(dir / "b2.json", fs::perms::none);
  auto got = sx::test::run_unprivileged([&] {
    auto r = sx::read_chats(dir);
    if (!r) return "error: " + r.error();
    std::string out = shelf_text(r) + " waiting:";
    for (auto& id : r->waiting) out += " " + id;
    return out + " aside:" + std::to_string(r->set_aside.size());
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "chats: a1 waiting: b2 aside:0");
  // Left under its own name: once the user gives the permission back, the
  // next start reads it.
  fs::permissions(dir / "b2.json", fs::perms::owner_read | fs::perms::owner_write);
  got = sx::test::run_unprivileged([&] { return shelf_text(sx::read_chats(dir)); });
  EXPECT_EQ(got, std::optional<std::string>("chats: a1 b2"));
}

namespace {

// `levels` lists, one inside the other.
std::string nest(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

TEST(ChatStore, EntriesThatAreNoMessagesAreReadAroundAndTheFileCopiedFirst) {
  sx::test::TempDir tmp;
  fs::path dir = tmp / "chats";
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::pair<const char*, std::string> cases[] = {
      {"n1", R"({"title":"odd","messages":[null]})"},
      {"n2", R"({"title":"odd","messages":[{"role":"user","content":"q","attachments":[null]}]})"},
      {"n3", R"({"title":"odd","messages":[{"role":"assistant","content":"a","steps":[null]}]})"},
      {"n4", R"({"title":"odd","messages":[{"role":"user","content":"q"},"text",[1],{"content":"no role"}]})"},
      {"n5", R"({"title":"odd","messages":[{"role":"assistant","steps":{"0":1}}]})"},
      // Content the page never writes: no text, or nested past any depth it uses.
      {"o1", R"({"title":"odd","messages":[{"role":"assistant","content":)" + deep + "}]}"},
      {"o2", R"({"title":"odd","messages":[{"role":"user","content":5}]})"},
      {"o3", R"({"title":"odd","messages":[{"role":"user","content":{"text":"q"}}]})"},
      {"o4", R"({"title":)" + deep + R"(,"messages":[]})"},
      {"o5", R"({"messages":[{"role":"assistant","content":"a","steps":[{"name":)" + deep + "}]}]}"},
      // One part the page cannot show beside the words it can (the page keeps
      // the message and drops that part alone): a step's arguments or an
      // attachment's field 40 levels deep, a number for the answer's text;
      // and a step's arguments one level past the page's depth.
      {"p1", R"({"messages":[{"role":"user","content":"问"},{"role":"assistant","content":"答","steps":[{"name":"x","args":)" +
                 nest(40) + "}]}]}"},
      {"p2", R"({"messages":[{"role":"user","content":"问","attachments":[{"name":"a.txt","meta":)" + nest(40) + "}]}]}"},
      {"p3", R"({"messages":[{"role":"user","content":"问"},{"role":"assistant","content":12345}]})"},
      {"p4", R"({"messages":[{"role":"assistant","content":"答","steps":[{"name":"x","args":)" + nest(28) + "}]}]}"},
  };
  // The deepest the page shows: the file's top, its messages, a message, its
  // steps, a step and 27 levels of arguments make 32 (the page counts alike).
  const std::string fine =
      R"({"title":"ok","messages":[{"role":"user","content":"q","attachments":[{"name":"a"}]},)"
      R"({"role":"assistant","content":"a","steps":[{"name":"x","result":"[null]","args":{"a":[{"b":[1]}]}}],"stats":"role"},)"
      R"({"role":"assistant","content":"a","steps":[{"name":"x","args":)" + nest(27) + R"(}]},)"
      R"({"role":"assistant","content":null}]})";
  std::vector<std::string> ids{"ok"};
  for (auto& c : cases) ids.push_back(c.first);
  ASSERT_TRUE(sx::write_chats(dir, ids, {"ok"}, {fine}));
  for (auto& [id, text] : cases) ASSERT_TRUE(sx::write_file_direct(dir / (std::string(id) + ".json"), text));
  auto r = sx::read_chats(dir);
  ASSERT_TRUE(r) << r.error();
  // Every chat is read (the page leaves out what it cannot show)...
  EXPECT_EQ(shelf_text(r), "chats: ok n1 n2 n3 n4 n5 o1 o2 o3 o4 o5 p1 p2 p3 p4");
  EXPECT_TRUE(r->set_aside.empty());
  // ... and each odd one is first copied aside as it was.
  ASSERT_EQ(r->copied.size(), std::size(cases));
  for (auto& [id, text] : cases) [&] {
    SCOPED_TRACE("id = " + ::testing::PrintToString(id));
    auto it = std::find_if(r->copied.begin(), r->copied.end(),
                           [&](auto& p) { return fs::path(p).filename().string().starts_with(std::string(id) + ".unreadable-"); });
    ASSERT_NE(it, r->copied.end()) << id;
    EXPECT_EQ(*sx::read_file(*it), text) << id;
    EXPECT_EQ(*sx::read_file(dir / (std::string(id) + ".json")), text) << id;
  }();

  // The page has not saved them yet: the next start makes no second copy.
  // A copy of other content (here of the same size) is no copy of the file.
  for (auto& p : r->copied) fs::remove(p);
  std::vector<std::string> want_copied, want_asides;
  for (auto& [id, text] : cases) {
    std::string other = text;
    other.back() = ' ';
    for (auto& [n, t] : {std::pair{".unreadable-4.json", other}, std::pair{".unreadable-5.json", text}}) [&] {
      SCOPED_TRACE("n = " + ::testing::PrintToString(n));
      ASSERT_TRUE(sx::write_file_direct(dir / (id + std::string(n)), t));
      want_asides.push_back(id + std::string(n));
    }();
    want_copied.push_back(id + std::string(".unreadable-5.json"));
  }
  auto again = sx::read_chats(dir);
  ASSERT_TRUE(again) << again.error();
  std::vector<std::string> copied, asides;
  for (auto& p : again->copied) copied.push_back(fs::path(p).filename().string());
  for (auto& n : names(dir))
    if (n.find(".unreadable-") != std::string::npos) asides.push_back(n);
  EXPECT_EQ(copied, want_copied);
  EXPECT_EQ(asides, want_asides);
}

namespace {

// Folders under every name a copy kept aside of `of` could take in the next
// minutes: writing the copy then fails, whoever runs the test (a folder
// cannot be replaced by a file, not even by root).
void block_copies(const fs::path& dir, const std::string& of) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto t = now - 2; t < now + 300; ++t) fs::create_directories(dir / (of + ".unreadable-" + std::to_string(t) + ".json"));
}

std::vector<std::string> copies_in(const fs::path& dir, const std::string& of) {
  std::vector<std::string> out;
  for (auto& n : names(dir))
    if (n.starts_with(of + ".unreadable-") && fs::is_regular_file(dir / n)) out.push_back(n);
  return out;
}

}  // namespace

TEST(ChatStore, AByteOrderMarkOrAByteThatIsNoUtf8KeepsTheChatListed) {
  sx::test::TempDir tmp;
  fs::path dir = tmp / "chats";
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* id;
    std::string file, read;  // as stored, as the page gets it
    bool copied;
  } cases[] = {
      {"bo", bom + chat("bo", "编辑器存的"), chat("bo", "编辑器存的"), false},
      {"iv", chat("iv", "坏\xff字节"), chat("iv", "坏\xEF\xBF\xBD字节"), true},
      {"ic", chat("ic", "半个\xE4\xB8"), chat("ic", "半个\xEF\xBF\xBD"), true},
      {"bi", bom + chat("bi", "\xC0\xAF"), chat("bi", "\xEF\xBF\xBD\xEF\xBF\xBD"), true},
      {"bn", bom + R"({"title":"t","messages":[null]})", R"({"title":"t","messages":[null]})", true},
  };
  std::vector<std::string> ids;
  for (auto& c : cases) ids.push_back(c.id);
  ASSERT_TRUE(sx::write_chats(dir, ids, {}, {}));
  for (auto& c : cases) ASSERT_TRUE(sx::write_file_direct(dir / (std::string(c.id) + ".json"), c.file));
  for (int start = 0; start < 2; ++start) {
    auto r = sx::read_chats(dir);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(shelf_text(r), "chats: bo iv ic bi bn") << start;
    EXPECT_TRUE(r->set_aside.empty());
    EXPECT_TRUE(r->kept.empty());
    EXPECT_EQ(r->recoded, (std::vector<std::string>{"iv", "ic", "bi"}));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      auto& c = cases[i];
      EXPECT_EQ(r->chats[i].text, c.read) << c.id;
      // The file is untouched, and one copy of it as it was is kept, however
      // often it is read before the page saves it.
      EXPECT_EQ(*sx::read_file(dir / (std::string(c.id) + ".json")), c.file) << c.id;
      auto copies = copies_in(dir, c.id);
      EXPECT_EQ(copies.size(), c.copied ? 1u : 0u) << c.id;
      if (c.copied && copies.size() == 1) {
        EXPECT_EQ(*sx::read_file(dir / copies[0]), c.file) << c.id;
      }
    }
  }
  // A file that is no chat, with such a byte, is still set aside as it was.
  ASSERT_TRUE(sx::write_file_direct(dir / "iv.json", "{\"x\":\"\xff\"}"));
  auto r = sx::read_chats(dir);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->set_aside.size(), 1u);
  EXPECT_EQ(*sx::read_file(r->set_aside[0]), "{\"x\":\"\xff\"}");
}

TEST(ChatStore, ADamagedIndexIsCopiedBeforeASaveReplacesIt) {
  for (bool read_first : {true, false}) [&] {
    SCOPED_TRACE("read_first = " + ::testing::PrintToString(read_first));
    sx::test::TempDir tmp;
    fs::path dir = tmp / "chats";
    ASSERT_TRUE(sx::write_chats(dir, {"a1", "b2"}, {"a1", "b2"}, {chat("a1"), chat("b2")}));
    const std::string damaged = "this is { not json";
    ASSERT_TRUE(sx::write_file_direct(dir / "index.json", damaged));
    if (read_first) {
      for (int start = 0; start < 2; ++start) {
        auto r = sx::read_chats(dir);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->chats.size(), 2u);
        // Told with the copy, made once.
        ASSERT_EQ(copies_in(dir, "index").size(), 1u);
        EXPECT_EQ(fs::path(r->index_copied).filename(), copies_in(dir, "index")[0]);
      }
    }
    // A save made without reading it first keeps the copy too.
    ASSERT_TRUE(sx::write_chats(dir, {"b2", "a1"}, {}, {})) << read_first;
    auto copies = copies_in(dir, "index");
    ASSERT_EQ(copies.size(), 1u) << read_first;
    EXPECT_EQ(*sx::read_file(dir / copies[0]), damaged);
    auto r = sx::read_chats(dir);
    ASSERT_TRUE(r);
    EXPECT_EQ(shelf_text(r), "chats: b2 a1");
    EXPECT_EQ(r->index_copied, "");
    // The copy's name is no chat's, and no save removes it.
    ASSERT_TRUE(sx::write_chats(dir, {"a1"}, {}, {}));
    EXPECT_EQ(copies_in(dir, "index"), copies);
  }();
}

// The store hands the page no chat whose odd original it could not copy, and
// replaces no damaged index it could not copy: the page would save over the
// only copy.
TEST(ChatStore, NothingIsHandedOverOrReplacedWhenItsCopyCannotBeMade) {
  sx::test::TempDir tmp;
  fs::path dir = tmp / "chats";
  const std::pair<const char*, std::string> cases[] = {
      {"n1", R"({"title":"odd","messages":[null]})"},
      {"iv", chat("iv", "\xff")},
  };
  ASSERT_TRUE(sx::write_chats(dir, {"a1", "n1", "iv"}, {"a1"}, {chat("a1")}));
  for (auto& [id, text] : cases) [&] {
    SCOPED_TRACE("id = " + ::testing::PrintToString(id));
    ASSERT_TRUE(sx::write_file_direct(dir / (std::string(id) + ".json"), text));
    block_copies(dir, id);
  }();
  ASSERT_TRUE(sx::write_file_direct(dir / "index.json", "{\"order\":"));
  block_copies(dir, "index");
  auto r = sx::read_chats(dir);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(shelf_text(r), "chats: a1");
  std::vector<std::string> kept = r->kept;
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"iv", "n1"}));
  EXPECT_TRUE(r->copied.empty());
  EXPECT_TRUE(r->recoded.empty());
  EXPECT_EQ(r->index_copied, "");
  auto saved = sx::write_chats(dir, {"a1", "n1", "iv"}, {"a1"}, {chat("a1", "又问")});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("对话没能保存：")) << saved.error();
  EXPECT_EQ(*sx::read_file(dir / "index.json"), "{\"order\":");
  for (auto& [id, text] : cases) EXPECT_EQ(*sx::read_file(dir / (std::string(id) + ".json")), text) << id;
}

TEST(ChatStore, ASaveRemovesOnlyLeftoversItCouldHaveWritten) {
  sx::test::TempDir tmp;
  fs::path dir = tmp / "chats";
  ASSERT_TRUE(sx::write_chats(dir, {"a1", "good", "gone"}, {"a1", "good", "gone"}, {chat("a1"), chat("good"), chat("gone")}));
  std::string pid_max = "32768";
  if (auto t = sx::read_file("/proc/sys/kernel/pid_max")) pid_max = sx::trim_ascii(*t);
  const std::string past = std::to_string(std::stoll(pid_max) + 1);
  const std::string dead = std::to_string(dead_pid());
  const std::vector<std::string> users = {
      "notes.json.tmp-4000000-7",           // of no chat the store knows
      "notes.json.tmp-" + dead + "-0",      // the same, with a process number it could have had
      "good.json.tmp-99999999-1",           // a process number past any this system gives
      "a1.json.tmp-" + past + "-0",
      "a1.json.tmp-0" + dead + "-0",        // no number written so
      "a1.json.tmp-" + dead + "-01",
      "x.unreadable-5.json.tmp-" + dead + "-0",
  };
  const std::vector<std::string> ours = {"a1.json.tmp-" + dead + "-3", "gone.json.tmp-" + dead + "-0",
                                         "index.json.tmp-" + dead + "-12", "index.unreadable-7.json.tmp-" + dead + "-0",
                                         "good.unreadable-5.json.tmp-" + dead + "-0"};
  for (auto& n : users) ASSERT_TRUE(sx::write_file_direct(dir / n, "mine"));
  for (auto& n : ours) ASSERT_TRUE(sx::write_file_direct(dir / n, "{"));
  // "gone" leaves the list with this save.
  ASSERT_TRUE(sx::write_chats(dir, {"a1", "good"}, {}, {}));
  for (auto& n : users) EXPECT_TRUE(fs::exists(dir / n)) << n;
  for (auto& n : ours) EXPECT_FALSE(fs::exists(dir / n)) << n;
}

namespace {

// The most this process has held in memory so far.
long peak_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The bytes this process has read from files and pipes so far.
std::uintmax_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uintmax_t n = 0;
  while (io >> key >> n)
    if (key == "rchar:") return n;
  return 0;
}

}  // namespace

// An index far larger than any order of chats (valid JSON padded with
// spaces; a gigabyte of NUL bytes, as a file system can leave after a crash)
// is never read whole nor copied: it is moved aside as it is, the chats list
// newest first, and the next save writes the order anew.
TEST(ChatStore, AnIndexFarLargerThanAnyOrderIsMovedAsideUnread) {
  constexpr std::uintmax_t kGiB = std::uintmax_t{1} << 30;
  auto nuls = [](const fs::path& f) {
    ASSERT_TRUE(sx::write_file_direct(f, ""));
    ASSERT_EQ(::truncate(f.c_str(), kGiB), 0);
  };
  struct Case {
    const char* what;
    bool read_first;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"valid JSON padded with 2 MiB of spaces", true,
       [](const fs::path& f) { ASSERT_TRUE(sx::write_file_direct(f, R"({"order":["a1","b2"]})" + std::string(2 << 20, ' '))); }},
      // Sparse: the test takes no disk for them.
      {"1 GiB of NUL bytes", true, nuls},
      {"valid JSON, then NUL bytes to 1 GiB", true,
       [](const fs::path& f) {
         ASSERT_TRUE(sx::write_file_direct(f, R"({"order":["a1","b2"]})"));
         ASSERT_EQ(::truncate(f.c_str(), kGiB), 0);
       }},
      {"1 GiB of NUL bytes met first by a save", false, nuls},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    sx::test::TempDir tmp;
    fs::path dir = tmp / "chats";
    ASSERT_TRUE(sx::write_chats(dir, {"a1", "b2", "gone"}, {"a1", "b2", "gone"}, {chat("a1"), chat("b2"), chat("gone")}));
    // b2 is the newer chat; the index named a1 first.
    auto now = fs::file_time_type::clock::now();
    fs::last_write_time(dir / "a1.json", now - std::chrono::hours(2));
    fs::last_write_time(dir / "b2.json", now - std::chrono::hours(1));
    fs::remove(dir / "gone.json");
    c.make(dir / "index.json");
    const auto size = fs::file_size(dir / "index.json");
    struct stat was {};
    ASSERT_EQ(::stat((dir / "index.json").c_str(), &was), 0);
    const long peak = peak_kib();
    const auto read_before = bytes_read();
    if (c.read_first) {
      auto r = sx::read_chats(dir);
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(shelf_text(r), "chats: b2 a1") << c.what;
      EXPECT_TRUE(r->present) << c.what;
      // Told, with the name it now has: the same file, moved.
      ASSERT_TRUE(fs::path(r->index_copied).filename().string().starts_with("index.unreadable-")) << c.what << ": " << r->index_copied;
      struct stat now_at {};
      ASSERT_EQ(::stat(r->index_copied.c_str(), &now_at), 0) << c.what;
      EXPECT_EQ(now_at.st_ino, was.st_ino) << c.what;
      EXPECT_FALSE(fs::exists(dir / "index.json")) << c.what;
    }
    ASSERT_TRUE(sx::write_chats(dir, {"a1", "b2"}, {}, {})) << c.what;
    EXPECT_LT(bytes_read() - read_before, std::uintmax_t{1} << 20) << c.what;
    EXPECT_LT(peak_kib() - peak, 64 * 1024) << c.what;
    // One file of that size, kept as it was; the order written anew.
    std::vector<std::string> large;
    for (auto& n : names(dir))
      if (fs::file_size(dir / n) >= size) large.push_back(n);
    ASSERT_EQ(large.size(), 1u) << c.what;
    EXPECT_TRUE(large[0].starts_with("index.unreadable-")) << c.what << ": " << large[0];
    EXPECT_EQ(fs::file_size(dir / large[0]), size) << c.what;
    auto r = sx::read_chats(dir);
    ASSERT_TRUE(r);
    EXPECT_EQ(shelf_text(r), "chats: a1 b2") << c.what;
    EXPECT_EQ(r->index_copied, "") << c.what;
  }();

  // One that cannot be moved aside is not written over, and the save says so.
  sx::test::TempDir tmp;
  fs::path dir = tmp / "chats";
  ASSERT_TRUE(sx::write_chats(dir, {"a1"}, {"a1"}, {chat("a1")}));
  nuls(dir / "index.json");
  block_copies(dir, "index");
  auto r = sx::read_chats(dir);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(shelf_text(r), "chats: a1");
  EXPECT_EQ(r->index_copied, "");
  auto saved = sx::write_chats(dir, {"a1"}, {"a1"}, {chat("a1", "又问")});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("对话没能保存：")) << saved.error();
  EXPECT_EQ(fs::file_size(dir / "index.json"), kGiB);
}
