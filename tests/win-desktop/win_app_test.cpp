// What only the Windows backend does, against the stand-in engine: environments by data folder and
// browser arguments, what each web view is given (the page object, the local origin's filter, its
// background), new-window requests, ended web processes, the local origin's answers, a page call
// answered later, and the app once its loop has ended. The seam's behaviours themselves are the
// contract suite's (tests/contract).
#include "desktop/windows/win_app.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "desktop/loop_app.h"
#include "desktop/windows/webview2.h"
#include "tests/win-desktop/app_rig.h"

namespace vorna::desktop {
namespace {

using testing::AppRig;

// The address open uses when a test gives none; its path is the one page that the asset function
// in options serves.
constexpr char kPage[] = "http://vorna.localhost/index.html";

// Text after the last line break counts as a line, but a break at the very end adds no empty one:
// "a\nb\n" gives "a" and "b", while "a\n\nb" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Compares whole lines, so "background 0 0 0 0" is not found inside a longer entry.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class WinAppTest : public ::testing::Test {
 protected:
  // The handlers are set before a test can open a window, so the first load of each window is
  // counted.
  WinAppTest() : rig_(options()) {
    rig_.app().set_page_load_handler([this](const std::string& label, const std::string&) {
      std::lock_guard lock(mu_);
      ++loads_[label];
    });
    rig_.app().set_window_event_handler([this](const std::string& label, WindowEvent& ev) {
      std::lock_guard lock(mu_);
      if (ev.kind == WindowEventKind::WebProcessEnded) ended_.emplace_back(label, ev.web_process);
    });
  }

  // An asset function with the three outcomes the local origin has to handle: a page with its
  // policy, an error for an unknown path, and an exception.
  static WinApp::Options options() {
    WinApp::Options o;
    o.assets = [](std::string_view path) -> Result<Asset> {
      if (path == "/throws.css") throw std::runtime_error("the bundle is damaged");
      if (path != "/index.html") return fail("nothing at " + std::string(path));
      return Asset{"text/html", "<!doctype html><title>page</title>", "default-src 'self'"};
    };
    return o;
  }

  // Opens a window on the local page and waits until it has loaded; answers its view's number.
  int open(WindowOptions o) {
    if (o.url.empty()) o.url = kPage;
    o.visible = false;
    // Views are numbered from 0 in the order they are made, so the count before the window is
    // created is the number its view will get: with two open (0 and 1), the new one is 2. This
    // holds as long as nothing else opens a window in between.
    const int view = rig_.on_loop([&] { return rig_.control().views(); });
    auto created = rig_.app().create_window(o);
    EXPECT_TRUE(created) << created.error();
    // Labels must not be reused within a test: the count of an earlier window with the same label
    // would end this wait at once. Looking up a label not yet loaded adds it with 0.
    EXPECT_TRUE(support::eventually([&] {
      std::lock_guard lock(mu_);
      return loads_[o.label] > 0;
    })) << o.label
        << " did not load";
    return view;
  }
  int open(const std::string& label) {
    WindowOptions o;
    o.label = label;
    return open(o);
  }

  // The entries of one view as separate lines. An error fails the test and gives no lines, so the
  // checks that follow still run.
  std::vector<std::string> journal(int view) {
    auto text = rig_.on_loop([&] { return rig_.control().journal(view); });
    EXPECT_TRUE(text) << text.error();
    return lines_of(text.value_or(""));
  }
  std::vector<std::string> environment() {
    auto text = rig_.on_loop([&] { return rig_.control().environment(); });
    EXPECT_TRUE(text) << text.error();
    return lines_of(text.value_or(""));
  }

  // The page fetches `uri`; the response once it has come.
  webview2_substitute::Control::Response fetch(int view, const std::string& method,
                                               const std::string& uri,
                                               const std::string& headers = {},
                                               const std::string& body = {}) {
    // Starting the request and each look at its answer are separate trips to the loop. Waiting
    // within a single trip would block the loop that has to produce the answer.
    auto id = rig_.on_loop([&] { return rig_.control().fetch(view, method, uri, headers, body); });
    EXPECT_TRUE(id) << id.error();
    std::optional<webview2_substitute::Control::Response> response;
    EXPECT_TRUE(support::eventually([&] {
      auto r = rig_.on_loop([&] { return rig_.control().response(*id); });
      if (r && *r) response = **r;
      return response.has_value();
    }));
    return response.value_or(webview2_substitute::Control::Response{});
  }

