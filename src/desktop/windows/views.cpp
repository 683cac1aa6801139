// Web views: one environment per user-data folder and browser arguments, a controller in each
// window, the page object injected before any page script, navigation, new-window requests, the
// end of a web process, events to pages, and the web-view primitives of LoopApp.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "desktop/channel.h"
#include "desktop/protocol.h"
#include "desktop/windows/impl.h"
#include "system/system.h"
#include "system/windows/win.h"
#include "system/windows/windows_system.h"

namespace vorna::desktop {

using system::windows::widen;
using win::Window;
using windows::co_task_text;
using windows::ComPtr;
using windows::make_handler;

namespace {

// A failing HRESULT is a negative number; the cast passes its bits on as an unsigned value.
std::string hr_text(HRESULT hr) { return "HRESULT " + system::hresult_text(std::uint32_t(hr)); }

// A window's background option as the engine's colour; transparent when asked.
COREWEBVIEW2_COLOR view_background(const WindowOptions& o) {
  // The struct's order is alpha, red, green, blue. Transparency wins over whatever `background`
  // says.
  if (o.transparent) return {0, 0, 0, 0};
  const std::string& text = o.background;
  if (text.size() == 7 && text[0] == '#') {
    // "#1e90ff" gives v = 0x1e90ff, which splits into 0x1e, 0x90 and 0xff: {255, 30, 144, 255}.
    unsigned long v = std::strtoul(text.c_str() + 1, nullptr, 16);
    return {255, BYTE((v >> 16) & 0xff), BYTE((v >> 8) & 0xff), BYTE(v & 0xff)};
  }
  // Text of another shape, such as an empty string or the short "#fff", ends here as opaque white.
  return {255, 255, 255, 255};
}

}  // namespace

// The folder: the window's own, the app's, else "<local app data>\<app_id>\WebView2". The
// arguments: WebView2 takes them per environment, and an environment's folder is its own, so a
// window asking for other arguments than the folder's environment has gets a folder beside it.
win::Environment* WinApp::Impl::environment_for(const WindowOptions& o) {
  std::string folder = !o.data_directory.empty() ? o.data_directory : options.data_directory;
  if (folder.empty()) {
    // If Windows cannot name the folder, the path starts at "." and so depends on the working
    // directory.
    auto local = system::windows::known_folder(system::windows::KnownFolder::LocalAppData);
    folder = fs::join(fs::join(local.value_or("."), options.app_id), "WebView2");
  }
  // Example for folder D: the first window, without arguments, takes D. One asking for "--x" finds
  // D taken and no folder beside it, so it gets "D-args-1"; one asking for "--y" counts one beside
  // it and gets "D-args-2". Another "--x" matches "D-args-1" and shares it.
  const std::string beside = folder + "-args-";
  bool folder_taken = false;
  int besides = 0;
  for (auto& e : environments) {
    const bool own = e->folder == folder, next_to = e->folder.starts_with(beside);
    // An entry whose start failed stays in the list and matches too, so a later window with the
    // same folder and arguments gets that failed entry, not a second start.
    if ((own || next_to) && e->browser_args == o.browser_args) return e.get();
    folder_taken = folder_taken || own;
    besides += next_to;
  }
  auto made = std::make_unique<win::Environment>();
  made->folder = folder_taken ? beside + std::to_string(besides + 1) : folder;
  made->browser_args = o.browser_args;
  win::Environment* env = made.get();
  // Listed before the engine answers, so that a window opened meanwhile finds this entry and waits
  // on it. The list holds pointers, so `env` stays valid for the callback when the list grows.
  environments.push_back(std::move(made));
  windows::EnvironmentOptions eo;
  eo.additional_browser_arguments = widen(o.browser_args);
  Status started = loader.create_environment(
      options.browser_folder, widen(env->folder), eo,
      [this, env](Result<ComPtr<ICoreWebView2Environment>> r) {
        assert_on_loop();
        if (r)
          env->env = std::move(*r);
        else
          env->failed = r.error();
        if (env->failed) diag("the web views of " + env->folder + " cannot start: " + *env->failed);
        // The list is emptied before its functions run, and each runs behind catch_all, so one
        // that throws does not keep the others from their turn. They run after a failure as well,
        // and then return at their own check of env->env.
        for (auto& f : std::exchange(env->waiting, {}))
          if (auto thrown = catch_all(f)) diag("a web view's start threw: " + *thrown);
      });
  // A start refused at once is recorded here, so that start_view sees `failed` and does not queue
  // on this entry.
  if (!started) {
    env->failed = started.error();
    diag("the web views of " + env->folder + " cannot start: " + started.error());
  }
  return env;
}

// Making a view takes up to two asynchronous steps: the environment, if it is not ready yet, then
// the controller, which view_made turns into a working page. Both steps carry the window's label
// and look it up again, as the window may be destroyed in between.
void WinApp::Impl::start_view(Window* w) {
  win::Environment* env = environment_for(w->options);
  w->environment = env;
  auto make = [this, label = w->label, env]() REQUIRES(kLoop) {
    Window* still = find(label);
    if (!still || !env->env) return;
    auto done = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [this, label](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
          assert_on_loop();
          if (FAILED(hr) || !controller) {
            diag("the web view of window " + label + " could not be made: " + hr_text(hr));
            return S_OK;
          }
          view_made(label, controller);
          return S_OK;
        });
    // A refusal at once is reported here, a later failure by the handler. The engine holds its own
    // reference to the handler, so `done` may go out of scope.
    if (HRESULT hr = env->env->CreateCoreWebView2Controller(still->hwnd, done.get()); FAILED(hr))
      diag("the web view of window " + label + " could not be made: " + hr_text(hr));
  };
  // With a failed environment make() does nothing. Queuing it would leave it there for good, as
  // the waiting list runs only when the environment's creation completes.
  if (env->env || env->failed)
    make();
  else
    env->waiting.push_back(make);
}

