// The stand-in WebView2 engine (control.h says what it does and how a test drives it).
#include <shlwapi.h>

#include <algorithm>
#include <cwctype>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/windows/webview2.h"
#include "tests/webview2-substitute/control.h"

namespace vorna::webview2_substitute {
namespace {

using desktop::windows::co_task_string;
using desktop::windows::ComObject;
using desktop::windows::CoTaskPtr;
using desktop::windows::make_com;
using desktop::windows::out_ref;
using desktop::windows::out_value;
using system::windows::ComPtr;

constexpr UINT kRunTask = WM_APP + 1;
constexpr HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
constexpr HRESULT kNoRuntime = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr wchar_t kVersion[] = L"130.0.2849.80";

// ---- the engine: one per process, living on the thread that made the environment -------------

class WebView;

struct FetchResult {
  bool done = false;
  int status = 0;
  std::wstring reason;
  std::wstring headers;
  std::vector<BYTE> body;
};

struct Engine {
  DWORD thread = 0;
  HWND pump = nullptr;
  std::deque<std::function<void()>> tasks;
  bool runtime = true;
  std::wstring environment;  // what Wv2SubEnvironment answers
  std::vector<ComPtr<WebView>> views;
  std::map<int, FetchResult> fetches;
  int next_fetch = 1;
};

// Never destroyed: what it holds (the host's handlers) must not be released after the host's
// own statics are gone.
Engine& engine() {
  static Engine* e = new Engine;
  return *e;
}

bool on_engine_thread() { return engine().pump && ::GetCurrentThreadId() == engine().thread; }

// Runs `task` later, from the engine thread's message loop (as the real engine's answers come in
// from its browser process).
void later(std::function<void()> task) {
  engine().tasks.push_back(std::move(task));
  ::PostMessageW(engine().pump, kRunTask, 0, 0);
}

LRESULT CALLBACK pump_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != kRunTask) return ::DefWindowProcW(hwnd, msg, wp, lp);
  auto& tasks = engine().tasks;
  if (tasks.empty()) return 0;
  auto task = std::move(tasks.front());
  tasks.pop_front();
  catch_all(task);
  return 0;
}

HMODULE this_module() {
  HMODULE m = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&pump_proc), &m);
  return m;
}

// The engine's message-only window on this thread. False when it cannot be made.
bool start_pump() {
  Engine& e = engine();
  if (e.pump && e.thread == ::GetCurrentThreadId()) return true;
  static const wchar_t kClass[] = L"VornaWebView2SubstitutePump";
  WNDCLASSW wc{};
  wc.lpfnWndProc = pump_proc;
  wc.hInstance = this_module();
  wc.lpszClassName = kClass;
  ::RegisterClassW(&wc);  // fails harmlessly when already registered
  HWND pump = ::CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                                nullptr);
  if (!pump) return false;
  if (e.pump) ::DestroyWindow(e.pump);
  e.pump = pump;
  e.thread = ::GetCurrentThreadId();
  e.tasks.clear();
  return true;
}

// One journal line: line breaks and backslashes escaped.
std::wstring escaped(std::wstring_view text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'\\') {
      out += L"\\\\";
    } else if (c == L'\n') {
      out += L"\\n";
    } else if (c == L'\r') {
      out += L"\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// Whether `uri` matches a resource filter's pattern, where '*' stands for any run of characters.
bool wildcard_match(std::wstring_view pattern, std::wstring_view uri) {
  std::size_t p = 0, u = 0, star = std::wstring_view::npos, mark = 0;
  while (u < uri.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      mark = u;
    } else if (p < pattern.size() && std::towlower(pattern[p]) == std::towlower(uri[u])) {
      ++p;
      ++u;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      u = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

// ---- events -----------------------------------------------------------------------------------

template <class H>
class Event {
 public:
  HRESULT add(H* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_POINTER;
    token->value = ++next_;
    handlers_.emplace_back(next_, ComPtr<H>::share(handler));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    std::erase_if(handlers_, [&](const auto& h) { return h.first == token.value; });
    return S_OK;
  }
  // Calls every handler registered now, in order; what they answer does not matter.
  template <class... A>
  void raise(A... args) {
    std::vector<ComPtr<H>> now;
    for (const auto& h : handlers_) now.push_back(h.second.copy());
    for (const auto& h : now) h->Invoke(args...);
  }
  bool empty() const { return handlers_.empty(); }
  void clear() { handlers_.clear(); }

 private:
  std::int64_t next_ = 0;
  std::vector<std::pair<std::int64_t, ComPtr<H>>> handlers_;
};

// ---- headers ----------------------------------------------------------------------------------

using HeaderList = std::vector<std::pair<std::wstring, std::wstring>>;

HeaderList parse_headers(LPCWSTR text) {
  HeaderList out;
  if (!text) return out;
  std::wstring_view rest(text);
  while (!rest.empty()) {
    const std::size_t end = rest.find(L'\n');
    std::wstring_view line = rest.substr(0, end);
    rest = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
    const std::size_t colon = line.find(L':');
    if (colon == std::wstring_view::npos || colon == 0) continue;
    std::wstring_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == L' ') value.remove_prefix(1);
    out.emplace_back(std::wstring(line.substr(0, colon)), std::wstring(value));
  }
  return out;
}

class HeaderIterator final : public ComObject<ICoreWebView2HttpHeadersCollectionIterator> {
 public:
  explicit HeaderIterator(HeaderList list) : list_(std::move(list)) {}
  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
    if (!name || !value) return E_POINTER;
    if (at_ >= list_.size()) return kInvalidState;
    co_task_string(list_[at_].first, name);
    return co_task_string(list_[at_].second, value);
  }
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
    if (!has) return E_POINTER;
    *has = at_ < list_.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has_next) override {
    if (!has_next) return E_POINTER;
    if (at_ < list_.size()) ++at_;
    *has_next = at_ < list_.size();
    return S_OK;
  }

 private:
  HeaderList list_;
  std::size_t at_ = 0;
};

