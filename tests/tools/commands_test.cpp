// The tool commands as the page calls them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "support/helper_copy.hpp"
#include "support/proc_scan.hpp"
#include "support/test_app.hpp"
#include "tools/dispatch.hpp"
#include "tools/file_tools.hpp"
#include "tools/tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sx::Json;

// Sends a call as the page does; its answer comes later.
std::future<sx::CmdResult> start(sx::App& app, const std::string& name, Json args) {
  // Built on the first call and shared by every later one in the program, so the commands are
  // registered only once.
  static const sx::CommandTable table = [] {
    sx::CommandTable t;
    sx::register_tools_commands(t);
    return t;
  }();
  // The answer may come after start has returned, so the callback shares ownership of the promise
  // and keeps it alive until then.
  auto prom = std::make_shared<std::promise<sx::CmdResult>>();
  bool known = sx::command_dispatcher(app, table, {name, std::move(args), {}, [prom](sx::CmdResult r) {
                                                      prom->set_value(std::move(r));
                                                    }});
  EXPECT_TRUE(known) << name;
  return prom->get_future();
}

sx::CmdResult call(sx::App& app, const std::string& name, Json args) {
  auto f = start(app, name, std::move(args));
  // An ASSERT cannot stand here, since it returns no value from a function that must return one.
  EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
  return f.get();
}

TEST(ArgIntOr, Kinds) {
  // Numbers are cut toward zero and clamped to the range: 3.9 gives 3, -2 gives 0, 1e30 gives
  // UINT64_MAX. Strings must be digits with at most a leading plus, and one that does not fit
  // falls back instead of clamping, so "-5" and the twenty nines give the default. The default 9
  // is no other case's result, which keeps a fallback recognisable.
  struct {
    Json v;
    std::uint64_t want;
  } cases[] = {{7, 7},        {-2, 0},         {3.9, 3},          {-1.5, 0},           {1e30, UINT64_MAX},
               {"4", 4},      {"+5", 5},       {"-5", 9},         {" 5", 9},           {"", 9},
               {"99999999999999999999", 9},    {true, 9},          {nullptr, 9},        {Json::array(), 9}};
  for (const auto& c : cases) EXPECT_EQ(sx::arg_int_or(Json{{"k", c.v}}, "k", 9), c.want) << c.v.dump();
  // A missing key and arguments that are null as a whole also give the default.
  EXPECT_EQ(sx::arg_int_or(Json::object(), "k", 9), 9u);
  EXPECT_EQ(sx::arg_int_or(Json(nullptr), "k", 9), 9u);
}