// Order matters here: the page object, the request filter and the event handlers are set up before
// Navigate, so that the first page already meets them. What was asked of the window before it had
// a view is applied last.
void WinApp::Impl::view_made(const std::string& label, ICoreWebView2Controller* controller) {
  Window* w = find(label);
  if (!w) {
    controller->Close();  // the window went while its view was being made
    return;
  }
  w->controller = ComPtr<ICoreWebView2Controller>::share(controller);
  if (FAILED(controller->get_CoreWebView2(w->view.put())) || !w->view) {
    diag("the web view of window " + label + " has no page");
    return;
  }
  ICoreWebView2* view = w->view.get();
  // The background colour needs this later interface; with a runtime that lacks it, the engine's
  // own default stays.
  if (auto c2 = windows::com_query<ICoreWebView2Controller2>(controller))
    c2->put_DefaultBackgroundColor(view_background(w->options));
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
  }
  // The page object, before any page script; it stays out of pages of other origins itself.
  view->AddScriptToExecuteOnDocumentCreated(
      widen(page_script).c_str(),
      make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          [this, label](HRESULT hr, LPCWSTR) -> HRESULT {
            if (FAILED(hr))
              diag("the page object of window " + label + " is missing: " + hr_text(hr));
            return S_OK;
          })
          .get());
  // WebResourceRequested is raised only for addresses that match a filter. All contexts are taken,
  // so documents, images and the page's fetch calls to the channel alike reach serve_request.
  view->AddWebResourceRequestedFilter(widen(std::string(config::kLocalOrigin) + "/*").c_str(),
                                      COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  // Each add_ call below overwrites the token: no handler is removed singly, they live as long as
  // the view.
  EventRegistrationToken token{};
  view->add_WebResourceRequested(
      make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
          [this](ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) {
            assert_on_loop();
            // The window is found from the view that sent the request, not from anything the page
            // says about itself.
            serve_request(find(sender), args);
            return S_OK;
          })
          .get(),
      &token);
  view->add_NavigationCompleted(
      make_handler<ICoreWebView2NavigationCompletedEventHandler>(
          [this](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) {
            assert_on_loop();
            Window* at = find(sender);
            if (!at) return S_OK;
            // A failed navigation leaves the address asked for (the engine shows its error page
            // there); a page that loaded is where the engine says.
            BOOL success = FALSE;
            args->get_IsSuccess(&success);
            LPWSTR source = nullptr;
            if (success && SUCCEEDED(sender->get_Source(&source))) at->url = co_task_text(source);
            // This runs for failed navigations too, so being called does not tell a handler that
            // the page loaded.
            self->fire_page_loaded(at->label, at->url);
            return S_OK;
          })
          .get(),
      &token);
  // Pages open no windows of their own (as on Linux): the request is handled, nothing opens.
  view->add_NewWindowRequested(
      make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            return args->put_Handled(TRUE);
          })
          .get(),
      &token);
  view->add_ProcessFailed(
      make_handler<ICoreWebView2ProcessFailedEventHandler>(
          [this](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
            assert_on_loop();
            Window* at = find(sender);
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            if (!at || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
            // Only the processes the page lives in take it with them.
            if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED &&
                kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED &&
                kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)
              return S_OK;
            // Stays "crashed" when the runtime has no reason to give, or gives one other than the
            // two below.
            WebProcessEnd why = WebProcessEnd::Crashed;
            const char* text = "crashed";
            if (auto a2 = windows::com_query<ICoreWebView2ProcessFailedEventArgs2>(args)) {
              COREWEBVIEW2_PROCESS_FAILED_REASON reason{};
              if (SUCCEEDED(a2->get_Reason(&reason))) {
                if (reason == COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY) {
                  why = WebProcessEnd::OutOfMemory;
                  text = "out of memory";
                } else if (reason == COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED) {
                  why = WebProcessEnd::Terminated;
                  text = "ended by the app";
                }
              }
            }
            diag("the web process of window " + at->label + " ended (" + text + ")");
            // Fired from a task of its own, outside the engine's event. The window may be gone by
            // then, hence the label and the new lookup.
            post([this, label = at->label, why]() REQUIRES(kLoop) {
              Window* still = find(label);
              if (!still) return;
              WindowEvent ev{WindowEventKind::WebProcessEnded, false, false, why};
              fire(still, ev);
            });
            return S_OK;
          })
          .get(),
      &token);
  fit_view(w);
  // set_view_visible and load_view_url only record their values while there is no view; here they
  // take effect. Of several addresses asked for, only the last is loaded.
  controller->put_IsVisible(w->view_visible);
  if (!w->url.empty()) view->Navigate(widen(w->url).c_str());
  // A function may destroy the window, so it is looked up before each one, and the list is moved
  // out of the window first.
  for (auto& f : std::exchange(w->until_view, {})) {
    if (Window* still = find(label)) f(still);
  }
}