  AppRig rig_;
  std::mutex mu_;
  std::map<std::string, int> loads_;
  std::vector<std::pair<std::string, WebProcessEnd>> ended_;
};

// The rows depend on their order, since each names the environment made last. The first window
// uses the plain folder, --disable-gpu makes "-args-1", the next two reuse what exists, and
// --lang=de is the second new set and makes "-args-2".
TEST_F(WinAppTest, WindowsShareAnEnvironmentUnlessTheirBrowserArgumentsDiffer) {
  const std::string folder = (rig_.dir() / "web").string();
  const struct {
    const char* label;
    const char* args;
    std::string user_data;  // the last environment made, after the window
  } cases[] = {
      {"plain", "", folder},
      {"gpu-off", "--disable-gpu", folder + "-args-1"},
      {"plain-too", "", folder + "-args-1"},  // shares the first: nothing new is made
      {"gpu-off-too", "--disable-gpu", folder + "-args-1"},
      {"other", "--lang=de", folder + "-args-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WindowOptions o;
    o.label = c.label;
    o.browser_args = c.args;
    open(o);
    auto env = environment();
    EXPECT_TRUE(has_line(env, "user-data " + c.user_data)) << ::testing::PrintToString(env);
  }
  // Shows that the arguments reached the environment itself and did not merely choose its folder.
  EXPECT_TRUE(has_line(environment(), "arguments --lang=de"));
}

// Transparency wins over the colour: the clear window has alpha 0 although it names one. For the
// other, #102030 is read as hexadecimal pairs, 10, 20 and 30, which are 16, 32 and 48, with alpha
// 255.
TEST_F(WinAppTest, AViewGetsThePageObjectTheLocalOriginAndItsBackground) {
  const struct {
    const char* label;
    bool transparent;
    const char* background;
    const char* line;
  } cases[] = {
      {"clear", true, "#102030", "background 0 0 0 0"},
      {"tinted", false, "#102030", "background 255 16 32 48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WindowOptions o;
    o.label = c.label;
    o.transparent = c.transparent;
    o.background = c.background;
    auto lines = journal(open(o));
    EXPECT_TRUE(has_line(lines, c.line)) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has_line(lines, "filter http://vorna.localhost/* 0"));
    // The page object, injected before the first document, with this platform's addresses.
    auto inject = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.starts_with("inject "); });
    auto document = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.starts_with("document "); });
    // Stops here if there is no such line, because inject is dereferenced below.
    ASSERT_NE(inject, lines.end());
    // Both are positions in the same journal, so the smaller one was recorded earlier: a page's
    // first script must already find the object.
    EXPECT_LT(inject, document);
    EXPECT_NE(inject->find(R"(})("http://vorna.localhost", "http://vorna.localhost/ipc/");)"),
              std::string::npos)
        << inject->substr(inject->size() - 120);
  }
}

TEST_F(WinAppTest, APageOpensNoWindowOfItsOwn) {
  const int view = open("opener");
  ASSERT_TRUE(
      rig_.on_loop([&] { return rig_.control().open_window(view, "https://example.com/"); }));
  EXPECT_TRUE(support::eventually(
      [&] { return has_line(journal(view), "new-window https://example.com/ handled"); }));
  // The refused request must not have become a window of the app either.
  EXPECT_EQ(rig_.app().window_labels(), std::vector<std::string>{"opener"});
}