// What the request's and the response's headers share: the reading half (names match in any
// case, as HTTP's do).
template <class I>
class Headers : public ComObject<I> {
 public:
  explicit Headers(HeaderList list) : list(std::move(list)) {}
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    if (!name || !value) return E_POINTER;
    for (const auto& h : list) {
      if (lower(h.first) == lower(name)) return co_task_string(h.second, value);
    }
    *value = nullptr;
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  HRESULT STDMETHODCALLTYPE
  GetHeaders(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** value) override {
    if (!name) return E_POINTER;
    return iterator(name, value);
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
    if (!name) return E_POINTER;
    return out_value(value, std::any_of(list.begin(), list.end(), [&](const auto& h) {
                       return lower(h.first) == lower(name);
                     }));
  }
  HRESULT STDMETHODCALLTYPE
  GetIterator(ICoreWebView2HttpHeadersCollectionIterator** value) override {
    return iterator(nullptr, value);
  }

  HeaderList list;

 private:
  // Over the headers named `name` (null: all).
  HRESULT iterator(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** out) const {
    HeaderList chosen;
    for (const auto& h : list) {
      if (!name || lower(h.first) == lower(name)) chosen.push_back(h);
    }
    return out_ref(out, make_com<ICoreWebView2HttpHeadersCollectionIterator, HeaderIterator>(
                            std::move(chosen)));
  }
};

class RequestHeaders final : public Headers<ICoreWebView2HttpRequestHeaders> {
 public:
  using Headers::Headers;
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
    if (!name || !value) return E_POINTER;
    RemoveHeader(name);
    list.emplace_back(name, value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
    if (!name) return E_POINTER;
    std::erase_if(list, [&](const auto& h) { return lower(h.first) == lower(name); });
    return S_OK;
  }
};

class ResponseHeaders final : public Headers<ICoreWebView2HttpResponseHeaders> {
 public:
  using Headers::Headers;
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    if (!name || !value) return E_POINTER;
    list.emplace_back(name, value);
    return S_OK;
  }
};

// ---- requests and responses -------------------------------------------------------------------

// A string property's put: E_POINTER for null.
HRESULT put_string(std::wstring& field, LPCWSTR in) {
  if (!in) return E_POINTER;
  field = in;
  return S_OK;
}

class Request final : public ComObject<ICoreWebView2WebResourceRequest> {
 public:
  Request(std::wstring method, std::wstring uri, HeaderList headers, ComPtr<IStream> content)
      : method_(std::move(method)),
        uri_(std::move(uri)),
        headers_(make_com<RequestHeaders, RequestHeaders>(std::move(headers))),
        content_(std::move(content)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_task_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override { return put_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    return co_task_string(method_, method);
  }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override {
    return put_string(method_, method);
  }
  // Null for a request without a body.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    return out_ref(content, content_);
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    content_ = ComPtr<IStream>::share(content);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    return out_ref(headers, headers_);
  }

 private:
  std::wstring method_;
  std::wstring uri_;
  ComPtr<RequestHeaders> headers_;
  ComPtr<IStream> content_;
};

class Response final : public ComObject<ICoreWebView2WebResourceResponse> {
 public:
  Response(ComPtr<IStream> content, int status, std::wstring reason, HeaderList headers)
      : content(std::move(content)),
        status(status),
        reason(std::move(reason)),
        headers(make_com<ResponseHeaders, ResponseHeaders>(std::move(headers))) {}
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override { return out_ref(out, content); }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* in) override {
    content = ComPtr<IStream>::share(in);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** out) override {
    return out_ref(out, headers);
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override { return out_value(out, status); }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int in) override {
    status = in;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override {
    return co_task_string(reason, out);
  }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR in) override { return put_string(reason, in); }

  ComPtr<IStream> content;
  int status;
  std::wstring reason;
  ComPtr<ResponseHeaders> headers;
};

// The rest of `stream` from where it stands (the engine reads what the host left to read).
std::vector<BYTE> read_all(IStream* stream) {
  std::vector<BYTE> out;
  if (!stream) return out;
  BYTE chunk[4096];
  for (;;) {
    ULONG n = 0;
    const HRESULT hr = stream->Read(chunk, sizeof chunk, &n);
    out.insert(out.end(), chunk, chunk + n);
    if (FAILED(hr) || n == 0) break;
  }
  return out;
}

