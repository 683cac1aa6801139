// The stand-in WebView2 engine's control interface: what a test does in place of the page and
// sees of it. The stand-in is a WebView2Loader.dll (built from this folder) that answers the SDK's
// loader functions with an engine of its own: environments, controllers, web views and their
// settings, as asynchronous as the real engine (a completion handler or an event runs later, from
// the message loop of the thread that made the environment, never inside the call). Its page is
// simulated: a test makes it request a URL (through the host's resource filters and
// WebResourceRequested, as fetch() in a page would) and reads the response, sends a web message,
// asks for a new window, changes its title or ends its process; and it reads the journal of what
// the host did to each view. Methods of the SDK's interfaces it does not implement answer
// E_NOTIMPL.
//
// Journal lines (one per thing done, in order; a line break inside a script or message reads \n,
// a backslash \\):
//   navigate <uri>                 Navigate was called
//   document <uri>                 a navigation made a document (the injected scripts ran on it)
//   navigation-failed <uri> <status>
//   inject <id> <script>           AddScriptToExecuteOnDocumentCreated
//   remove-script <id>
//   execute <script>               ExecuteScript
//   post-json <json>               the page received PostWebMessageAsJson's message
//   post-string <text>             the page received PostWebMessageAsString's message
//   filter <uri pattern> <context> AddWebResourceRequestedFilter (context: the enum's number)
//   remove-filter <uri pattern> <context>
//   title <title>                  the document's title changed
//   new-window <uri> adopted|handled|default   how the host answered NewWindowRequested
//   process-failed <kind>          (the enum's number)
//   setting <name> <0|1>           a setting was put
//   bounds <left> <top> <right> <bottom> / visible <0|1> / zoom <factor> / focus <reason>
//   background <a> <r> <g> <b>     DefaultBackgroundColor
//   parent <hwnd>                  ParentWindow was put
//   close                          the controller was closed
//
// Threads: every function answers RPC_E_WRONG_THREAD except on the thread that made the
// environment (the page lives on the host's loop); what they start happens from its message loop.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "system/system.h"
#include "system/windows/win.h"

extern "C" {
// The number of web views made so far (closed ones included); a view's number is its place.
int WINAPI Wv2SubViewCount(void);
// The journal of `view`, lines separated by '\n'. E_INVALIDARG for an unknown view.
HRESULT WINAPI Wv2SubJournal(int view, LPWSTR* text);
// What the last environment was made with, one "<name> <value>" line each: browser-folder,
// user-data (the folder in use: the given one, or the default beside the executable), arguments
// (AdditionalBrowserArguments), language, env-arguments (WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS).
HRESULT WINAPI Wv2SubEnvironment(LPWSTR* text);
// The page requests `uri` with `method`, `headers` ("Name: value" lines separated by "\r\n") and
// `body`; `*id` names the request for Wv2SubFetchResult. It goes through the resource filters and
// WebResourceRequested later; one that no filter takes, or no handler answers, ends with status 0
// (the stand-in has no network). HRESULT_FROM_WIN32(ERROR_INVALID_STATE) for a closed view.
HRESULT WINAPI Wv2SubFetch(int view, LPCWSTR method, LPCWSTR uri, LPCWSTR headers, const BYTE* body,
                           UINT32 body_size, int* id);
// S_FALSE while the request is pending; S_OK with its response (headers as "Name: value\r\n"
// lines; every buffer from CoTaskMemAlloc); E_INVALIDARG for an unknown id.
HRESULT WINAPI Wv2SubFetchResult(int id, int* status, LPWSTR* reason, LPWSTR* headers, BYTE** body,
                                 UINT32* body_size);
// The page posts a web message: JSON as it is (`as_json`), or a string.
HRESULT WINAPI Wv2SubPageMessage(int view, LPCWSTR message, BOOL as_json);
// The page calls window.open(uri) (a user gesture).
HRESULT WINAPI Wv2SubOpenWindow(int view, LPCWSTR uri);
// The page sets document.title.
HRESULT WINAPI Wv2SubSetTitle(int view, LPCWSTR title);
// A process of the view ends: for the browser process every view of the engine stops working.
HRESULT WINAPI Wv2SubFailProcess(int view, int kind);
// What the next ExecuteScript of `view` answers (JSON); "null" when none is set.
HRESULT WINAPI Wv2SubAnswerScript(int view, LPCWSTR json);
// Whether the loader finds a runtime (it does unless told otherwise).
void WINAPI Wv2SubSetRuntimePresent(BOOL present);
}

