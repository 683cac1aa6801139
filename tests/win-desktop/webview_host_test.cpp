// A Win32 host of one web view, as the desktop backend will be one, against the stand-in engine
// (tests/webview2-substitute): a per-monitor DPI-aware top-level window, the environment through
// the run-time loader, a controller in the window, the app host's assets served from a table
// through the resource filter, all on one apartment-threaded thread with a message loop.
#include <gtest/gtest.h>
#include <shlwapi.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "desktop/windows/engine_loader.h"
#include "pump.h"
#include "tests/webview2-substitute/control.h"
#include "win_fixtures.h"

namespace vorna::desktop::windows {
namespace {

using system::windows::ComScope;
using system::windows::narrow;
using system::windows::widen;
using webview2_substitute::Control;
using wintest::pump_until;

constexpr char kHost[] = "http://vorna.localhost";

// Runs everything queued on the thread now (the engine's answers to what was asked so far).
void pump_pending(HWND window) {
  bool seen = false;
  // The registered id is the same for this string throughout the session and does not clash with
  // other registered messages, so it can be asked once and kept.
  static const UINT kMark = ::RegisterWindowMessageW(L"VornaTestMark");
  ::PostMessageW(window, kMark, 0, 0);
  // Posted messages leave the queue in order, so once the mark is gone, what was posted before it
  // has been taken out too. PM_NOREMOVE only looks: removing the mark here would end the wait
  // while earlier messages were still queued.
  pump_until([&] {
    MSG peek;
    seen = !::PeekMessageW(&peek, window, kMark, kMark, PM_NOREMOVE);
    return seen;
  });
}

// Takes over a string that a COM getter allocated for its caller: the owner frees it on return,
// after narrow has made the copy. Null gives an empty string, so a getter that set nothing needs
// no check by the caller.
std::string take(LPWSTR s) {
  CoTaskPtr<wchar_t> owner(s);
  return s ? narrow(s) : std::string();
}

// Reads from the stream's position to its end; a null stream, as for a request without a body,
// gives an empty string. The test of n is what ends the loop, as a read at the end may still
// report success. Appending by count keeps zero bytes in the body.
std::string read_stream(IStream* stream) {
  std::string out;
  if (!stream) return out;
  char chunk[1024];
  ULONG n = 0;
  while (SUCCEEDED(stream->Read(chunk, sizeof chunk, &n)) && n > 0) out.append(chunk, n);
  return out;
}

// SHCreateMemStream copies the bytes, so the view may end with the call, as the temporary string
// in the POST branch does. The stream comes with one reference that belongs to the caller, hence
// adopt and not share.
ComPtr<IStream> stream_of(std::string_view bytes) {
  return ComPtr<IStream>::adopt(::SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()),
                                                    static_cast<UINT>(bytes.size())));
}

// The app host's assets: path, type, body.
const std::map<std::string, std::pair<std::string, std::string>> kAssets = {
    {"/",
     {"text/html", "<!doctype html><html><head><title>VORNA</title></head><body></body></html>"}},
    {"/app.js", {"text/javascript", "console.log('app');\n"}},
    {"/style.css", {"text/css", "body { margin: 0 }\n"}},
};

// Makes the process per-monitor DPI aware: the second version, else the first where the second is
// unknown (Windows 10 before 1703, Wine). The awareness is set once per process (later calls
// answer ERROR_ACCESS_DENIED; Wine starts per-monitor aware), so what counts is what holds after.
bool per_monitor_aware() {
  if (::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ||
      ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)) {
    return true;
  }
  // Both per-monitor contexts, first and second version, map to this one awareness value, so a
  // single comparison accepts either.
  return ::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()) ==
         DPI_AWARENESS_PER_MONITOR_AWARE;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

class WebViewHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(com_.ok());
    // Comes before the window is created, because a window keeps the DPI awareness its thread had
    // at that moment.
    ASSERT_TRUE(per_monitor_aware()) << system::windows::win_error_text(::GetLastError());
    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VornaTestWindow";
    // SetUp runs for each test, but a class name can be registered once per process; a second call
    // would fail with "class already exists". The static keeps the first atom for the later tests.
    static const ATOM atom = ::RegisterClassW(&wc);
    ASSERT_NE(atom, 0) << system::windows::win_error_text(::GetLastError());
    // Created without WS_VISIBLE, so nothing appears on the desktop; the tests need its message
    // queue, its client area and a parent for the controller.
    window_ = ::CreateWindowExW(0, L"VornaTestWindow", L"VORNA", WS_OVERLAPPEDWINDOW, 10, 10, 800,
                                600, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window_, nullptr) << system::windows::win_error_text(::GetLastError());
    auto loader = EngineLoader::load(EngineLoader::beside_executable());
    ASSERT_TRUE(loader) << loader.error();
    loader_.emplace(std::move(*loader));
    auto control = Control::bind();
    ASSERT_TRUE(control) << control.error();
    control_.emplace(*control);
  }

  // Closes the controller while its parent window still exists, then drops the references, the
  // view before the environment it came from. The null checks matter because TearDown also runs
  // when an ASSERT stopped SetUp halfway.
  void TearDown() override {
    if (controller_) controller_->Close();
    controller_.reset();
    view_.reset();
    environment_.reset();
    if (window_) ::DestroyWindow(window_);
  }

  // The environment, a controller in the window and its web view; fails the test when any step
  // fails.
  void open_view(const EnvironmentOptions& options = {}, const std::string& user_data = {}) {
    // The outer optional tells "no answer yet" from an answer that is an error, which the inner
    // result carries.
    std::optional<Result<ComPtr<ICoreWebView2Environment>>> made;
    auto started = loader_->create_environment({}, widen(user_data), options,
                                               [&](auto r) { made = std::move(r); });
    ASSERT_TRUE(started) << started.error();
    // Nothing has pumped messages since the call, so a value here could only come from a callback
    // run inside it. Callers may rely on having returned before the answer comes.
    EXPECT_FALSE(made) << "the environment came inside the call";
    ASSERT_TRUE(pump_until([&] { return made.has_value(); }));
    ASSERT_TRUE(*made) << made->error();
    environment_ = **made;

    // E_PENDING stands for "not answered": the wait below ends on another value, failure codes
    // included, and the check after it tells success from failure.
    HRESULT result = E_PENDING;
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [&](HRESULT hr, ICoreWebView2Controller* controller) {
          result = hr;
          // The controller is lent to the handler for the length of the call, so share takes a
          // reference of its own to keep it afterwards.
          controller_ = ComPtr<ICoreWebView2Controller>::share(controller);
          return S_OK;
        });
    ASSERT_EQ(environment_->CreateCoreWebView2Controller(window_, handler.get()), S_OK);
    ASSERT_TRUE(pump_until([&] { return result != E_PENDING; }));
    ASSERT_EQ(result, S_OK);
    ASSERT_EQ(controller_->get_CoreWebView2(view_.put()), S_OK);
  }

  // Serves the app host: GET from the asset table (404 for what it lacks), POST echoed with the
  // request's type.
  void serve_app_host() {
    // Without a matching filter the engine raises no WebResourceRequested event, so the handler
    // below would not be called.
    ASSERT_EQ(view_->AddWebResourceRequestedFilter(widen(std::string(kHost) + "/*").c_str(),
                                                   COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
              S_OK);
    auto handler = make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
          ComPtr<ICoreWebView2WebResourceRequest> request;
          args->get_Request(request.put());
          LPWSTR raw = nullptr;
          request->get_Uri(&raw);
          const std::string uri = take(raw);
          request->get_Method(&raw);
          const std::string method = take(raw);
          // The cut relies on the filter, which lets through only URIs that begin with kHost. A
          // query stays in the path: "/app.js?v=1" would match no asset and get a 404.
          const std::string path = uri.substr(std::string(kHost).size());
          // Counts each request that reaches the host, whatever the answer, so tests can tell a
          // 404 given by the host from a request it did not see.
          ++served_;
          ComPtr<ICoreWebView2WebResourceResponse> response;
          if (method == "POST") {
            ComPtr<ICoreWebView2HttpRequestHeaders> headers;
            request->get_Headers(headers.put());
            // The earlier string has already been freed by take. If the header is missing and the
            // call leaves the pointer alone, null makes the type empty instead of freeing that
            // string twice.
            raw = nullptr;
            headers->GetHeader(L"Content-Type", &raw);
            const std::string type = take(raw);
            ComPtr<IStream> body;
            request->get_Content(body.put());
            // The body is read out in full and put in a new stream that starts at its first byte;
            // the request's own stream stands at its end by then.
            environment_->CreateWebResourceResponse(stream_of(read_stream(body.get())).get(), 200,
                                                    L"OK", widen("Content-Type: " + type).c_str(),
                                                    response.put());
          } else if (auto asset = kAssets.find(path); method == "GET" && asset != kAssets.end()) {
            environment_->CreateWebResourceResponse(
                stream_of(asset->second.second).get(), 200, L"OK",
                widen("Content-Type: " + asset->second.first).c_str(), response.put());
          } else {
            // A null stream makes a response without a body. It still has a status, so the page
            // sees 404 and not the 0 of a request nobody answered.
            environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"",
                                                    response.put());
          }
          return args->put_Response(response.get());
        });
    ASSERT_EQ(view_->add_WebResourceRequested(handler.get(), &token_), S_OK);
  }

  // Navigates and waits for the end; answers whether it succeeded.
  bool navigate(const std::string& uri) {
    // Empty until the completion event comes, so a navigation that ended in failure is not taken
    // for one still running.
    std::optional<BOOL> success;
    EventRegistrationToken token{};
    auto handler = make_handler<ICoreWebView2NavigationCompletedEventHandler>(
        [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
          BOOL ok = FALSE;
          args->get_IsSuccess(&ok);
          success = ok;
          return S_OK;
        });
    view_->add_NavigationCompleted(handler.get(), &token);
    EXPECT_EQ(view_->Navigate(widen(uri).c_str()), S_OK);
    EXPECT_FALSE(success) << "the navigation ended inside the call";
    EXPECT_TRUE(pump_until([&] { return success.has_value(); }));
    // The handler writes to a local of this call by reference, so it must be gone before the
    // return; a later navigation would otherwise write to a variable that no longer exists.
    view_->remove_NavigationCompleted(token);
    // A wait that runs out also answers false, but the EXPECT above has then already marked the
    // test as failed.
    return success.value_or(FALSE);
  }

  // The page's request and, once it is answered, its response.
  Control::Response page_fetch(const std::string& method, const std::string& uri,
                               const std::string& headers = {}, const std::string& body = {}) {
    // The request is made in view 0, the one view a test opens here. It gives back a number at
    // once; the answer is looked up by that number while messages are pumped, since the host's
    // handler runs on this same thread.
    auto id = control_->fetch(0, method, uri, headers, body);
    EXPECT_TRUE(id) << id.error();
    std::optional<Control::Response> response;
    EXPECT_TRUE(pump_until([&] {
      auto r = control_->response(*id);
      // Two levels: the query itself may fail, or succeed with no response yet. Both keep the wait
      // going.
      if (r && *r) response = **r;
      return response.has_value();
    }));
    return response.value_or(Control::Response{});
  }

  std::string journal() {
    auto j = control_->journal(0);
    EXPECT_TRUE(j) << j.error();
    return j.value_or("");
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the interface
  // pointers and the loader below must be released while COM is still initialised on the thread.
  ComScope com_;
  HWND window_ = nullptr;
  std::optional<EngineLoader> loader_;
  std::optional<Control> control_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  EventRegistrationToken token_{};
  int served_ = 0;
};