// One Complete() that runs `done` later; a second one answers an error.
class Deferral final : public ComObject<ICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> done) : done_(std::move(done)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    if (!done_) return kInvalidState;
    later(std::exchange(done_, nullptr));
    return S_OK;
  }

 private:
  std::function<void()> done_;
};

// What a deferrable event's arguments share: whether the host took a deferral.
struct Deferrable {
  bool deferred = false;
  std::function<void()> resume;  // what runs once the deferral completes

  HRESULT get(ICoreWebView2Deferral** out) {
    if (!out) return E_POINTER;
    if (deferred) return kInvalidState;
    deferred = true;
    // `resume` may hold the arguments (and so this): it is moved out before it runs.
    *out = make_com<ICoreWebView2Deferral, Deferral>([this] {
             if (auto r = std::exchange(resume, nullptr)) r();
           }).detach();
    return S_OK;
  }
};

class ResourceRequestedArgs final : public ComObject<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ResourceRequestedArgs(ComPtr<Request> request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : request_(std::move(request)), context_(context) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    return out_ref(out, request_);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    return out_ref(out, response);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* in) override {
    response = ComPtr<ICoreWebView2WebResourceResponse>::share(in);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
    return deferral.get(out);
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
    return out_value(out, context_);
  }

  ComPtr<ICoreWebView2WebResourceResponse> response;
  Deferrable deferral;

 private:
  ComPtr<Request> request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

// ---- the other events' arguments ----------------------------------------------------------------

class NavigationStartingArgs final : public ComObject<ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::wstring uri, UINT64 id)
      : uri_(std::move(uri)),
        id_(id),
        headers_(make_com<RequestHeaders, RequestHeaders>(HeaderList{})) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return co_task_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    return out_value(out, FALSE);
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override { return out_value(out, FALSE); }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** out) override {
    return out_ref(out, headers_);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return out_value(out, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL in) override {
    cancel = in;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return out_value(out, id_); }

  BOOL cancel = FALSE;

 private:
  std::wstring uri_;
  UINT64 id_;
  ComPtr<RequestHeaders> headers_;
};

class NavigationCompletedArgs final : public ComObject<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id)
      : success_(success), status_(status), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override { return out_value(out, success_); }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
    return out_value(out, status_);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return out_value(out, id_); }

 private:
  bool success_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  UINT64 id_;
};

class WebMessageArgs final : public ComObject<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  WebMessageArgs(std::wstring source, std::wstring json, std::optional<std::wstring> text)
      : source_(std::move(source)), json_(std::move(json)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    return co_task_string(source_, out);
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    return co_task_string(json_, out);
  }
  // E_INVALIDARG when the page posted something other than a string, as the engine answers.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    if (!out) return E_POINTER;
    if (!text_) {
      *out = nullptr;
      return E_INVALIDARG;
    }
    return co_task_string(*text_, out);
  }

 private:
  std::wstring source_;
  std::wstring json_;
  std::optional<std::wstring> text_;
};

class NewWindowArgs final : public ComObject<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return co_task_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* in) override {
    new_window = ComPtr<ICoreWebView2>::share(in);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override {
    return out_ref(out, new_window);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL in) override {
    handled = in;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return out_value(out, handled); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return out_value(out, TRUE); }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
    return deferral.get(out);
  }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override {
    return E_NOTIMPL;
  }

  ComPtr<ICoreWebView2> new_window;
  BOOL handled = FALSE;
  Deferrable deferral;

 private:
  std::wstring uri_;
};

class ProcessFailedArgs final : public ComObject<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    return out_value(out, kind_);
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// ---- settings ---------------------------------------------------------------------------------