namespace vorna::webview2_substitute {

// The control functions of the stand-in loaded in this process, in UTF-8. Test code only.
class Control {
 public:
  // Binds to the WebView2Loader.dll loaded in this process. Error when none is loaded or it is not
  // the stand-in.
  static Result<Control> bind() {
    HMODULE m = ::GetModuleHandleW(L"WebView2Loader.dll");
    if (!m) return fail("no WebView2Loader.dll is loaded");
    Control c;
    if (!(c.bind(m, "Wv2SubViewCount", c.view_count_) && c.bind(m, "Wv2SubJournal", c.journal_) &&
          c.bind(m, "Wv2SubEnvironment", c.environment_) && c.bind(m, "Wv2SubFetch", c.fetch_) &&
          c.bind(m, "Wv2SubFetchResult", c.fetch_result_) &&
          c.bind(m, "Wv2SubPageMessage", c.page_message_) &&
          c.bind(m, "Wv2SubOpenWindow", c.open_window_) &&
          c.bind(m, "Wv2SubSetTitle", c.set_title_) &&
          c.bind(m, "Wv2SubFailProcess", c.fail_process_) &&
          c.bind(m, "Wv2SubAnswerScript", c.answer_script_) &&
          c.bind(m, "Wv2SubSetRuntimePresent", c.set_runtime_present_))) {
      return fail("the loaded WebView2Loader.dll is not the stand-in");
    }
    return c;
  }

  int views() const { return view_count_(); }
  Result<std::string> journal(int view) const {
    return text([&](LPWSTR* t) { return journal_(view, t); });
  }
  Result<std::string> environment() const {
    return text([&](LPWSTR* t) { return environment_(t); });
  }

  Result<int> fetch(int view, const std::string& method, const std::string& uri,
                    const std::string& headers = {}, const std::string& body = {}) const {
    int id = 0;
    const HRESULT hr =
        fetch_(view, widen(method).c_str(), widen(uri).c_str(), widen(headers).c_str(),
               reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT32>(body.size()), &id);
    if (FAILED(hr)) return failure("Wv2SubFetch", hr);
    return id;
  }

  struct Response {
    int status = 0;
    std::string reason;
    std::string headers;  // "Name: value\r\n" lines
    std::string body;
  };
  // Nullopt while the request is pending.
  Result<std::optional<Response>> response(int id) const {
    Response r;
    LPWSTR reason = nullptr;
    LPWSTR headers = nullptr;
    BYTE* body = nullptr;
    UINT32 size = 0;
    const HRESULT hr = fetch_result_(id, &r.status, &reason, &headers, &body, &size);
    if (FAILED(hr)) return failure("Wv2SubFetchResult", hr);
    if (hr == S_FALSE) return std::optional<Response>();
    r.reason = take(reason);
    r.headers = take(headers);
    r.body.assign(reinterpret_cast<const char*>(body), size);
    ::CoTaskMemFree(body);
    return std::optional<Response>(std::move(r));
  }

  Status page_message(int view, const std::string& message, bool as_json) const {
    return status("Wv2SubPageMessage", page_message_(view, widen(message).c_str(), as_json));
  }
  Status open_window(int view, const std::string& uri) const {
    return status("Wv2SubOpenWindow", open_window_(view, widen(uri).c_str()));
  }
  Status set_title(int view, const std::string& title) const {
    return status("Wv2SubSetTitle", set_title_(view, widen(title).c_str()));
  }
  Status fail_process(int view, int kind) const {
    return status("Wv2SubFailProcess", fail_process_(view, kind));
  }
  Status answer_script(int view, const std::string& json) const {
    return status("Wv2SubAnswerScript", answer_script_(view, widen(json).c_str()));
  }
  void set_runtime_present(bool present) const { set_runtime_present_(present); }

 private:
  template <class F>
  static bool bind(HMODULE m, const char* name, F& f) {
    f = reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(m, name)));
    return f != nullptr;
  }
  static std::wstring widen(const std::string& s) { return system::windows::widen(s); }
  static std::string take(LPWSTR s) {
    std::string out = s ? system::windows::narrow(s) : std::string();
    ::CoTaskMemFree(s);
    return out;
  }
  static std::unexpected<std::string> failure(const char* call, HRESULT hr) {
    return fail(std::string(call) + " failed: HRESULT " +
                system::hresult_text(static_cast<std::uint32_t>(hr)));
  }
  static Status status(const char* call, HRESULT hr) {
    if (FAILED(hr)) return failure(call, hr);
    return ok();
  }
  template <class F>
  static Result<std::string> text(F f) {
    LPWSTR t = nullptr;
    const HRESULT hr = f(&t);
    if (FAILED(hr)) return failure("the stand-in's control", hr);
    return take(t);
  }

  int(WINAPI* view_count_)() = nullptr;
  HRESULT(WINAPI* journal_)(int, LPWSTR*) = nullptr;
  HRESULT(WINAPI* environment_)(LPWSTR*) = nullptr;
  HRESULT(WINAPI* fetch_)(int, LPCWSTR, LPCWSTR, LPCWSTR, const BYTE*, UINT32, int*) = nullptr;
  HRESULT(WINAPI* fetch_result_)(int, int*, LPWSTR*, LPWSTR*, BYTE**, UINT32*) = nullptr;
  HRESULT(WINAPI* page_message_)(int, LPCWSTR, BOOL) = nullptr;
  HRESULT(WINAPI* open_window_)(int, LPCWSTR) = nullptr;
  HRESULT(WINAPI* set_title_)(int, LPCWSTR) = nullptr;
  HRESULT(WINAPI* fail_process_)(int, int) = nullptr;
  HRESULT(WINAPI* answer_script_)(int, LPCWSTR) = nullptr;
  void(WINAPI* set_runtime_present_)(BOOL) = nullptr;
};

}  // namespace vorna::webview2_substitute