TEST_F(WinAppTest, AnEndedPageProcessIsReportedAndOthersAreNot) {
  const int view = open("fragile");
  // The GPU process goes first: a page survives that, and nothing is reported for it; the render
  // process after it takes the page.
  for (int kind : {COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED,
                   COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED})
    ASSERT_TRUE(rig_.on_loop([&] { return rig_.control().fail_process(view, kind); }));
  // Waits for the first report and not for a count: the GPU process failed first, so a report
  // about it would be in the list ahead of the render process's.
  ASSERT_TRUE(support::eventually([&] {
    std::lock_guard lock(mu_);
    return !ended_.empty();
  }));
  std::lock_guard lock(mu_);
  // Compares the whole list, so one entry too many fails as well as a wrong kind.
  EXPECT_EQ(
      ended_,
      (std::vector<std::pair<std::string, WebProcessEnd>>{{"fragile", WebProcessEnd::Crashed}}));
}

// The status, body and policy come from the asset function in options; its error text becomes the
// body of the 404.
TEST_F(WinAppTest, TheLocalOriginAnswersFromTheAssetsWithTheirPolicyOrNotFound) {
  const int view = open("assets");
  auto page = fetch(view, "GET", kPage);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><title>page</title>");
  EXPECT_NE(page.headers.find("Content-Security-Policy: default-src 'self'"), std::string::npos)
      << page.headers;
  // The query is cut off before the asset is looked up: "/gone.css?v=2" is asked for as
  // "/gone.css", as the body shows.
  auto missing = fetch(view, "GET", "http://vorna.localhost/gone.css?v=2");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "nothing at /gone.css");
  // An asset server that throws answers too, and the app goes on serving.
  auto thrown = fetch(view, "GET", "http://vorna.localhost/throws.css");
  EXPECT_EQ(thrown.status, 404);
  EXPECT_EQ(thrown.body, "the asset server failed: the bundle is damaged");
  EXPECT_EQ(fetch(view, "GET", kPage).status, 200);
}

TEST_F(WinAppTest, ACallAnsweredLaterIsAnsweredThroughTheDeferral) {
  // The handler stores the reply from its own thread while the test polls for it, so both take
  // this lock.
  std::mutex held_mu;
  std::optional<Reply> held;
  rig_.app().set_command_handler([&](Invocation, Reply reply) {
    std::lock_guard lock(held_mu);
    held = std::move(reply);
  });
  const int view = open("vorna-slow");  // a label whose capability grants take_link
  auto id = rig_.on_loop([&] {
    return rig_.control().fetch(view, "POST", "http://vorna.localhost/ipc/take_link",
                                "Origin: http://vorna.localhost\r\nContent-Type: application/json",
                                "{}");
  });
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(support::eventually([&] {
    std::lock_guard lock(held_mu);
    return held.has_value();
  }));
  // The handler has the call and has not answered: the page still waits.
  auto pending = rig_.on_loop([&] { return rig_.control().response(*id); });
  // The look itself must succeed; an empty response inside it is what means "still waiting".
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_FALSE(pending->has_value());
  {
    std::lock_guard lock(held_mu);
    (*held)(nlohmann::ordered_json{{"later", true}});  // from this thread, not the loop
  }
  std::optional<webview2_substitute::Control::Response> response;
  // The reply was given on the test's thread and has to reach the loop before the page gets it, so
  // the answer is polled for and not expected at once.
  ASSERT_TRUE(support::eventually([&] {
    auto r = rig_.on_loop([&] { return rig_.control().response(*id); });
    if (r && *r) response = **r;
    return response.has_value();
  }));
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"later":true})");
}

// With no loop left to run them, calls must come back with an answer of their own; one that waited
// for the loop would hang for good.
TEST_F(WinAppTest, OnceTheLoopHasEndedCallsAnswerAtOnce) {
  open("last");
  rig_.end_loop();
  EXPECT_EQ(rig_.app().show("last").error(), kLoopGone);
  EXPECT_FALSE(rig_.app().has_window("last"));
  std::optional<Result<std::optional<std::string>>> answer;
  // The callback is checked right after the call, without a wait or a lock, because it has to run
  // inside the call on this thread.
  rig_.app().open_save_dialog({}, [&](Result<std::optional<std::string>> r) { answer = r; });
  ASSERT_TRUE(answer.has_value()) << "answered on the caller's thread";
  EXPECT_EQ(answer->error(), kLoopGone);
}

}  // namespace
}  // namespace vorna::desktop