class Settings final : public ComObject<ICoreWebView2Settings> {
 public:
  explicit Settings(std::function<void(std::wstring)> journal) : journal_(std::move(journal)) {}

#define WV2SUB_SETTING(Name, field)                                               \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* out) override {                      \
    if (!out) return E_POINTER;                                                   \
    *out = field;                                                                 \
    return S_OK;                                                                  \
  }                                                                               \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL in) override {                        \
    field = in;                                                                   \
    journal_(L"setting " + system::windows::widen(#Name) + (in ? L" 1" : L" 0")); \
    return S_OK;                                                                  \
  }
  WV2SUB_SETTING(IsScriptEnabled, script_)
  WV2SUB_SETTING(IsWebMessageEnabled, web_message_)
  WV2SUB_SETTING(AreDefaultScriptDialogsEnabled, dialogs_)
  WV2SUB_SETTING(IsStatusBarEnabled, status_bar_)
  WV2SUB_SETTING(AreDevToolsEnabled, dev_tools_)
  WV2SUB_SETTING(AreDefaultContextMenusEnabled, context_menus_)
  WV2SUB_SETTING(AreHostObjectsAllowed, host_objects_)
  WV2SUB_SETTING(IsZoomControlEnabled, zoom_control_)
  WV2SUB_SETTING(IsBuiltInErrorPageEnabled, error_page_)
#undef WV2SUB_SETTING

  bool web_messages() const { return web_message_; }

 private:
  std::function<void(std::wstring)> journal_;
  BOOL script_ = TRUE, web_message_ = TRUE, dialogs_ = TRUE, status_bar_ = TRUE, dev_tools_ = TRUE,
       context_menus_ = TRUE, host_objects_ = TRUE, zoom_control_ = TRUE, error_page_ = TRUE;
};

// ---- the web view -----------------------------------------------------------------------------

std::wstring title_of(const std::vector<BYTE>& html) {
  const std::string text(html.begin(), html.end());
  const std::size_t open = text.find("<title>");
  if (open == std::string::npos) return {};
  const std::size_t close = text.find("</title>", open);
  if (close == std::string::npos) return {};
  return system::windows::widen(text.substr(open + 7, close - open - 7));
}

class WebView final : public ComObject<ICoreWebView2> {
 public:
  WebView() {
    settings_ = make_com<Settings, Settings>([this](std::wstring line) { note(std::move(line)); });
  }

  void note(std::wstring line) { journal.push_back(std::move(line)); }

  // S_OK when the view may be used now.
  HRESULT usable() const {
    if (!on_engine_thread()) return RPC_E_WRONG_THREAD;
    return closed ? kInvalidState : S_OK;
  }

  // Stops everything: no handler is held or called after this.
  void close() {
    closed = true;
    navigation_starting_.clear();
    navigation_completed_.clear();
    web_message_.clear();
    resource_requested_.clear();
    new_window_.clear();
    process_failed_.clear();
    title_changed_.clear();
  }

  // The page (or the navigation) requests `uri`; `done` gets the response later.
  void fetch(std::wstring method, std::wstring uri, HeaderList headers, std::vector<BYTE> body,
             COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, std::function<void(FetchResult)> done) {
    ComPtr<WebView> self = ComPtr<WebView>::share(this);
    later([self, method = std::move(method), uri = std::move(uri), headers = std::move(headers),
           body = std::move(body), context, done = std::move(done)]() mutable {
      if (self->closed) return done(FetchResult{true, 0, L"the view is closed", {}, {}});
      const bool filtered =
          std::any_of(self->filters_.begin(), self->filters_.end(), [&](const auto& f) {
            return (f.second == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f.second == context) &&
                   wildcard_match(f.first, uri);
          });
      if (!filtered || self->resource_requested_.empty()) {
        return done(FetchResult{true, 0, L"not intercepted: the stand-in has no network", {}, {}});
      }
      ComPtr<IStream> content;
      if (!body.empty()) {
        content = ComPtr<IStream>::adopt(
            ::SHCreateMemStream(body.data(), static_cast<UINT>(body.size())));
      }
      auto request = make_com<Request, Request>(method, uri, headers, std::move(content));
      auto args =
          make_com<ResourceRequestedArgs, ResourceRequestedArgs>(std::move(request), context);
      auto finish = [args = args.get(), done] {
        FetchResult r{true, 0, L"not answered: the stand-in has no network", {}, {}};
        if (auto& response = args->response) {
          response->get_StatusCode(&r.status);
          LPWSTR reason = nullptr;
          response->get_ReasonPhrase(&reason);
          CoTaskPtr<wchar_t> reason_owner(reason);
          r.reason = reason ? reason : L"";
          ComPtr<ICoreWebView2HttpResponseHeaders> headers;
          response->get_Headers(headers.put());
          ComPtr<ICoreWebView2HttpHeadersCollectionIterator> it;
          if (headers) headers->GetIterator(it.put());
          BOOL has = FALSE;
          while (it && SUCCEEDED(it->get_HasCurrentHeader(&has)) && has) {
            LPWSTR name = nullptr;
            LPWSTR value = nullptr;
            it->GetCurrentHeader(&name, &value);
            CoTaskPtr<wchar_t> name_owner(name), value_owner(value);
            r.headers += std::wstring(name ? name : L"") + L": " + (value ? value : L"") + L"\r\n";
            it->MoveNext(&has);
          }
          ComPtr<IStream> stream;
          response->get_Content(stream.put());
          r.body = read_all(stream.get());
        }
        done(std::move(r));
      };
      // The host's handlers see the request now; the response is read once they have returned,
      // or once the deferral one of them took completes.
      args->deferral.resume = [args = args.copy(), finish] { finish(); };
      self->resource_requested_.raise(static_cast<ICoreWebView2*>(self.get()), args.get());
      if (!args->deferral.deferred) {
        args->deferral.resume = nullptr;
        finish();
      }
    });
  }

  void navigate(std::wstring uri) {
    ComPtr<WebView> self = ComPtr<WebView>::share(this);
    const UINT64 id = ++navigations_;
    later([self, uri, id] {
      if (self->closed) return;
      auto starting = make_com<NavigationStartingArgs, NavigationStartingArgs>(uri, id);
      self->navigation_starting_.raise(static_cast<ICoreWebView2*>(self.get()), starting.get());
      if (starting->cancel)
        return self->complete(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
      if (uri == L"about:blank") {  // the empty document, made without a request
        self->source_ = uri;
        self->note(L"document " + uri);
        return self->complete(id, true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
      }
      self->fetch(L"GET", uri, {{L"Accept", L"text/html,*/*"}}, {},
                  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, [self, uri, id](FetchResult r) {
                    if (r.status < 200 || r.status > 299) {
                      self->note(L"navigation-failed " + uri + L" " + std::to_wstring(r.status));
                      return self->complete(id, false,
                                            r.status == 0
                                                ? COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT
                                                : COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
                    }
                    self->source_ = uri;
                    self->note(L"document " + uri);
                    const std::wstring title = title_of(r.body);
                    self->set_title(title.empty() ? uri : title);
                    self->complete(id, true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
                  });
    });
  }

  void complete(UINT64 id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status) {
    ComPtr<WebView> self = ComPtr<WebView>::share(this);
    later([self, id, success, status] {
      auto args = make_com<NavigationCompletedArgs, NavigationCompletedArgs>(success, status, id);
      self->navigation_completed_.raise(static_cast<ICoreWebView2*>(self.get()), args.get());
    });
  }

  void set_title(std::wstring title) {
    if (title == title_) return;
    title_ = std::move(title);
    note(L"title " + escaped(title_));
    title_changed_.raise(static_cast<ICoreWebView2*>(this), static_cast<IUnknown*>(nullptr));
  }

  void page_message(std::wstring json, std::optional<std::wstring> text) {
    ComPtr<WebView> self = ComPtr<WebView>::share(this);
    later([self, json = std::move(json), text = std::move(text)] {
      if (self->closed || !self->settings_->web_messages()) return;
      auto args = make_com<WebMessageArgs, WebMessageArgs>(self->source_, json, text);
      self->web_message_.raise(static_cast<ICoreWebView2*>(self.get()), args.get());
    });
  }

  void open_window(std::wstring uri) {
    ComPtr<WebView> self = ComPtr<WebView>::share(this);
    later([self, uri] {
      if (self->closed) return;
      auto args = make_com<NewWindowArgs, NewWindowArgs>(uri);
      auto resolve = [self, uri, args = args.get()] {
        if (args->new_window) {
          self->note(L"new-window " + uri + L" adopted");
          args->new_window->Navigate(uri.c_str());
        } else {
          self->note(L"new-window " + uri + (args->handled ? L" handled" : L" default"));
        }
      };
      args->deferral.resume = [args = args.copy(), resolve] { resolve(); };
      self->new_window_.raise(static_cast<ICoreWebView2*>(self.get()), args.get());
      if (!args->deferral.deferred) {
        args->deferral.resume = nullptr;
        resolve();
      }
    });
  }

  void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    ComPtr<WebView> self = ComPtr<WebView>::share(this);
    later([self, kind] {
      if (self->closed) return;
      self->note(L"process-failed " + std::to_wstring(static_cast<int>(kind)));
      auto args = make_com<ProcessFailedArgs, ProcessFailedArgs>(kind);
      self->process_failed_.raise(static_cast<ICoreWebView2*>(self.get()), args.get());
    });
  }

  // ICoreWebView2
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    return out_ref(out, settings_);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    return co_task_string(source_.empty() ? L"about:blank" : source_, out);
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    if (!uri) return E_POINTER;
    const std::wstring_view u(uri);
    if (u.find(L"://") == std::wstring_view::npos && !u.starts_with(L"about:")) return E_INVALIDARG;
    note(L"navigate " + std::wstring(u));
    navigate(std::wstring(u));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }

#define WV2SUB_EVENT(Name, Handler, member)                                                        \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override { \
    if (HRESULT hr = usable(); FAILED(hr)) return hr;                                              \
    return member.add(handler, token);                                                             \
  }                                                                                                \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {                 \
    if (!on_engine_thread()) return RPC_E_WRONG_THREAD;                                            \
    return member.remove(token);                                                                   \
  }
#define WV2SUB_NO_EVENT(Name, Handler)                                               \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler*, EventRegistrationToken*) override { \
    return E_NOTIMPL;                                                                \
  }                                                                                  \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken) override { return E_NOTIMPL; }

  WV2SUB_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler,
               navigation_starting_)
  WV2SUB_NO_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
  WV2SUB_NO_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler)
  WV2SUB_NO_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler)
  WV2SUB_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler,
               navigation_completed_)
  WV2SUB_NO_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  WV2SUB_NO_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
  WV2SUB_NO_EVENT(ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler)
  WV2SUB_NO_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler)
  WV2SUB_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, process_failed_)

  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    if (!script) return E_POINTER;
    const std::wstring id = std::to_wstring(++next_script_);
    scripts_[id] = script;
    note(L"inject " + id + L" " + escaped(script));
    auto h =
        ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(handler);
    later([h = std::move(h), id] {
      if (h) h->Invoke(S_OK, id.c_str());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    if (!id) return E_POINTER;
    if (scripts_.erase(id)) note(L"remove-script " + std::wstring(id));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    if (!script) return E_POINTER;
    note(L"execute " + escaped(script));
    std::wstring answer = L"null";
    if (!script_answers.empty()) {
      answer = std::move(script_answers.front());
      script_answers.pop_front();
    }
    auto h = ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>::share(handler);
    later([h = std::move(h), answer = std::move(answer)] {
      if (h) h->Invoke(S_OK, answer.c_str());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    return post(json, L"post-json ");
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    return post(text, L"post-string ");
  }
  WV2SUB_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, web_message_)
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  WV2SUB_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_)
  WV2SUB_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler, title_changed_)
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* out) override {
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    return co_task_string(title_, out);
  }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
  WV2SUB_NO_EVENT(ContainsFullScreenElementChanged,
                  ICoreWebView2ContainsFullScreenElementChangedEventHandler)
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override { return E_NOTIMPL; }
  WV2SUB_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler,
               resource_requested_)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    if (!uri) return E_POINTER;
    filters_.emplace_back(uri, context);
    note(L"filter " + std::wstring(uri) + L" " + std::to_wstring(static_cast<int>(context)));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    if (!uri) return E_POINTER;
    const auto before = filters_.size();
    std::erase_if(filters_, [&](const auto& f) { return f.first == uri && f.second == context; });
    if (filters_.size() == before) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    note(L"remove-filter " + std::wstring(uri) + L" " + std::to_wstring(static_cast<int>(context)));
    return S_OK;
  }
  WV2SUB_NO_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler)
