// Events between native code and local pages, and the event-loop contract of the seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "harness.h"

namespace vorna::test {

// Defined in harness.cpp, where main() posts the task that sets it before it starts the loop.
extern std::atomic<bool> g_posted_before_run;

namespace {

using nlohmann::json;

class Events : public testing::Test {
 protected:
  // Only windows are removed between tests. The recorder keeps its calls, so each test here counts
  // an event name that the others do not use.
  void TearDown() override {
    for (const auto& label : app().window_labels()) (void)app().destroy(label);
  }
  // The reports pages sent for `event` as {"window": label, "payload": ...}, in arrival order.
  static std::vector<json> heard(const std::string& event) {
    std::lock_guard lock(rec().mu);
    std::vector<json> out;
    for (auto& c : rec().calls)
      if (c.args && c.args->value("report", "") == "heard" && c.args->value("event", "") == event)
        out.push_back({{"window", c.window_label}, {"payload", (*c.args)["payload"]}});
    return out;
  }
  // Makes the page of `label` report every `event` it hears.
  static void listen_in_page(const std::string& label, const std::string& event) {
    // The comma expression stores the function listen() returns on the page's window, for a later
    // evaluate() to call, and then yields true, a value that can be reported as JSON. The event
    // "twice" is stored as unlisten_t, any other as unlisten_x.
    json r = page_eval(
        label, "(window.unlisten_" + std::string(event == "twice" ? "t" : "x") +
                   " = window.__VORNA__.listen('" + event +
                   "', (e) => window.__VORNA__.invoke("
                   "'take_link', {report: 'heard', event: e.event, payload: e.payload})), true)");
    ASSERT_EQ(r["value"], true) << r.dump();
  }
};

TEST_F(Events, EmitReachesEveryLocalPageAndEmitToOnlyOne) {
  open_page("vorna-e1", "/index.html");
  open_page("vorna-e2", "/index.html");
  listen_in_page("vorna-e1", "hello");
  listen_in_page("vorna-e2", "hello");
  ASSERT_TRUE(app().emit("hello", json{{"n", 1}, {"s", "</script>\u2028"}}));
  ASSERT_TRUE(eventually([] { return heard("hello").size() == 2; }));
  for (auto& h : heard("hello"))
    EXPECT_EQ(h["payload"], (json{{"n", 1}, {"s", "</script>\u2028"}}));

  ASSERT_TRUE(app().emit_to("vorna-e2", "hello", 2));
  // Then one to e1 alone: e1 reports it after anything the first one would have brought it.
  ASSERT_TRUE(app().emit_to("vorna-e1", "hello", "after"));
  const json after_in_e1{{"window", "vorna-e1"}, {"payload", "after"}};
  const json two_in_e2{{"window", "vorna-e2"}, {"payload", 2}};
  ASSERT_TRUE(eventually([&] {
    auto all = heard("hello");
    return std::count(all.begin(), all.end(), after_in_e1) == 1 &&
           std::count(all.begin(), all.end(), two_in_e2) == 1;
  }));
  auto all = heard("hello");
  ASSERT_EQ(all.size(), 4u);
  std::vector<json> to_e1;
  for (auto& h : all)
    if (h["window"] == "vorna-e1") to_e1.push_back(h["payload"]);
  EXPECT_EQ(to_e1, (std::vector<json>{json{{"n", 1}, {"s", "</script>\u2028"}}, json("after")}))
      << "emit_to reaches only its window";

  // The function listen() returned removes the handler.
  ASSERT_TRUE(app().evaluate("vorna-e1", "window.unlisten_x();"));
  ASSERT_EQ(page_eval("vorna-e1", "1")["value"], 1);  // the evaluate above has run
  listen_in_page("vorna-e1", "later");                // e1 still hears this one
  ASSERT_TRUE(app().emit("hello", 3));
  ASSERT_TRUE(app().emit("later", 4));
  // e1 reports "later" after any "hello" that came before it.
  const json three_in_e2{{"window", "vorna-e2"}, {"payload", 3}};
  ASSERT_TRUE(eventually([&] {
    auto hello = heard("hello");
    return heard("later").size() == 1 && std::count(hello.begin(), hello.end(), three_in_e2) == 1;
  }));
  EXPECT_EQ(heard("hello").size(), 5u);
  EXPECT_EQ(heard("hello").back()["window"], "vorna-e2");
}

TEST_F(Events, PageEmitsReachNativeListenersAndOtherPages) {
  open_page("vorna-p1", "/index.html");
  open_page("vorna-p2", "/index.html");
  listen_in_page("vorna-p2", "from-page");
  std::mutex mu;
  std::vector<json> native;
  // The listener refers to locals of this test, so it has to be removed before the test returns.
  uint64_t id = app().listen("from-page", [&](const json& payload) {
    std::lock_guard lock(mu);
    native.push_back(payload);
  });
  uint64_t other =
      app().listen("something-else", [&](const json&) { ADD_FAILURE() << "wrong event"; });
  EXPECT_EQ(page_eval("vorna-p1", "window.__VORNA__.emit('from-page', {y: 2})")["value"], nullptr);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return native.size() == 1;
  }));
  EXPECT_EQ(native[0], (json{{"y", 2}}));
  ASSERT_TRUE(eventually([] { return heard("from-page").size() == 1; }));
  EXPECT_EQ(heard("from-page")[0], (json{{"window", "vorna-p2"}, {"payload", {{"y", 2}}}}));

  // Native emits reach native listeners too; after unlisten nothing does.
  ASSERT_TRUE(app().emit("from-page", "native"));
  {
    std::lock_guard lock(mu);
    // There is no waiting here: the check relies on emit() having called the native listeners
    // before it returns.
    ASSERT_EQ(native.size(), 2u);
    EXPECT_EQ(native[1], "native");
  }
  app().unlisten(id);
  app().unlisten(other);
  ASSERT_TRUE(app().emit("from-page", "late"));
  EXPECT_EQ(page_eval("vorna-p1", "window.__VORNA__.emit('from-page', 1)")["value"], nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(native.size(), 2u);
}

