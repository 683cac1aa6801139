// The local origin and the page channel in real WebKit: headers, the page object, answers of
// every kind, and refusals for every caller that is not a local page of a window allowed to call.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

#include "fixture_assets.h"
#include "harness.h"

namespace vorna::test {
namespace {

using nlohmann::json;

// Drives a real app through windows that load local and remote pages, then checks what the pages
// saw against what the app recorded. Page scripts go in through page_eval() or evaluate(); calls
// that pass the channel land in rec().calls, and refusals leave a text in the diagnostics. Pages
// that cannot use the channel report instead by requesting a path from a RemoteServer. The app and
// the recorder are reached through global accessors, so tests close their windows in TearDown and
// either count from a remembered index or look for a distinctive report value.
class Channel : public testing::Test {
 protected:
  void TearDown() override {
    for (const auto& label : app().window_labels()) (void)app().destroy(label);
  }
  // Calls with a page origin other than the local one, as recorded by the command handler.
  size_t foreign_calls() {
    // The recorder's list is read under its mutex, so a caller must not already hold it. The count
    // runs over the full list, with no starting index, so one foreign call recorded earlier is
    // enough to make it non-zero.
    std::lock_guard lock(rec().mu);
    size_t n = 0;
    for (auto& c : rec().calls) n += c.origin != "app://localhost";
    return n;
  }
};

TEST_F(Channel, ServesTheBundleWithContentTypeAndPolicyHeaders) {
  open_page("vorna-csp", "/csp.html");
  json report;
  // The predicate copies the arguments out before it returns: the comma expression assigns
  // `report` first and then yields true. The checks below can therefore read the report without
  // holding the recorder's lock.
  ASSERT_TRUE(rec().wait([&] {
    for (auto& c : rec().calls)
      if (c.args && c.args->value("report", "") == "csp") return report = *c.args, true;
    return false;
  }));
  // The policy is a real header: the page's inline script was blocked by it.
  EXPECT_FALSE(report["inlineRan"].get<bool>());
  EXPECT_EQ(report["pageCsp"], fixture_csp());
  EXPECT_EQ(report["pageType"], "text/html");
  EXPECT_EQ(report["dataType"], "application/json");
  EXPECT_EQ(report["data"], json({{"answer", 42}}));
  EXPECT_EQ(report["missingStatus"], 404);
  EXPECT_EQ(report["origin"], "app://localhost");
}

TEST_F(Channel, AnswersEveryKindOfCallOnce) {
  open_page("vorna-calls", "/index.html");
  // A null `error` marks a call that must succeed; otherwise `value` is ignored and the rejection
  // text must match exactly. With the pointer "/args" only that part of the handler's echo is
  // compared, so a row need not list the label, origin and headers that come with it.
  const struct {
    const char* expr;
    const char* value_path;  // a JSON pointer into the answer, or "" to compare the whole answer
    json value;
    const char* error;  // the rejection text, when the call must fail
  } cases[] = {
      {"window.__VORNA__.invoke('take_link', {a: 1, s: 'x'})", "/args", json{{"a", 1}, {"s", "x"}},
       nullptr},
      {"window.__VORNA__.invoke('take_link', {a: 1})", "/label", "vorna-calls", nullptr},
      {"window.__VORNA__.invoke('take_link', {a: 1})", "/origin", "app://localhost", nullptr},
      {"window.__VORNA__.invoke('take_link', {a: 1})", "/page", "app://localhost/index.html",
       nullptr},
      {"window.__VORNA__.invoke('take_link', {a: 1})", "/headers/content-type", "application/json",
       nullptr},
      {"window.__VORNA__.invoke('tv_skin_file', new Uint8Array([0, 1, 2, 255]), {'X-Chunk': '3'})",
       "/bytes", json::array({0, 1, 2, 255}), nullptr},
      {"window.__VORNA__.invoke('tv_skin_file', new Uint8Array([7]), {'X-Chunk': '3'})",
       "/headers/x-chunk", "3", nullptr},
      {"window.__VORNA__.invoke('tv_skin_file', new Uint8Array([7]))", "/raw", true, nullptr},
      {"window.__VORNA__.invoke('tv_status')", "", json{{"late", true}}, nullptr},
      {"window.__VORNA__.app.getVersion()", "", "0.3.5", nullptr},
      {"window.__VORNA__.app.getName()", "", "VORNA", nullptr},
      {"window.__VORNA__.invoke('update_failed')", "", nullptr, "nope"},
      {"window.__VORNA__.invoke('tv_clear')", "", nullptr,
       "command tv_clear ended without an answer"},
      {"window.__VORNA__.invoke('tv_launch')", "", nullptr, "command tv_launch failed: boom"},
      {"window.__VORNA__.invoke('setup_state')", "", nullptr,
       "command setup_state not allowed for the window vorna-calls"},
      {"window.__VORNA__.invoke('no_such_thing')", "", nullptr,
       "command no_such_thing not allowed for the window vorna-calls"},
      {"window.__VORNA__.invoke('plugin:event|emit', {payload: 1})", "", nullptr,
       "invalid args `event` for command `plugin:event|emit`: expected a non-empty string"},
      {"window.__VORNA__.invoke('take_link', [1, 2])", "", nullptr,
       "invalid args `body` for command `take_link`: expected an object"},
      {"Object.isFrozen(window.__VORNA__) && Object.isFrozen(window.__VORNA__.window)", "", true,
       nullptr},
      {"(() => { try { window.__VORNA__ = 1; } catch (e) {} return typeof window.__VORNA__.invoke; "
       "})()",
       "", "function", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    json r = page_eval("vorna-calls", c.expr);
    if (c.error) {
      // An ASSERT leaves the whole test, so the rows after a wrong kind of answer do not run. It
      // also keeps the next line from adding a null "error" member through operator[].
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_EQ(r["error"], c.error);
    } else {
      ASSERT_TRUE(r.contains("value")) << r.dump();
      json v = r["value"];
      // A path missing from the answer yields null. No row with a path expects null, so this shows
      // up as a mismatch and not as an exception.
      if (*c.value_path) v = v.value(json::json_pointer(c.value_path), json());
      EXPECT_EQ(v, c.value) << r.dump();
    }
  }
}

// The upload is held after its first slice until a small call asked for after it has reached the
// handler: a read that leaves the loop free serves that call meanwhile; a read that holds the loop
// never gets to the gate, and the upload comes first.
TEST_F(Channel, CallsAreAnsweredWhileALargeUploadIsRead) {
  open_page("vorna-upload", "/index.html");
  constexpr size_t kBig = size_t{64} << 20;
  // The upload's command gets a limit of exactly the body's size, 64 << 20 = 67108864 bytes. The
  // explicit return type is needed because the two returns have different types, CommandInfo and
  // bool.
  app().set_command_names([](std::string_view name) -> desktop::CommandInfo {
    if (name == "tv_skin_file") return desktop::CommandInfo::taking(kBig);
    return true;
  });
  // Marks where this test's calls begin, so a take_link recorded earlier cannot open the gate. The
  // lock is dropped at the end of the block, before the page starts making calls.
  size_t from;
  {
    std::lock_guard lock(rec().mu);
    from = rec().calls.size();
  }
  // Takes no lock itself and is used only as the predicate of rec().wait(). Any take_link from
  // `from` onwards counts, whatever its report value.
  auto small_seen = [&] {
    for (size_t i = from; i < rec().calls.size(); ++i)
      if (rec().calls[i].command == "take_link") return true;
    return false;
  };
  // Declared outside the gate so that the test can join it: destroying a std::thread that is still
  // joinable ends the process.
  std::thread holder;
  std::atomic<int> gated = 0;
  app().set_body_slice_gate([&](std::function<void()> read_on) {
    // The old value is tested, so only the first slice (0) is held; the second (1) and later ones
    // read on at once.
    if (gated++ > 0) return read_on();
    // The wait happens on another thread because blocking here would hold up the caller of the
    // gate, and with it the small call being waited for.
    holder = std::thread([&, read_on = std::move(read_on)] {
      // The limit of 10 seconds means a small call that never arrives leads to a failed order
      // check below and not to a hang.
      rec().wait(small_seen, 10s);
      // Reading resumes through the app's queue, not directly on the holder thread.
      app().post(read_on);
    });
  });
  // The upload starts first; small calls follow one after the other until it is answered.
  json r = page_eval("vorna-upload",
                     "(async () => { const api = window.__VORNA__; let done = false;"
                     " const big = api.invoke('tv_skin_file', new Uint8Array(" +
                         std::to_string(kBig) +
                         ")).then((a) => a.size, (e) => String(e)).finally(() => { done = true; });"
                         " let small = 0; while (!done) {"
                         " await api.invoke('take_link', {report: 'small', n: small}); small++; }"
                         " return {size: await big, small}; })()");
  // The hooks are cleared and the thread joined before the first ASSERT, which may leave the test
  // early. The gate and the thread refer to locals of this test, so neither may outlive it.
  app().set_body_slice_gate({});
  app().set_command_names({});
  if (holder.joinable()) holder.join();
  ASSERT_TRUE(r.contains("value")) << r.dump();
  EXPECT_EQ(r["value"]["size"], kBig);
  // A count of 1 would mean that the gate saw the body as a single piece, and the order check
  // would then say little about reading in slices.
  EXPECT_GT(gated, 1) << "the body was not read in slices";
  // The order the handler saw them in: a small call asked for after the upload came first.
  std::lock_guard lock(rec().mu);
  std::optional<size_t> upload, first_small;
  for (size_t i = from; i < rec().calls.size(); ++i) {
    const auto& c = rec().calls[i];
    if (c.command == "tv_skin_file" && !upload) upload = i;
    // The value "small" singles out the calls made by the loop in the script, leaving out other
    // take_link calls such as a report from page_eval.
    if (c.command == "take_link" && c.args->value("report", "") == "small" && !first_small)
      first_small = i;
  }
  // Both must be found before they are dereferenced. With the small call at index 3 and the upload
  // at 5 the test passes; the reverse order fails.
  ASSERT_TRUE(upload && first_small);
  EXPECT_LT(*first_small, *upload) << "the upload held the loop until it was read";
}

TEST_F(Channel, RefusesRequestsThatDidNotComeThroughThePageApi) {
  open_page("vorna-raw", "/index.html");
  size_t calls_before;
  {
    std::lock_guard lock(rec().mu);
    calls_before = rec().calls.size();
  }
  // Takes the recorder's lock itself, so the blocks around it release theirs first. Each matching
  // diagnostic adds 1.
  auto refusals = [] {
    std::lock_guard lock(rec().mu);
    size_t n = 0;
    for (auto& d : rec().diagnostics) n += d.find("command take_link refused") != std::string::npos;
    return n;
  };
  // Diagnostics may already hold refusals, so the checks are relative: from 4, say, the POST must
  // bring 5 and the image request 6.
  size_t refused = refusals();
  // A no-cors POST: the page gets an opaque answer and the command does not run.
  json r =
      page_eval("vorna-raw",
                "fetch('ipc://localhost/take_link', {method: 'POST', mode: 'no-cors', body: '{}'})"
                ".then(x => x.type)");
  // An opaque response hides its status and body from the page, so the refusal has to be proved
  // from the diagnostics.
  EXPECT_EQ(r.value("value", json()), "opaque") << r.dump();
  // Polled, because the page's answer and the recorded diagnostic need not arrive in a fixed
  // order.
  EXPECT_TRUE(eventually([&] { return refusals() == refused + 1; }));
  // A GET without an Origin header.
  (void)app().evaluate("vorna-raw", "new Image().src = 'ipc://localhost/take_link';");
  EXPECT_TRUE(eventually([&] { return refusals() == refused + 2; }));
  EXPECT_TRUE(rec().has_diagnostic("command take_link refused: the request has no origin"));
  // Only page_eval's own reports reached the handler.
  std::lock_guard lock(rec().mu);
  for (size_t i = calls_before; i < rec().calls.size(); ++i)
    EXPECT_EQ(rec().calls[i].args->value("report", ""), "eval");
}

TEST_F(Channel, AWindowNoCapabilityCoversCanInvokeNothing) {
  // This window cannot invoke anything, so its page has no way to report through the command
  // handler. It requests a path from this server, and the path carries the result.
  RemoteServer beacon(VORNA_REMOTE_DIR);
  open_page("nocap", "/index.html");
  (void)app().evaluate("nocap",
                       "window.__VORNA__.invoke('take_link', {}).then("
                       "() => fetch('" +
                           beacon.origin() +
                           "/report/answered', {mode: 'no-cors'}),"
                           "e => fetch('" +
                           beacon.origin() + "/report/refused: ' + e, {mode: 'no-cors'}));");
  // The prefix matches both outcomes, "answered" and "refused". An unexpected success is thus seen
  // at once and fails the comparison below, without waiting for a request that never comes.
  auto report = beacon.wait_request("/report/");
  ASSERT_TRUE(report);
  // A browser percent-encodes the spaces of this path; the expected text has plain ones, so it is
  // compared in decoded form.
  EXPECT_EQ(*report, "/report/refused: command take_link not allowed for the window nocap");
  EXPECT_EQ(foreign_calls(), 0u);
}

TEST_F(Channel, AFrameOfAnotherOriginLearnsNothingAndInvokesNothing) {
  RemoteServer remote(VORNA_REMOTE_DIR);
  // Port 0 only asks the system to pick a port. An origin ending in it could not be reached, and
  // the frame would never load.
  ASSERT_FALSE(remote.origin().ends_with(":0"));
  // The frame's address travels in the query because the server's port is known only at run time.
  open_page("vorna-frame", "/frame.html?remote=" + remote.origin() + "/child.html");
  json report;
  ASSERT_TRUE(rec().wait([&] {
    for (auto& c : rec().calls)
      if (c.args && c.args->value("report", "") == "frame") return report = *c.args, true;
    return false;
  })) << "the frame never reported";
  // The sender's origin shows that the report came from the remote frame and not from the local
  // page around it.
  EXPECT_EQ(report["from"], remote.origin());
  EXPECT_EQ(report["data"]["api"], "undefined");
  EXPECT_EQ(report["data"]["parentApi"], "blocked");
  EXPECT_EQ(report["data"]["fetch"], "rejected");
  EXPECT_TRUE(rec().has_diagnostic(
      "take_link refused: the page is not on the app's origin (origin " + remote.origin()));
  EXPECT_EQ(foreign_calls(), 0u);
}

TEST_F(Channel, AWindowNavigatedAwayCanInvokeNothingAndGetsNoEvents) {
  RemoteServer remote(VORNA_REMOTE_DIR);
  open_page("main", "/index.html");
  ASSERT_TRUE(app().evaluate("main", "location.href = '" + remote.origin() + "/away.html';"));
  // The remote page requests this path with its findings, so waiting for it also ensures that the
  // navigation has finished before the events are emitted.
  auto done = remote.wait_request("/report/done");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "/report/done api=undefined fetch=rejected");
  // The window keeps its label while showing the remote address, so emit_to("main") below does aim
  // at the remote page.
  EXPECT_EQ(app().url("main").value_or(""), remote.origin() + "/away.html");
  EXPECT_TRUE(rec().has_diagnostic(
      "take_link refused: the page is not on the app's origin (origin " + remote.origin()));
  // The page set a decoy window.__VORNA__; neither a broadcast nor a targeted event reaches it.
  ASSERT_TRUE(app().emit("to-everyone", 1));
  ASSERT_TRUE(app().emit_to("main", "to-main", 2));
  // A local page loaded afterwards in another window does get the next event: the emits ran.
  open_page("vorna-witness", "/index.html");
  ASSERT_TRUE(
      app().evaluate("vorna-witness",
                     "window.__VORNA__.listen('later', (e) =>"
                     " window.__VORNA__.invoke('take_link', {report: 'later', p: e.payload}));"));
  // Must follow the listen() above: an event emitted before the listener exists would be missed
  // and the wait would fail.
  ASSERT_TRUE(app().emit("later", 3));
  ASSERT_TRUE(rec().wait([] {
    for (auto& c : rec().calls)
      if (c.args && c.args->value("report", "") == "later") return true;
    return false;
  }));
  // An absence can only be checked after giving the events time to arrive, so this comes after the
  // witness has received an event emitted later than the other two.
  EXPECT_FALSE(remote.requested("/report/event"));
  EXPECT_EQ(foreign_calls(), 0u);
}

TEST_F(Channel, APageActsOnItsOwnWindow) {
  // The last argument opens the window hidden, which the first call needs: dragging must be
  // refused until show() has run.
  open_page("vorna-self", "/index.html", false);
  const std::string w = "window.__VORNA__.window.";
  json r = page_eval("vorna-self", w + "startDragging()");
  EXPECT_EQ(r.value("error", json()), "the window vorna-self is hidden") << r.dump();
  r = page_eval("vorna-self", w + "show()");
  EXPECT_EQ(r, json({{"value", nullptr}}));
  EXPECT_TRUE(app().is_visible("vorna-self").value_or(false));
  // The rows depend on their order, each starting from the state the last one left: maximize,
  // restore, then minimize. The fallbacks make a failed query count as not done; the second row
  // uses true because its result is negated.
  const struct {
    const char* call;
    std::function<bool()> done;
  } actions[] = {
      {"toggleMaximize()", [] { return app().is_maximized("vorna-self").value_or(false); }},
      {"toggleMaximize()", [] { return !app().is_maximized("vorna-self").value_or(true); }},
      {"minimize()", [] { return app().is_minimized("vorna-self").value_or(false); }},
  };
  for (const auto& a : actions) {
    SCOPED_TRACE(a.call);
    r = page_eval("vorna-self", w + a.call);
    EXPECT_EQ(r, json({{"value", nullptr}}));
    // The call may be answered before the window's state has changed, so the state is polled.
    EXPECT_TRUE(eventually(a.done));
  }
}

TEST_F(Channel, WindowOptionsAreCheckedAsInEveryBackend) {
  const double nan = std::nan("");
  // After the empty label, each row breaks one option and keeps the others valid, so the expected
  // text can come only from the check it names. The sizes cover both NaN, which fails every
  // ordered comparison, and zero.
  const struct {
    const char* label;
    const char* url;
    desktop::LogicalSize size;
    std::optional<desktop::LogicalSize> min;
    std::optional<desktop::LogicalPosition> position;
    const char* error;
  } cases[] = {
      {"", "app://localhost/index.html", {400, 300}, {}, {}, "a window needs a label"},
      {"vorna-rel",
       "/index.html",
       {400, 300},
       {},
       {},
       "the address of the window vorna-rel is not an absolute URL: /index.html"},
      {"vorna-nan",
       "app://localhost/index.html",
       {nan, 300},
       {},
       {},
       "invalid size nanx300 for the window vorna-nan"},
      {"vorna-zero",
       "app://localhost/index.html",
       {0, 300},
       {},
       {},
       "invalid size 0x300 for the window vorna-zero"},
      {"vorna-min",
       "app://localhost/index.html",
       {400, 300},
       desktop::LogicalSize{-1, 10},
       {},
       "invalid minimum size for the window vorna-min"},
      {"vorna-pos",
       "app://localhost/index.html",
       {400, 300},
       {},
       desktop::LogicalPosition{nan, 0},
       "invalid position for the window vorna-pos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Built afresh for each row, so no bad value carries over to the next.
    desktop::WindowOptions o;
    o.label = c.label;
    o.url = c.url;
    o.inner_size = c.size;
    o.min_inner_size = c.min;
    o.position = c.position;
    // Should a row be accepted by mistake, its window stays off the screen.
    o.visible = false;
    auto r = app().create_window(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // A refused window must leave no label behind. This also relies on TearDown having closed the
    // windows of earlier tests.
    EXPECT_TRUE(app().window_labels().empty());
  }
}

}  // namespace
}  // namespace vorna::test