#undef WV2SUB_EVENT

  std::vector<std::wstring> journal;
  std::deque<std::wstring> script_answers;
  bool closed = false;

 private:
  HRESULT post(LPCWSTR message, const wchar_t* kind) {
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    if (!message) return E_POINTER;
    if (!settings_->web_messages()) return E_INVALIDARG;
    ComPtr<WebView> self = ComPtr<WebView>::share(this);
    later([self, line = kind + escaped(message)] {
      if (!self->closed) self->note(line);
    });
    return S_OK;
  }

  ComPtr<Settings> settings_;
  std::wstring source_;
  std::wstring title_;
  UINT64 navigations_ = 0;
  int next_script_ = 0;
  std::map<std::wstring, std::wstring> scripts_;
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
  Event<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
  Event<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
  Event<ICoreWebView2WebMessageReceivedEventHandler> web_message_;
  Event<ICoreWebView2WebResourceRequestedEventHandler> resource_requested_;
  Event<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
  Event<ICoreWebView2ProcessFailedEventHandler> process_failed_;
  Event<ICoreWebView2DocumentTitleChangedEventHandler> title_changed_;
};

// ---- the controller ---------------------------------------------------------------------------

class Controller final : public ComObject<ICoreWebView2Controller2> {
 public:
  Controller(ComPtr<WebView> view, HWND parent) : view_(std::move(view)), parent_(parent) {}

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override { return read(out, visible_); }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL in) override {
    if (HRESULT hr = view_->usable(); FAILED(hr)) return hr;
    visible_ = in;
    view_->note(in ? L"visible 1" : L"visible 0");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override { return read(out, bounds_); }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT in) override {
    if (HRESULT hr = view_->usable(); FAILED(hr)) return hr;
    bounds_ = in;
    view_->note(L"bounds " + std::to_wstring(in.left) + L" " + std::to_wstring(in.top) + L" " +
                std::to_wstring(in.right) + L" " + std::to_wstring(in.bottom));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* out) override { return read(out, zoom_); }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double in) override {
    if (HRESULT hr = view_->usable(); FAILED(hr)) return hr;
    if (!(in > 0)) return E_INVALIDARG;
    zoom_ = in;
    view_->note(L"zoom " + std::to_wstring(in));
    return S_OK;
  }
  WV2SUB_NO_EVENT(ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler)
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) override {
    if (HRESULT hr = put_ZoomFactor(zoom); FAILED(hr)) return hr;
    return put_Bounds(bounds);
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    if (HRESULT hr = view_->usable(); FAILED(hr)) return hr;
    view_->note(L"focus " + std::to_wstring(static_cast<int>(reason)));
    return S_OK;
  }
  WV2SUB_NO_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler)
  WV2SUB_NO_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler)
  WV2SUB_NO_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler)
  WV2SUB_NO_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler)