// Needs neither window nor COM, so it does without the fixture. kernel32.dll is a library that
// loads but lacks the entry point, which reaches the second error; the absent path reaches the
// first.
TEST(EngineLoader, AMissingLoaderOrEntryPointIsNamed) {
  wchar_t system32[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(system32, MAX_PATH), 0u);
  const std::string kernel32 = narrow(system32) + "\\kernel32.dll";
  wintest::TempFolder temp;
  const std::string absent = temp / "WebView2Loader.dll";
  struct Case {
    std::string dll;
    std::string error;
  } cases[] = {
      {absent, "The WebView2 loader could not be loaded from " + absent + ": "},
      {kernel32,
       "The WebView2 loader at " + kernel32 + " has no CreateCoreWebView2EnvironmentWithOptions"},
  };
  for (const auto& c : cases) {
    auto loader = EngineLoader::load(widen(c.dll));
    ASSERT_FALSE(loader) << c.dll;
    // Compares the beginning only, because what follows in the first case is the system's own
    // text, which varies with the language.
    EXPECT_TRUE(loader.error().starts_with(c.error)) << loader.error();
  }
  // 126 is ERROR_MOD_NOT_FOUND; the number is the same in every system language.
  EXPECT_TRUE(EngineLoader::load(widen(absent)).error().ends_with("(os error 126)"));
}