void WinApp::Impl::fit_view(Window* w) {
  if (!w->controller) return;
  RECT r{};
  ::GetClientRect(w->hwnd, &r);
  // The band is left uncovered, so the mouse there reaches the window and not the web view. With a
  // band of 4, a client area of 800 by 600 gives the view (4, 4) to (796, 596).
  const int band = resize_band_of(w);
  r.left += band, r.top += band;
  // A client area narrower than two bands gives an empty view, not a negative one: width 6 with
  // band 4 has left 4 and right max(4, 2) = 4.
  r.right = std::max(r.left, r.right - band), r.bottom = std::max(r.top, r.bottom - band);
  w->controller->put_Bounds(r);
}

// Runs `f` now, or from view_made once the view is there, in the order queued. `f` must use the
// window it is handed and own what it captures, as it may run long after the caller has returned.
void WinApp::Impl::with_view(Window* w, std::function<void(Window*)> f) {
  if (w->view)
    f(w);
  else
    w->until_view.push_back(std::move(f));
}

void WinApp::Impl::dispatch_event_to_pages(const std::string& event,
                                           const std::string& payload_json,
                                           const std::string* only_label) {
  const std::wstring script = widen(event_dispatch_script(event, payload_json));
  for (auto& w : windows) {
    if (only_label && w->label != *only_label) continue;
    // Windows without a view are skipped, not queued, so they miss the event. The test uses the
    // recorded address, which load_view_url changes before the new page has arrived.
    if (!w->view || !is_local_url(w->url)) continue;
    w->view->ExecuteScript(script.c_str(), nullptr);
  }
}

// ---- WinApp: the web-view primitives of LoopApp ----------------------------------------------

void WinApp::set_view_visible(Window& w, bool visible) {
  w.view_visible = visible;
  if (w.controller) w.controller->put_IsVisible(visible);
}

void WinApp::reload_view(Window& w) {
  impl_->with_view(&w, [](Window* at) {
    // When the engine refuses the reload, the recorded address is loaded afresh, if there is one.
    if (FAILED(at->view->Reload()) && !at->url.empty()) at->view->Navigate(widen(at->url).c_str());
  });
}

void WinApp::load_view_url(Window& w, const std::string& url) {
  w.url = url;
  if (w.view) w.view->Navigate(widen(url).c_str());
}

// The recorded address, not the engine's, so it answers before the view exists. It changes when an
// address is asked for and when a navigation succeeds.
std::string WinApp::view_url(Window& w) { return w.url; }

void WinApp::evaluate_in_view(Window& w, const std::string& script) {
  impl_->with_view(
      &w, [script](Window* at) { at->view->ExecuteScript(widen(script).c_str(), nullptr); });
}

void WinApp::emit_to_pages(const std::string& event, const nlohmann::json& payload, Window* only) {
  // The label is only borrowed for the length of this call; a null pointer means every window.
  impl_->dispatch_event_to_pages(event, json::dump(payload), only ? &only->label : nullptr);
}

}  // namespace vorna::desktop
