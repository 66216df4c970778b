/*
 * Checks the shape of download progress records, how status-only records reach the page, and how
 * cancel flags follow ids. Records are built directly from a context, or emitted through a TestApp
 * and read back from its event log by name. Cancel flags are registered in the app state under an
 * id; a test keeps the returned pointer and watches it change when that id is cancelled, directly
 * or through the command table.
 */
#include "download/progress.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "support/test_app.hpp"

using sx::test::TestApp;

TEST(DownloadProgress, RecordCarriesTheCallContext) {
  sx::ProgressContext ctx{"org/m:Q4", 3, "官方源"};
  auto p = sx::make_progress(ctx, "downloading", 10, 20, 1.5, 1, "");
  auto j = sx::progress_json(p);
  // The page gets the keys in this order.
  EXPECT_EQ(j.dump(),
            R"({"id":"org/m:Q4","status":"downloading","done":10,"total":20,"speed":1.5,)"
            R"("file_index":1,"file_count":3,"message":"","route":"官方源"})");
  // nlohmann::json sorts object keys, so this comparison covers names and values only; the dump
  // above is what pins the order.
  EXPECT_EQ(nlohmann::json(j), (nlohmann::json{{"id", "org/m:Q4"},
                               {"status", "downloading"},
                               {"done", 10},
                               {"total", 20},
                               {"speed", 1.5},
                               {"file_index", 1},
                               {"file_count", 3},
                               {"message", ""},
                               {"route", "官方源"}}));
}

TEST(DownloadProgress, StatusRecordsHaveZerosAndNoRoute) {
  TestApp t;
  sx::emit_download_status(t.app, "engine", "error", "下载失败：HTTP 404");
  sx::emit_download_status(t.app, "engine", "reset", "");
  auto ev = t.events.named("download-progress");
  // Must be fatal on failure, since ev[0] is indexed next.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload["status"], "error");
  EXPECT_EQ(ev[0].payload["message"], "下载失败：HTTP 404");
  for (auto& e : ev) {
    EXPECT_EQ(e.payload["done"], 0);
    EXPECT_EQ(e.payload["total"], 0);
    EXPECT_EQ(e.payload["file_count"], 0);
    EXPECT_EQ(e.payload["route"], "");
  }
}

TEST(DownloadProgress, TextsReachThePageAsValidUtf8) {
  TestApp t;
  // The byte 0xFF never occurs in UTF-8, and dump() throws on invalid UTF-8 by default, so it must
  // be replaced before the payload is stored. The space after \xff ends the hex escape, which
  // would otherwise swallow the b.
  sx::emit_download_status(t.app, "x", "error", std::string("bad \xff byte"));
  auto ev = t.events.named("download-progress");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NO_THROW(ev[0].payload.dump());
}

TEST(DownloadFlags, CancelReachesOnlyTheNewestJobOfTheId) {
  TestApp t;
  auto first = sx::register_download(t.state, "engine");
  auto second = sx::register_download(t.state, "engine");
  EXPECT_NE(first, second);
  sx::cancel_download(t.state, "engine");
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(second->load());
  // After a cancel the next job starts with a lowered flag of its own.
  auto third = sx::register_download(t.state, "engine");
  EXPECT_FALSE(third->load());
  // Registering a third job must not lower the second's flag, or a job still stopping would miss
  // its cancel.
  EXPECT_TRUE(second->load());
}

TEST(DownloadFlags, IdsAreIndependent) {
  TestApp t;
  auto a = sx::register_download(t.state, "a");
  auto b = sx::register_download(t.state, "b");
  sx::cancel_download(t.state, "a");
  EXPECT_TRUE(a->load());
  EXPECT_FALSE(b->load());
}

TEST(DownloadFlags, CancelCommand) {
  TestApp t;
  sx::CommandTable table;
  sx::register_download_commands(table);
  auto flag = sx::register_download(t.state, "update");
  auto run = [&](nlohmann::json args) {
    // The callback refers to this local promise, so get() has to wait for the answer before the
    // frame ends.
    std::promise<sx::CmdResult> done;
    EXPECT_TRUE(sx::command_dispatcher(
        t.app, table, {"cancel_download", std::move(args), {}, [&](sx::CmdResult r) { done.set_value(r); }}));
    return done.get_future().get();
  };
  // Cancelling an unknown id succeeds with null and leaves other ids' flags alone.
  auto r = run({{"id", "never-registered"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(flag->load());

  r = run({{"id", "update"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(flag->load());

  r = run(nlohmann::json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "command cancel_download missing required key id");
  EXPECT_EQ(table.find("cancel_download")->run, sx::RunKind::Immediate);
}