TEST_F(WebViewHost, NoRuntimeIsSaidAndNothingStarts) {
  control_->set_runtime_present(false);
  auto version = loader_->runtime_version();
  EXPECT_EQ(support::error_of(version), "The Microsoft WebView2 runtime is not installed");
  bool called = false;
  auto started = loader_->create_environment({}, {}, {}, [&](auto) { called = true; });
  EXPECT_EQ(support::error_of(started), "The Microsoft WebView2 runtime is not installed");
  // Gives a callback that was queued in spite of the error its chance to run; without this the
  // check below would pass merely because no messages had been handled.
  pump_pending(window_);
  EXPECT_FALSE(called);

  // The same loader object is asked again, so the earlier refusal must not have been remembered.
  control_->set_runtime_present(true);
  version = loader_->runtime_version();
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, "130.0.2849.80");
}

TEST_F(WebViewHost, TheEnvironmentHasTheArgumentsAndTheProfileFolder) {
  wintest::TempFolder temp;
  const std::string profile = temp / "profile";
  ASSERT_NO_FATAL_FAILURE(
      open_view({L"--autoplay-policy=no-user-gesture-required", L"en-GB"}, profile));
  auto env = control_->environment();
  ASSERT_TRUE(env) << env.error();
  // The line breaks on both sides make the search match a whole line: a further argument added
  // after this one would fail it.
  EXPECT_NE(env->find("\narguments --autoplay-policy=no-user-gesture-required\n"),
            std::string::npos)
      << *env;
  EXPECT_NE(env->find("\nlanguage en-GB\n"), std::string::npos) << *env;
  EXPECT_NE(env->find("\nuser-data " + profile + "\n"), std::string::npos) << *env;
  // The test only names the folder and does not create it, so its presence shows that opening the
  // environment did.
  EXPECT_TRUE(std::filesystem::is_directory(widen(profile)));
}

TEST_F(WebViewHost, TheWindowIsPerMonitorAwareAndTheViewFillsIt) {
  ASSERT_NO_FATAL_FAILURE(open_view());
  EXPECT_EQ(::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()),
            DPI_AWARENESS_PER_MONITOR_AWARE);
  RECT client{};
  ASSERT_TRUE(::GetClientRect(window_, &client));
  // A client rectangle starts at 0, 0, so its right and bottom are the width and height, and the
  // journal's "bounds 0 0 ..." line can be built from those two.
  ASSERT_EQ(controller_->put_Bounds(client), S_OK);
  auto controller2 = com_query<ICoreWebView2Controller2>(controller_.get());
  ASSERT_TRUE(controller2);
  // The first number is the alpha: fully clear (0) or opaque (255) is accepted, but nothing
  // between.
  EXPECT_EQ(controller2->put_DefaultBackgroundColor({128, 0, 0, 0}),
            E_INVALIDARG);  // half transparent
  ASSERT_EQ(controller2->put_DefaultBackgroundColor({0, 0, 0, 0}), S_OK);
  ASSERT_EQ(controller_->put_IsVisible(TRUE), S_OK);
  const std::string j = journal();
  EXPECT_NE(j.find("bounds 0 0 " + std::to_string(client.right) + " " +
                   std::to_string(client.bottom) + "\n"),
            std::string::npos)
      << j;
  // One search over two lines checks the values and also that the background was set directly
  // before the view was made visible.
  EXPECT_NE(j.find("background 0 0 0 0\nvisible 1\n"), std::string::npos) << j;
}