TEST(AgentTool, NamesDefaultsAndLevels) {
  sx::test::TestApp t;
  sx::test::TempDir d;
  const std::string ws = d.path().string();
  // Five nested folders go deeper than either depth asked for below, so depth 3 and depth 4 cut
  // the tree at different places.
  for (int i = 0; i < 5; ++i) sx::test::put_file(d / "a/b/c/d/e" / ("f" + std::to_string(i)), "");

  // Null args stand for an empty set: the path defaults to the work folder and the depth to 3.
  auto listed = call(t.app, "agent_tool", {{"ws", ws}, {"name", "list_files"}, {"args", nullptr}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, *sx::exec_list_files(ws, "", 3));
  auto four = call(t.app, "agent_tool", {{"ws", ws}, {"name", "list_files"}, {"args", {{"depth", "4"}}}});
  EXPECT_EQ(*four, *sx::exec_list_files(ws, "", 4));
  // -2 is clamped to 0 and does not fall back to 3, yet the first level is still listed.
  auto neg = call(t.app, "agent_tool", {{"ws", ws}, {"name", "list_files"}, {"args", {{"depth", -2}}}});
  EXPECT_EQ(*neg, ws + "：\na/");

  // Names must match exactly, including case and trailing spaces. The body is a lambda so that a
  // failed ASSERT leaves only this round and the other names are still tried.
  for (const char* bad : {"Read_file", "read_file ", "update_plan"}) [&] {
    SCOPED_TRACE("bad = " + ::testing::PrintToString(bad));
    auto r = call(t.app, "agent_tool", {{"ws", ws}, {"name", bad}, {"args", Json::object()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("没有这个工具：") + bad);
  }();
  // A missing top-level argument is the dispatcher's argument error.
  EXPECT_FALSE(call(t.app, "agent_tool", {{"ws", ws}, {"name", "list_files"}}));

  auto wrote = call(t.app, "agent_tool",
                    {{"ws", ws}, {"name", "write_file"}, {"args", {{"path", "n.txt"}, {"content", "hi"}}}});
  // Text without a final newline still counts as one line.
  EXPECT_EQ(*wrote, "已创建 " + ws + "/n.txt（1 行）");
  // The content is missing as well, but the answer is the level's refusal.
  auto ro = call(t.app, "agent_tool", {{"ws", ws}, {"name", "write_file"}, {"args", {{"path", "m.txt"}}}, {"level", "read"}});
  EXPECT_EQ(ro.error(), "当前是「仅限查看」权限，不能修改文件或执行命令。请把修改方案告诉用户。");
  EXPECT_FALSE(fs::exists(d / "m.txt"));
  // Without a level the call is confined to the work folder.
  auto out = call(t.app, "agent_tool", {{"ws", ws + "/a"}, {"name", "read_file"}, {"args", {{"path", "../n.txt"}}}});
  EXPECT_EQ(out.error(), sx::outside_refusal(sx::ToolLevel::Ws));
  // The same path that was just refused: only the level differs, so it alone lifts the
  // confinement.
  auto full = call(t.app, "agent_tool",
                   {{"ws", ws + "/a"}, {"name", "read_file"}, {"args", {{"path", "../n.txt"}}}, {"level", "full"}});
  EXPECT_TRUE(full) << full.error();

  auto cmd = call(t.app, "agent_tool", {{"ws", ws}, {"name", "run_command"}, {"args", {{"command", "echo hi"}, {"timeout", 3.9}}}});
  EXPECT_EQ(*cmd, "退出码：0\n输出：\nhi\n");
}

TEST(AgentResolve, AnswersAtOnce) {
  sx::test::TestApp t;
  // The path is worked out as text: "src/.." cancels out without src having to exist. Comparing
  // the dump also pins the order of the keys.
  auto r = call(t.app, "agent_resolve", {{"ws", "/home/u/proj"}, {"path", "src/../README.md"}});
  EXPECT_EQ(r->dump(), R"({"path":"/home/u/proj/README.md","inside":true,"exists":false})");
}

TEST(AgentPickFolder, ChosenOrNull) {
  sx::test::TestApp t;
  t.dialogs.next_folder = "/tmp/some where";
  EXPECT_EQ(*call(t.app, "agent_pick_folder", Json::object()), "/tmp/some where");
  // An empty choice is how the dialog reports a cancel; the command answers it with a successful
  // null, not an error.
  t.dialogs.next_folder.reset();
  EXPECT_TRUE(call(t.app, "agent_pick_folder", Json::object())->is_null());
}

TEST(AgentCopyFile, FoldersReplaceAndConfinement) {
  sx::test::TestApp t;
  sx::test::TempDir d;
  sx::test::put_file(d / "works/pic.png", "PNGDATA");
  ::chmod((d / "works/pic.png").c_str(), 0640);
  // The source lies in works, beside ws and not in it, so the first copy also shows that only the
  // destination is confined.
  const std::string ws = (d / "ws").string();
  fs::create_directories(ws);
  // Neither assets nor deep exists yet; the copy has to make both.
  const std::string dst = ws + "/assets/deep/pic.png";
  auto r = call(t.app, "agent_copy_file", {{"src", (d / "works/pic.png").string()}, {"dst", dst}, {"ws", ws}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, dst);
  EXPECT_EQ(sx::test::file_bytes(dst), "PNGDATA");
  // These are the bits of 0640, taken over from the source.
  EXPECT_EQ(fs::status(dst).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  sx::test::put_file(d / "works/pic.png", "NEW");
  EXPECT_TRUE(call(t.app, "agent_copy_file", {{"src", (d / "works/pic.png").string()}, {"dst", dst}, {"ws", ws}}));
  EXPECT_EQ(sx::test::file_bytes(dst), "NEW");

  auto missing = call(t.app, "agent_copy_file", {{"src", (d / "none").string()}, {"dst", dst}, {"ws", ws}});
  EXPECT_TRUE(missing.error().starts_with("复制失败：")) << missing.error();
  auto outside = call(t.app, "agent_copy_file", {{"src", (d / "works/pic.png").string()}, {"dst", (d / "elsewhere.png").string()}, {"ws", ws}});
  EXPECT_EQ(outside.error(), sx::outside_refusal(sx::ToolLevel::Ws));
  EXPECT_FALSE(fs::exists(d / "elsewhere.png"));
  // No ws is given here: at level full the copy needs none.
  auto anywhere = call(t.app, "agent_copy_file",
                       {{"src", (d / "works/pic.png").string()}, {"dst", (d / "elsewhere.png").string()}, {"level", "full"}});
  EXPECT_TRUE(anywhere) << anywhere.error();
  auto ro = call(t.app, "agent_copy_file", {{"src", (d / "works/pic.png").string()}, {"dst", dst}, {"ws", ws}, {"level", "read"}});
  EXPECT_FALSE(ro);
  // A device that never runs out of bytes: it has to be refused by its type, as reading it to the
  // end would never finish.
  auto pipe = call(t.app, "agent_copy_file", {{"src", "/dev/zero"}, {"dst", dst}, {"ws", ws}});
  EXPECT_EQ(pipe.error(), "复制失败：不是普通文件");
}

TEST(ChatTools, ReadListWriteRun) {
  sx::test::TestApp t;
  sx::test::TempDir d;
  sx::test::put_file(d / "f/a.txt", "alpha");
  // Reading a folder answers with its listing, the same text tool_list_dir gives.
  EXPECT_EQ(*call(t.app, "tool_read_file", {{"path", (d / "f").string()}}), *call(t.app, "tool_list_dir", {{"path", (d / "f").string()}}));
  EXPECT_TRUE(call(t.app, "tool_list_dir", {{"path", (d / "none").string()}}).error().starts_with("打不开文件夹："));

  const std::string deep = (d / "x/y/z.txt").string();
  // The spaces around the path are trimmed, in the answer too. The count is of characters: these
  // two take six bytes in UTF-8.
  EXPECT_EQ(*call(t.app, "tool_write_file", {{"path", " " + deep + " "}, {"content", "你好"}}), "已写入 " + deep + "（2 字）");
  EXPECT_EQ(sx::test::file_bytes(deep), "你好");
  // Empty content is a valid write and empties the existing file.
  EXPECT_EQ(*call(t.app, "tool_write_file", {{"path", deep}, {"content", ""}}), "已写入 " + deep + "（0 字）");
  EXPECT_EQ(sx::test::file_bytes(deep), "");

  // A bare file name goes into the current folder.
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(d.path().c_str()), 0);
  auto bare = call(t.app, "tool_write_file", {{"path", "bare.txt"}, {"content", "b"}});
  // The current folder belongs to the whole process, so it is put back before the checks and
  // before the temporary folder is removed.
  EXPECT_EQ(::chdir(cwd), 0);
  ::free(cwd);
  EXPECT_EQ(*bare, "已写入 bare.txt（1 字）");
  EXPECT_EQ(sx::test::file_bytes(d / "bare.txt"), "b");

  // Root may write into a read-only folder, so the refusal can only be seen as another user.
  if (::geteuid() != 0) {
    fs::create_directories(d / "ro");
    ::chmod((d / "ro").c_str(), 0555);
    auto denied = call(t.app, "tool_write_file", {{"path", (d / "ro/f.txt").string()}, {"content", "x"}});
    EXPECT_TRUE(denied.error().starts_with("写入失败：")) << denied.error();
    ::chmod((d / "ro").c_str(), 0755);
  }
  EXPECT_EQ(*call(t.app, "tool_run_command", {{"command", "echo hi"}}), "退出码：0\n输出：\nhi\n");
}

// The page's stop ends a running command at once, drops one still waiting
// for a free slot (it never runs later), and the page's other calls never
// wait behind running commands.
TEST(ChatTools, StoppedCallsEndOrNeverRunAndOthersDoNotWait) {
  sx::test::TestApp t;
  sx::test::TempDir d;
  sx::test::put_file(d / "f/a.txt", "alpha");
  // One slot for blocking jobs and one for commands: the smallest program
  // where a command could hold up the rest.
  sx::Runtime rt(16, 1, 1);
  sx::App app{t.state, rt, t.events, t.ui, t.dialogs, t.opener, t.windows};
  const std::string marks = (d / "marks").string();
  // sleep accepts fractions, so the tag rides along as decimals of a 60 s sleep and makes the
  // process findable. With exec the shell itself becomes that sleep.
  const std::string tag = "60." + sx::test::fresh_tag();

  auto running = start(app, "tool_run_command", {{"command", "exec sleep " + tag}, {"callId", "run-1"}});
  // The command's group as this program numbers it (inside the commands'
  // process space the shell sees another number).
  const pid_t group = sx::test::group_of_tagged(tag);
  // Finding the group also proves that run-1 holds the only command slot, so run-2 has to queue.
  ASSERT_GT(group, 0);
  // Goes through the other command name on purpose: both share the one slot. The marks file would
  // show it if this command ever ran.
  auto queued = start(app, "agent_tool",
                      {{"ws", d.path().string()}, {"name", "run_command"}, {"args", {{"command", "echo ran >> '" + marks + "'"}}},
                       {"callId", "run-2"}});

  auto listed = start(app, "tool_list_dir", {{"path", (d / "f").string()}});
  ASSERT_EQ(listed.wait_for(30s), std::future_status::ready) << "a folder listing waited behind a command";
  EXPECT_TRUE(listed.get());

  // The waiting call is cancelled first. Ending run-1 before it would free the slot and could let
  // run-2 start.
  EXPECT_TRUE(sx::cancel_call("run-2"));
  ASSERT_EQ(queued.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(queued.get().error(), "已取消");
  // The sleep outlasts the 30 s wait below, so only the cancel can bring the answer in time.
  EXPECT_TRUE(sx::cancel_call("run-1"));
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(running.get().error(), "已取消");
  EXPECT_TRUE(sx::test::group_gone_within(group, 5s)) << "the stopped command runs on";
  EXPECT_FALSE(sx::cancel_call("run-1")) << "an answered call is forgotten";

  // The slot is free again: a later command runs, the dropped one never did.
  EXPECT_EQ(*call(app, "tool_run_command", {{"command", "echo later >> '" + marks + "'"}}), "退出码：0\n（没有输出）");
  // Had the dropped command run, its "ran" line would be in the file too.
  EXPECT_EQ(sx::test::file_bytes(marks), "later\n");
  rt.shutdown();
}

}  // namespace

// A command that waits for a free slot is told of its time-out when that
// time-out, counted from the call, has passed, not after the room left for
// a kill.
TEST(ChatTools, AQueuedCommandIsToldOfItsTimeOutAtItsBound) {
  sx::test::TestApp t;
  sx::test::TempDir d;
  sx::Runtime rt(16, 1, 1);
  sx::App app{t.state, rt, t.events, t.ui, t.dialogs, t.opener, t.windows};
  const std::string marks = (d / "marks").string();
  // Holds the only command slot for 60 s, well past the 5 s time-out of the queued call.
  auto running = start(app, "tool_run_command", {{"command", "exec sleep 60"}, {"callId", "run-1"}});
  // Gives the first command time to take the slot before the second is sent.
  std::this_thread::sleep_for(300ms);
  // Taken before the call, because the time-out counts from there and not from the moment a slot
  // is free.
  const auto t0 = std::chrono::steady_clock::now();
  auto queued = start(app, "agent_tool",
                      {{"ws", d.path().string()}, {"name", "run_command"},
                       {"args", {{"command", "echo ran >> '" + marks + "'"}, {"timeout", 5}}}});
  ASSERT_EQ(queued.wait_for(30s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(queued.get().error(), "工具运行超时");
  std::printf("a queued command with a 5 s time-out was answered after %.2f s\n",
              std::chrono::duration<double>(took).count());
  // The lower bound shows the call really waited and was not turned away because the slot was
  // taken; half a second is left for timing slack. An answer after 5.1 s passes, one after 0.1 s
  // or 9 s does not.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 9s) << "told at the time-out and the room for a kill";
  // Frees the slot, so a queued command that had not been dropped would now get its turn and
  // create the marks file checked below.
  EXPECT_TRUE(sx::cancel_call("run-1"));
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(std::filesystem::exists(marks)) << "the command ran after its caller was answered";
  rt.shutdown();
}
