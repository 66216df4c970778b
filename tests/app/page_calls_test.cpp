// The work that ends with the page that asked for it: a call the page could
// stop itself (it has a call id) and a command that is the page's alone stop
// when the page dies; anything else (a download, a model's start) goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/dispatcher.hpp"
#include "support/test_app.hpp"

using sx::test::TestApp;

namespace {

using namespace std::chrono_literals;

// Commands that run until stopped or let go, and say which it was.
struct Held {
  TestApp ta;
  sx::CommandTable table;
  std::mutex mu;
  std::condition_variable_any cv;
  bool released = false;
  std::atomic<int> running{0};

  Held() {
    auto body = [this](sx::CallContext& c, sx::Args&) -> sx::CmdResult {
      ++running;
      std::unique_lock lk(mu);
      cv.wait_for(lk, c.stop, 20s, [&] { return released; });
      --running;
      return sx::OJson(c.stop.stop_requested() ? "stopped" : released ? "released" : "ran out");
    };
    table.add("page_work", sx::RunKind::Task, body, true);
    table.add("own_work", sx::RunKind::Task, body);
  }
  ~Held() { release(); }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }

  // Starts a call; its answer lands in the returned slot.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<sx::CmdResult> r;
    std::string wait() {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 20s, [&] { return r.has_value(); });
      if (!r) return "no answer";
      return *r ? (*r)->get<std::string>() : r->error();
    }
  };
  std::shared_ptr<Answer> call(const std::string& name, sx::Json args) {
    auto a = std::make_shared<Answer>();
    sx::command_dispatcher(ta.app, table, sx::CommandCall{name, std::move(args), {}, [a](sx::CmdResult r) {
                             std::lock_guard lk(a->mu);
                             a->r = std::move(r);
                             a->cv.notify_all();
                           }});
    return a;
  }
  void wait_running(int n) {
    for (int i = 0; i < 2000 && running.load() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(running.load(), n);
  }
};

TEST(PageCalls, TheDeadPagesWorkStopsAndTheRestGoesOn) {
  struct Case {
    const char* what;
    const char* name;
    sx::Json args;
    const char* after;
  };
  const Case cases[] = {
      {"a command that is the page's alone, called without an id", "page_work", sx::Json::object(), "stopped"},
      {"a call the page could stop itself", "own_work", {{"callId", "tool-1"}}, "stopped"},
      {"a command of the program's own (a download)", "own_work", sx::Json::object(), "released"},
  };
  Held h;
  std::vector<std::shared_ptr<Held::Answer>> answers;
  for (const auto& c : cases) answers.push_back(h.call(c.name, c.args));
  h.wait_running(3);
  EXPECT_EQ(sx::cancel_page_calls(), 2u);
  // What was stopped answers at once; the rest runs until it ends itself.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (std::string(cases[i].after) == "stopped") {
      EXPECT_EQ(answers[i]->wait(), "stopped") << cases[i].what;
    }
  }
  EXPECT_EQ(h.running.load(), 1);
  h.release();
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i]->wait(), cases[i].after) << cases[i].what;
  // Ended calls are forgotten: nothing is left to stop.
  EXPECT_EQ(sx::cancel_page_calls(), 0u);
}

}  // namespace