TEST_F(WebViewHost, ServesItsAssetsFromATableAndEchoesAPost) {
  ASSERT_NO_FATAL_FAILURE(open_view());
  ASSERT_NO_FATAL_FAILURE(serve_app_host());
  std::string title;
  EventRegistrationToken token{};
  auto on_title = make_handler<ICoreWebView2DocumentTitleChangedEventHandler>(
      [&](ICoreWebView2* sender, IUnknown*) {
        LPWSTR raw = nullptr;
        sender->get_DocumentTitle(&raw);
        title = take(raw);
        return S_OK;
      });
  ASSERT_EQ(view_->add_DocumentTitleChanged(on_title.get(), &token), S_OK);

  ASSERT_TRUE(navigate(std::string(kHost) + "/"));
  // Needs no wait of its own: the title event is expected before the navigation completes, and
  // navigate returns after that.
  EXPECT_EQ(title, "VORNA");
  EXPECT_EQ(served_, 1);  // the document

  // An empty type means that the headers are not compared, as for the 404. The binary body has an
  // explicit length of 5 because it begins with a zero byte, at which a plain literal would end;
  // it shows that bodies travel as bytes and not as text.
  struct Case {
    std::string method, path, headers, body;
    int status;
    std::string type, answer;
  } cases[] = {
      {"GET", "/app.js", "", "", 200, "text/javascript", kAssets.at("/app.js").second},
      {"GET", "/style.css", "", "", 200, "text/css", kAssets.at("/style.css").second},
      {"GET", "/missing.js", "", "", 404, "", ""},
      {"POST", "/echo", "Content-Type: application/json", R"({"a":[1,2],"b":"\u00e9"})", 200,
       "application/json", R"({"a":[1,2],"b":"\u00e9"})"},
      {"POST", "/echo", "Content-Type: application/octet-stream", std::string("\0\x01\xff\r\n", 5),
       200, "application/octet-stream", std::string("\0\x01\xff\r\n", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto r = page_fetch(c.method, kHost + c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    if (!c.type.empty()) {
      EXPECT_EQ(r.headers, "Content-Type: " + c.type + "\r\n");
    }
  }
  // One document and five cases make 6; the 404 counts too, since the host gave that answer.
  EXPECT_EQ(served_, 1 + static_cast<int>(std::size(cases)));

  // Outside the filter the host sees nothing (and the stand-in has no network).
  const auto outside = page_fetch("GET", "http://other.localhost/app.js");
  // Status 0 means that no response came at all, in contrast to the host's own 404 above.
  EXPECT_EQ(outside.status, 0);
  EXPECT_EQ(served_, 1 + static_cast<int>(std::size(cases)));

  const std::string j = journal();
  // The order is the point: the filter is in place before the navigation that depends on it. The 0
  // after the pattern is the value of the "all contexts" constant.
  EXPECT_NE(j.find("filter http://vorna.localhost/* 0\nnavigate http://vorna.localhost/\n"
                   "document http://vorna.localhost/\ntitle VORNA\n"),
            std::string::npos)
      << j;
}

// Two failures that look alike to the caller: the host answers 404, or the address lies outside
// the filter and nobody answers. The journal tells them apart by the status, 404 or 0.
TEST_F(WebViewHost, ANavigationTheHostDoesNotServeFails) {
  ASSERT_NO_FATAL_FAILURE(open_view());
  ASSERT_NO_FATAL_FAILURE(serve_app_host());
  EXPECT_FALSE(navigate(std::string(kHost) + "/nowhere.html"));
  EXPECT_FALSE(navigate("http://other.localhost/"));
  // Calls the view directly, as a malformed address is refused in the call; the navigate helper
  // expects S_OK and would then wait for a completion event.
  EXPECT_EQ(view_->Navigate(L"not a uri"), E_INVALIDARG);
  const std::string j = journal();
  EXPECT_NE(j.find("navigation-failed http://vorna.localhost/nowhere.html 404\n"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("navigation-failed http://other.localhost/ 0\n"), std::string::npos) << j;
}

TEST_F(WebViewHost, ADeferredResponseIsReadOnceTheDeferralCompletes) {
  ASSERT_NO_FATAL_FAILURE(open_view());
  ASSERT_EQ(view_->AddWebResourceRequestedFilter(L"http://vorna.localhost/*",
                                                 COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
            S_OK);
  // Both references must outlive the handler: the response is put into the arguments, and the
  // deferral completed, long after it has returned.
  ComPtr<ICoreWebView2WebResourceRequestedEventArgs> held;
  ComPtr<ICoreWebView2Deferral> deferral;
  auto handler = make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        held = ComPtr<ICoreWebView2WebResourceRequestedEventArgs>::share(args);
        return args->GetDeferral(deferral.put());
      });
  ASSERT_EQ(view_->add_WebResourceRequested(handler.get(), &token_), S_OK);

  auto id = control_->fetch(0, "GET", "http://vorna.localhost/slow.js");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(pump_until([&] { return deferral.get() != nullptr; }));
  // Lets the engine handle everything already queued, so an answer sent too early would be visible
  // in the check that follows.
  pump_pending(window_);
  auto pending = control_->response(*id);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_FALSE(*pending) << "answered before the deferral completed";

  ComPtr<ICoreWebView2WebResourceResponse> response;
  ASSERT_EQ(environment_->CreateWebResourceResponse(stream_of("late").get(), 200, L"OK",
                                                    L"X-Late: 1", response.put()),
            S_OK);
  // The response goes in before Complete, because completion is when the engine reads it; in the
  // other order the page would be left without an answer.
  ASSERT_EQ(held->put_Response(response.get()), S_OK);
  ASSERT_EQ(deferral->Complete(), S_OK);
  // A deferral completes once; the second call is refused and must not disturb the answer already
  // given.
  EXPECT_EQ(deferral->Complete(), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  std::optional<Control::Response> done;
  ASSERT_TRUE(pump_until([&] {
    auto r = control_->response(*id);
    if (r && *r) done = **r;
    return done.has_value();
  }));
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, "late");
  EXPECT_EQ(done->headers, "X-Late: 1\r\n");
}

TEST_F(WebViewHost, AHandlerThatThrowsEndsNothing) {
  ASSERT_NO_FATAL_FAILURE(open_view());
  ASSERT_EQ(view_->AddWebResourceRequestedFilter(L"http://vorna.localhost/*",
                                                 COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
            S_OK);
  auto throwing = make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
      [](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*) -> HRESULT {
        throw std::runtime_error("the page sent nonsense");
      });
  // An exception must not cross a COM call, so the wrapper from make_handler turns it into an
  // error code. Both arguments may be null here because the lambda throws before touching them.
  EXPECT_EQ(throwing->Invoke(nullptr, nullptr), E_UNEXPECTED);
  EventRegistrationToken token{};
  ASSERT_EQ(view_->add_WebResourceRequested(throwing.get(), &token), S_OK);
  EXPECT_EQ(page_fetch("GET", "http://vorna.localhost/app.js").status, 0);  // unanswered

  // The process and the view go on.
  ASSERT_EQ(view_->remove_WebResourceRequested(token), S_OK);
  // Comes after the throwing handler is removed, so the working one alone answers the next request
  // on the same view.
  ASSERT_NO_FATAL_FAILURE(serve_app_host());
  const auto r = page_fetch("GET", "http://vorna.localhost/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kAssets.at("/app.js").second);
}

TEST_F(WebViewHost, ScriptsAndMessagesGoBothWays) {
  ASSERT_NO_FATAL_FAILURE(open_view());
  std::string script_id;
  auto added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [&](HRESULT hr, LPCWSTR id) {
        EXPECT_EQ(hr, S_OK);
        // The waits below take an empty string as "not completed", so a null id becomes "?" to end
        // the wait and not let it run out.
        script_id = id ? narrow(id) : "?";
        return S_OK;
      });
  ASSERT_EQ(view_->AddScriptToExecuteOnDocumentCreated(L"window.vorna = {};\nvorna.ready = true;",
                                                       added.get()),
            S_OK);
  EXPECT_TRUE(script_id.empty()) << "completed inside the call";
  ASSERT_TRUE(pump_until([&] { return !script_id.empty(); }));

  ASSERT_TRUE(control_->answer_script(0, R"({"answer":42})"));
  std::string result;
  auto executed =
      make_handler<ICoreWebView2ExecuteScriptCompletedHandler>([&](HRESULT hr, LPCWSTR json) {
        EXPECT_EQ(hr, S_OK);
        result = json ? narrow(json) : "?";
        return S_OK;
      });
  ASSERT_EQ(view_->ExecuteScript(L"vorna.ask()", executed.get()), S_OK);
  ASSERT_TRUE(pump_until([&] { return !result.empty(); }));
  EXPECT_EQ(result, R"({"answer":42})");

  ASSERT_EQ(view_->PostWebMessageAsJson(LR"({"event":"tick","n":1})"), S_OK);
  ASSERT_EQ(view_->PostWebMessageAsString(L"plain\ntext"), S_OK);

  // A page can send a string or another JSON value. The text stays empty when the message is not a
  // string, because TryGetWebMessageAsString then fails; an empty string sent by the page would
  // still be a value.
  struct Received {
    std::string json;
    std::optional<std::string> text;
  };
  std::vector<Received> received;
  EventRegistrationToken token{};
  auto on_message = make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR raw = nullptr;
        args->get_WebMessageAsJson(&raw);
        Received r{take(raw), std::nullopt};
        raw = nullptr;
        if (SUCCEEDED(args->TryGetWebMessageAsString(&raw))) r.text = take(raw);
        received.push_back(std::move(r));
        return S_OK;
      });
  ASSERT_EQ(view_->add_WebMessageReceived(on_message.get(), &token), S_OK);
  // The last argument says whether the text is JSON already (true) or a plain string (false).
  ASSERT_TRUE(control_->page_message(0, R"({"cmd":"quit","id":7})", true));
  ASSERT_TRUE(control_->page_message(0, "say \"hi\"", false));
  ASSERT_TRUE(pump_until([&] { return received.size() == 2; }));
  EXPECT_EQ(received[0].json, R"({"cmd":"quit","id":7})");
  EXPECT_FALSE(received[0].text);
  // A plain string shows up in both forms: as JSON it gains outer quotes and escapes, as text it
  // is just what the page sent.
  EXPECT_EQ(received[1].json, R"("say \"hi\"")");
  EXPECT_EQ(received[1].text, "say \"hi\"");

  // The engine belongs to this thread.
  HRESULT elsewhere = S_OK;
  // Calls through the raw pointer from a second thread, and joins at once so that the captured
  // locals are still there. The engine must refuse the call rather than run it.
  std::thread([&] { elsewhere = view_->PostWebMessageAsString(L"x"); }).join();
  EXPECT_EQ(elsewhere, RPC_E_WRONG_THREAD);

  const std::string j = journal();
  // The journal writes a line break inside a script or message as the two characters \n, so that
  // each entry stays on one line; hence the doubled backslash here.
  EXPECT_NE(j.find("inject " + script_id + " window.vorna = {};\\nvorna.ready = true;\n"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("execute vorna.ask()\n"), std::string::npos) << j;
  EXPECT_NE(j.find("post-json {\"event\":\"tick\",\"n\":1}\npost-string plain\\ntext\n"),
            std::string::npos)
      << j;
}

TEST_F(WebViewHost, NewWindowsAndEndedProcessesReachTheHost) {
  ASSERT_NO_FATAL_FAILURE(open_view());
  EventRegistrationToken token{};
  auto on_new_window = make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        // Marking the request as handled keeps the engine from opening a window itself; the
        // journal then records it with "handled".
        return args->put_Handled(TRUE);
      });
  ASSERT_EQ(view_->add_NewWindowRequested(on_new_window.get(), &token), S_OK);
  std::vector<COREWEBVIEW2_PROCESS_FAILED_KIND> failures;
  auto on_failure = make_handler<ICoreWebView2ProcessFailedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        args->get_ProcessFailedKind(&kind);
        failures.push_back(kind);
        return S_OK;
      });
  ASSERT_EQ(view_->add_ProcessFailed(on_failure.get(), &token), S_OK);

  ASSERT_TRUE(control_->open_window(0, "https://example.org/"));
  ASSERT_TRUE(pump_until([&] {
    return journal().find("new-window https://example.org/ handled\n") != std::string::npos;
  })) << journal();

  ASSERT_TRUE(control_->fail_process(0, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED));
  ASSERT_TRUE(pump_until([&] { return failures.size() == 1; }));
  // After the loss of a render process the view still accepts calls.
  EXPECT_EQ(view_->Navigate(L"about:blank"), S_OK);  // a new render process comes with it

  ASSERT_TRUE(control_->fail_process(0, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED));
  ASSERT_TRUE(pump_until([&] { return failures.size() == 2; }));
  EXPECT_EQ(failures[1], COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  pump_pending(window_);
  // With the browser process gone the view itself is dead: the same call that worked after the
  // render process ended is now refused.
  EXPECT_EQ(view_->Navigate(L"about:blank"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
}

}  // namespace
}  // namespace vorna::desktop::windows