#undef WV2SUB_NO_EVENT
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override { return read(out, parent_); }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND in) override {
    if (HRESULT hr = view_->usable(); FAILED(hr)) return hr;
    if (in && !::IsWindow(in)) return E_INVALIDARG;
    parent_ = in;
    view_->note(L"parent " + std::to_wstring(reinterpret_cast<std::uintptr_t>(in)));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return view_->usable(); }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (!on_engine_thread()) return RPC_E_WRONG_THREAD;
    if (view_->closed) return S_OK;
    view_->note(L"close");
    view_->close();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    if (HRESULT hr = view_->usable(); FAILED(hr)) return hr;
    if (!out) return E_POINTER;
    *out = ComPtr<ICoreWebView2>::share(view_.get()).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* out) override {
    return read(out, background_);
  }
  // Only opaque or fully transparent colours, as the engine accepts.
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR in) override {
    if (HRESULT hr = view_->usable(); FAILED(hr)) return hr;
    if (in.A != 0 && in.A != 255) return E_INVALIDARG;
    background_ = in;
    view_->note(L"background " + std::to_wstring(in.A) + L" " + std::to_wstring(in.R) + L" " +
                std::to_wstring(in.G) + L" " + std::to_wstring(in.B));
    return S_OK;
  }

 protected:
  void* also_answers(REFIID iid) override {
    return iid == IID_ICoreWebView2Controller ? static_cast<ICoreWebView2Controller*>(this)
                                              : nullptr;
  }

 private:
  template <class T>
  HRESULT read(T* out, const T& value) const {
    if (HRESULT hr = view_->usable(); FAILED(hr)) return hr;
    return out_value(out, value);
  }

  ComPtr<WebView> view_;
  HWND parent_;
  BOOL visible_ = TRUE;
  RECT bounds_{};
  double zoom_ = 1.0;
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
};