TEST_F(Events, TheLoopRunsPostedTasksInOrderAndAnswersFromItsOwnThread) {
  EXPECT_TRUE(g_posted_before_run.load()) << "a task posted before run() was lost";
  std::mutex mu;
  std::vector<int> order;
  std::atomic<bool> done{false};
  std::string from_loop;
  app().post([&] {
    {
      // The lock covers only the push and is released before post(). If post() ran the inner task
      // in place, the order would be 1, 3, 2.
      std::lock_guard lock(mu);
      order.push_back(1);
    }
    // Posted from the loop itself: runs after this task, not inside it.
    app().post([&] {
      std::lock_guard lock(mu);
      order.push_back(3);
      done = true;
    });
    {
      std::lock_guard lock(mu);
      order.push_back(2);
    }
    // Calls made on the loop thread act at once instead of waiting for themselves.
    desktop::WindowOptions o;
    o.label = "vorna-loop";
    o.visible = false;
    auto r = app().create_window(o);
    // Written before the inner task can run and set done, so the test thread may read it once it
    // has seen done.
    from_loop = r ? (app().has_window("vorna-loop") ? "created" : "missing") : r.error();
    EXPECT_TRUE(app().on_loop_thread());
  });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(from_loop, "created");
  EXPECT_FALSE(app().on_loop_thread());
}

TEST_F(Events, ACallToABusyLoopFailsAfterItsBound) {
  // The loop is busy until the test lets it go (or for half a minute, past every call's bound).
  std::atomic<bool> started{false}, let_go{false}, released{false};
  app().post([&] {
    started = true;
    support::eventually([&] { return let_go.load(); }, 30s, 20ms);
    released = true;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  std::vector<std::string> r{"unset"};
  std::thread other([&] { r = app().window_labels(); });  // a call with a fallback answers empty
  auto s = app().is_visible("main");
  other.join();
  EXPECT_FALSE(released.load()) << "the call waited for the loop instead of giving up";
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "the event loop did not answer");
  EXPECT_TRUE(r.empty());
  let_go = true;
  ASSERT_TRUE(eventually([&] { return released.load(); }, 35s));
}

}  // namespace
}  // namespace vorna::test