// ---- the environment --------------------------------------------------------------------------

class Environment final : public ComObject<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (!on_engine_thread()) return RPC_E_WRONG_THREAD;
    if (!handler) return E_POINTER;
    auto h = ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
    later([h = std::move(h), parent] {
      if (!::IsWindow(parent)) {
        h->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE), nullptr);
        return;
      }
      auto view = make_com<WebView, WebView>();
      engine().views.push_back(view.copy());
      auto controller = make_com<ICoreWebView2Controller, Controller>(std::move(view), parent);
      h->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    if (!out) return E_POINTER;
    *out =
        make_com<ICoreWebView2WebResourceResponse, Response>(
            ComPtr<IStream>::share(content), status, reason ? reason : L"", parse_headers(headers))
            .detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
    return co_task_string(kVersion, out);
  }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
      ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
};

std::wstring option(ICoreWebView2EnvironmentOptions* options,
                    HRESULT (ICoreWebView2EnvironmentOptions::*get)(LPWSTR*)) {
  if (!options) return {};
  LPWSTR raw = nullptr;
  (options->*get)(&raw);
  CoTaskPtr<wchar_t> owner(raw);
  return raw ? raw : L"";
}

std::wstring executable_path() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// The view a control call names, or null.
WebView* view_at(int view) {
  auto& views = engine().views;
  if (view < 0 || static_cast<std::size_t>(view) >= views.size()) return nullptr;
  return views[static_cast<std::size_t>(view)].get();
}

// The view a control call may act on: its state as an HRESULT.
HRESULT control_view(int view, WebView** out) {
  if (!on_engine_thread()) return RPC_E_WRONG_THREAD;
  *out = view_at(view);
  if (!*out) return E_INVALIDARG;
  return (*out)->closed ? kInvalidState : S_OK;
}

template <class F>
HRESULT guarded(F f) noexcept {
  HRESULT hr = E_UNEXPECTED;
  if (catch_all([&] { hr = f(); })) return E_UNEXPECTED;
  return hr;
}

}  // namespace
}  // namespace vorna::webview2_substitute

using namespace vorna::webview2_substitute;  // NOLINT: the exported functions below are the C ABI

// ---- the loader's functions -------------------------------------------------------------------

STDAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return guarded([&]() -> HRESULT {
    if (!handler) return E_POINTER;
    if (!engine().runtime) return kNoRuntime;
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    const HRESULT apartment = ::CoGetApartmentType(&type, &qualifier);
    if (apartment == CO_E_NOTINITIALIZED) return CO_E_NOTINITIALIZED;
    if (SUCCEEDED(apartment) && type != APTTYPE_STA && type != APTTYPE_MAINSTA)
      return RPC_E_CHANGED_MODE;
    // A new engine thread only once the old one's views are all closed.
    for (const auto& v : engine().views) {
      if (!v->closed && engine().thread != ::GetCurrentThreadId()) return RPC_E_WRONG_THREAD;
    }
    if (!start_pump()) return HRESULT_FROM_WIN32(::GetLastError());

    std::wstring user_data =
        user_data_folder && *user_data_folder ? user_data_folder : executable_path() + L".WebView2";
    const wchar_t* env_args = _wgetenv(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
    engine().environment =
        L"browser-folder " + std::wstring(browser_folder ? browser_folder : L"") + L"\nuser-data " +
        user_data + L"\narguments " +
        option(options, &ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments) +
        L"\nlanguage " + option(options, &ICoreWebView2EnvironmentOptions::get_Language) +
        L"\nenv-arguments " + (env_args ? env_args : L"");
    auto h = ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler);
    later([h = std::move(h), user_data = std::move(user_data)] {
      std::error_code ec;
      std::filesystem::create_directories(user_data, ec);
      if (ec) {
        h->Invoke(HRESULT_FROM_WIN32(static_cast<DWORD>(ec.value())), nullptr);
        return;
      }
      auto environment = make_com<ICoreWebView2Environment, Environment>();
      h->Invoke(S_OK, environment.get());
    });
    return S_OK;
  });
}

STDAPI CreateCoreWebView2Environment(
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  if (!version) return E_POINTER;
  *version = nullptr;
  if (!engine().runtime) return kNoRuntime;
  return co_task_string(kVersion, version);
}

// ---- the control interface (control.h) --------------------------------------------------------

extern "C" {

int WINAPI Wv2SubViewCount(void) { return static_cast<int>(engine().views.size()); }

HRESULT WINAPI Wv2SubJournal(int view, LPWSTR* text) {
  return guarded([&]() -> HRESULT {
    if (!on_engine_thread()) return RPC_E_WRONG_THREAD;
    WebView* v = view_at(view);
    if (!v) return E_INVALIDARG;
    std::wstring all;
    for (const auto& line : v->journal) all += line + L"\n";
    return co_task_string(all, text);
  });
}

HRESULT WINAPI Wv2SubEnvironment(LPWSTR* text) {
  return guarded([&]() -> HRESULT {
    if (!on_engine_thread()) return RPC_E_WRONG_THREAD;
    return co_task_string(engine().environment, text);
  });
}

HRESULT WINAPI Wv2SubFetch(int view, LPCWSTR method, LPCWSTR uri, LPCWSTR headers, const BYTE* body,
                           UINT32 body_size, int* id) {
  return guarded([&]() -> HRESULT {
    WebView* v = nullptr;
    if (HRESULT hr = control_view(view, &v); FAILED(hr)) return hr;
    if (!method || !uri || !id || (body_size && !body)) return E_POINTER;
    *id = engine().next_fetch++;
    engine().fetches[*id] = FetchResult{};
    v->fetch(method, uri, parse_headers(headers), std::vector<BYTE>(body, body + body_size),
             COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH,
             [id = *id](FetchResult r) { engine().fetches[id] = std::move(r); });
    return S_OK;
  });
}

HRESULT WINAPI Wv2SubFetchResult(int id, int* status, LPWSTR* reason, LPWSTR* headers, BYTE** body,
                                 UINT32* body_size) {
  return guarded([&]() -> HRESULT {
    if (!on_engine_thread()) return RPC_E_WRONG_THREAD;
    if (!status || !reason || !headers || !body || !body_size) return E_POINTER;
    auto it = engine().fetches.find(id);
    if (it == engine().fetches.end()) return E_INVALIDARG;
    if (!it->second.done) return S_FALSE;
    const FetchResult& r = it->second;
    *status = r.status;
    co_task_string(r.reason, reason);
    co_task_string(r.headers, headers);
    *body = static_cast<BYTE*>(::CoTaskMemAlloc(r.body.size() ? r.body.size() : 1));
    if (!*body) return E_OUTOFMEMORY;
    std::copy(r.body.begin(), r.body.end(), *body);
    *body_size = static_cast<UINT32>(r.body.size());
    return S_OK;
  });
}

HRESULT WINAPI Wv2SubPageMessage(int view, LPCWSTR message, BOOL as_json) {
  return guarded([&]() -> HRESULT {
    WebView* v = nullptr;
    if (HRESULT hr = control_view(view, &v); FAILED(hr)) return hr;
    if (!message) return E_POINTER;
    if (as_json) {
      v->page_message(message, std::nullopt);
    } else {
      // The string as JSON, as the engine hands it over too.
      std::wstring json = L"\"";
      for (wchar_t c : std::wstring_view(message)) {
        if (c == L'"' || c == L'\\') {
          json += L'\\';
          json += c;
        } else if (c < 0x20) {
          wchar_t buf[8];
          swprintf(buf, 8, L"\\u%04x", static_cast<unsigned>(c));
          json += buf;
        } else {
          json += c;
        }
      }
      v->page_message(json + L"\"", std::wstring(message));
    }
    return S_OK;
  });
}

HRESULT WINAPI Wv2SubOpenWindow(int view, LPCWSTR uri) {
  return guarded([&]() -> HRESULT {
    WebView* v = nullptr;
    if (HRESULT hr = control_view(view, &v); FAILED(hr)) return hr;
    if (!uri) return E_POINTER;
    v->open_window(uri);
    return S_OK;
  });
}

HRESULT WINAPI Wv2SubSetTitle(int view, LPCWSTR title) {
  return guarded([&]() -> HRESULT {
    WebView* v = nullptr;
    if (HRESULT hr = control_view(view, &v); FAILED(hr)) return hr;
    if (!title) return E_POINTER;
    ComPtr<WebView> self = ComPtr<WebView>::share(v);
    later([self, t = std::wstring(title)] {
      if (!self->closed) self->set_title(t);
    });
    return S_OK;
  });
}

HRESULT WINAPI Wv2SubFailProcess(int view, int kind) {
  return guarded([&]() -> HRESULT {
    WebView* v = nullptr;
    if (HRESULT hr = control_view(view, &v); FAILED(hr)) return hr;
    const auto k = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind);
    if (k == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      // Every view of the engine hears it, then none works any more.
      for (const auto& each : engine().views) each->process_failed(k);
      later([] {
        for (const auto& each : engine().views) each->close();
      });
    } else {
      v->process_failed(k);
    }
    return S_OK;
  });
}

HRESULT WINAPI Wv2SubAnswerScript(int view, LPCWSTR json) {
  return guarded([&]() -> HRESULT {
    WebView* v = nullptr;
    if (HRESULT hr = control_view(view, &v); FAILED(hr)) return hr;
    if (!json) return E_POINTER;
    v->script_answers.emplace_back(json);
    return S_OK;
  });
}

void WINAPI Wv2SubSetRuntimePresent(BOOL present) { engine().runtime = present; }

}  // extern "C"
