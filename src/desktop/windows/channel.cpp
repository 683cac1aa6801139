// The local origin (http://vorna.localhost, served by the asset callback) and the page channel
// (http://vorna.localhost/ipc/<command>, fetch POSTs from pages), both through the web views'
// resource filter and WebResourceRequested.
//
// The filter takes every request to the local origin from any frame of any page in our web views,
// so the handler itself decides: it answers every request exactly once, and runs nothing unless
// the Origin header the engine set is the local origin, the request comes from a web view of ours,
// and that window's capability grants the command (the page-call pipeline, call_pipeline.h, whose
// gate is admit()). This file is the WebView2 transport: the request's body stream and the
// environment's response, with a deferral while the answer is on its way.
#include "desktop/channel.h"

#include <shlwapi.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "desktop/call_pipeline.h"
#include "desktop/protocol.h"
#include "desktop/windows/impl.h"
#include "system/system.h"
#include "system/windows/win.h"

namespace vorna::desktop {

using system::windows::widen;
using win::Window;
using windows::co_task_text;
using windows::ComPtr;

namespace {

constexpr const char* kBytes = "application/octet-stream";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr std::string_view kChannelPath = "/ipc/";

const wchar_t* reason_of(int status) {
  switch (status) {
    case 200:
      return L"OK";
    case 204:
      return L"No Content";
    case 400:
      return L"Bad Request";
    case 403:
      return L"Forbidden";
    case 404:
      return L"Not Found";
    case 413:
      return L"Payload Too Large";
    default:
      return L"Internal Server Error";
  }
}

// The engine's response: the body in a stream of its own, the headers as "Name: value" lines.
ComPtr<ICoreWebView2WebResourceResponse> response_of(ICoreWebView2Environment* env, int status,
                                                     const std::string& content_type,
                                                     const std::string& body,
                                                     const Headers& headers) {
  std::string lines = "Content-Type: " + content_type;
  for (const auto& [k, v] : headers) lines += "\r\n" + k + ": " + v;
  auto stream = ComPtr<IStream>::adopt(::SHCreateMemStream(
      reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (env)
    env->CreateWebResourceResponse(stream.get(), status, reason_of(status), widen(lines).c_str(),
                                   response.put());
  return response;
}

Headers lower_headers(ICoreWebView2HttpRequestHeaders* headers) {
  Headers out;
  ComPtr<ICoreWebView2HttpHeadersCollectionIterator> it;
  if (!headers || FAILED(headers->GetIterator(it.put())) || !it) return out;
  BOOL has = FALSE;
  while (SUCCEEDED(it->get_HasCurrentHeader(&has)) && has) {
    LPWSTR name = nullptr, value = nullptr;
    if (SUCCEEDED(it->GetCurrentHeader(&name, &value)))
      out.emplace_back(text::ascii_lower(co_task_text(name)), co_task_text(value));
    BOOL more = FALSE;
    if (FAILED(it->MoveNext(&more)) || !more) break;
  }
  return out;
}

// A call's body as the request's stream gives it, and its answer as the request's response once
// the deferral completes.
class ResourceTransport final : public CallTransport {
 public:
  ResourceTransport(ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args,
                    ComPtr<ICoreWebView2WebResourceRequest> request,
                    ComPtr<ICoreWebView2Environment> env, std::thread::id loop_thread)
      : args_(std::move(args)),
        request_(std::move(request)),
        env_(std::move(env)),
        loop_thread_(loop_thread) {
    args_->GetDeferral(deferral_.put());
  }
  // Off the loop only once the loop has ended: the engine's objects belong to its thread and the
  // process is going, so they are left as they are.
  ~ResourceTransport() override {
    if (std::this_thread::get_id() != loop_thread_) {
      (void)args_.detach();
      (void)request_.detach();
      (void)env_.detach();
      (void)deferral_.detach();
      (void)body_.detach();
    }
  }

  void read(std::span<char> room, ReadDone done) override {
    if (!asked_) {
      // The body is asked for only now, once the head has admitted the call.
      asked_ = true;
      request_->get_Content(body_.put());
    }
    if (!body_) return done(std::size_t{0});
    ULONG n = 0;
    const HRESULT hr = body_->Read(room.data(), static_cast<ULONG>(room.size()), &n);
    if (FAILED(hr)) return done(fail("HRESULT " + system::hresult_text(std::uint32_t(hr))));
    done(std::size_t(n));
  }

  void answer(CallAnswer answer) override {
    if (std::this_thread::get_id() != loop_thread_) return;  // the loop has ended: see above
    auto response =
        response_of(env_.get(), answer.status, answer.content_type, answer.body, answer.headers);
    args_->put_Response(response.get());
    if (deferral_) deferral_->Complete();
    deferral_.reset();
    body_.reset();
  }

 private:
  ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args_;
  ComPtr<ICoreWebView2WebResourceRequest> request_;
  ComPtr<ICoreWebView2Environment> env_;
  ComPtr<ICoreWebView2Deferral> deferral_;
  ComPtr<IStream> body_;
  std::thread::id loop_thread_;
  bool asked_ = false;
};

}  // namespace

void WinApp::Impl::serve_request(Window* w, ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return;
  LPWSTR raw = nullptr;
  request->get_Uri(&raw);
  const std::string uri = co_task_text(raw);
  const std::string_view origin = config::kLocalOrigin;
  // The filter takes the local origin only; "/" for the origin itself.
  std::string path = uri.size() > origin.size() ? uri.substr(origin.size()) : "/";
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path.starts_with(kChannelPath))
    serve_call(w, args, request.get(), path.substr(kChannelPath.size() - 1));
  else
    serve_asset(w ? w->environment : nullptr, args, path.substr(0, path.find_first_of("?#")));
}

void WinApp::Impl::serve_asset(win::Environment* env,
                               ICoreWebView2WebResourceRequestedEventArgs* args,
                               const std::string& path) {
  ICoreWebView2Environment* engine = env ? env->env.get() : nullptr;
  Result<Asset> asset = fail("nothing is served here");
  if (options.assets) {
    if (auto thrown = catch_all([&] { asset = options.assets(path); }))
      asset = fail("the asset server failed: " + *thrown);
  }
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (!asset) {
    response = response_of(engine, 404, kText, asset.error(), {});
  } else {
    Headers headers;
    if (asset->csp) headers.emplace_back("Content-Security-Policy", *asset->csp);
    response = response_of(engine, 200, asset->content_type.empty() ? kBytes : asset->content_type,
                           asset->body, headers);
  }
  args->put_Response(response.get());
}

// The framework's own commands act on windows through the App's own operations (on the loop
// thread they act at once); the opener and the notifier answer after the call has returned.
struct WinApp::Impl::PageHost final : FrameworkHost {
  explicit PageHost(WinApp::Impl& d) : d(d) {}
  WinApp::Impl& d;

  Status window_action(WindowAction action, const std::string& label) override {
    WinApp::Impl* impl = &d;
    return act_on_window(*d.self, action, label, [impl, label] {
      impl->post([impl, label]() REQUIRES(kLoop) {
        if (Window* target = impl->find(label)) impl->request_close(target);
      });
    });
  }
  void emit(const std::string& event, const nlohmann::json& payload) override {
    assert_on_loop();  // the framework's commands run on the loop
    d.dispatch_event_to_pages(event, json::dump(payload), nullptr);
    d.self->dispatch_to_listeners(event, payload);
  }
  std::string app_name() override { return d.options.app_name; }
  std::string app_version() override { return d.options.app_version; }

  // The desktop's services answer on the loop, after this call has returned.
  void open_url(const std::string& url, Done done) override {
    auto opener = d.openers();
    if (!opener)
      return later(std::move(done), "the address could not be opened: " + opener.error());
    (*opener)->open_url(url, std::move(done));
  }
  void reveal_item(const std::string& path, Done done) override {
    auto opener = d.openers();
    if (!opener) return later(std::move(done), "the folder could not be shown: " + opener.error());
    (*opener)->reveal_item(path, std::move(done));
  }
  void notify(const std::string& title, const std::string& body, const std::string& label,
              Done done) override {
    assert_on_loop();  // the framework's commands run on the loop
    auto notifier = d.notifications();
    if (!notifier) return later(std::move(done), notifier.error());
    (*notifier)->send(title, body, label, std::move(done));
  }
  void notifications_available(std::function<void(bool)> done) override {
    auto notifier = d.notifications();
    const bool there = notifier && (*notifier)->available();
    d.post([done = std::move(done), there] { done(there); });
  }

 private:
  void later(Done done, std::string text) {
    d.post([done = std::move(done), text = std::move(text)] { done(fail(text)); });
  }
};

void WinApp::Impl::serve_call(Window* w, ICoreWebView2WebResourceRequestedEventArgs* args,
                              ICoreWebView2WebResourceRequest* request, const std::string& path) {
  RawCall raw;
  raw.command = command_of_path(path.substr(0, path.find_first_of("?#")));
  ComPtr<ICoreWebView2HttpRequestHeaders> headers;
  request->get_Headers(headers.put());
  raw.headers = lower_headers(headers.get());
  // The Origin as the engine set it: a page cannot write that header.
  for (const auto& [name, value] : raw.headers)
    if (name == "origin") raw.origin = value;
  LPWSTR method = nullptr;
  request->get_Method(&method);
  raw.method = co_task_text(method);
  ComPtr<ICoreWebView2Environment> env;
  if (w) {
    raw.label = w->label;
    LPWSTR source = nullptr;
    if (w->view && SUCCEEDED(w->view->get_Source(&source))) raw.page_url = co_task_text(source);
    if (w->environment) env = w->environment->env;
  }
  if (!env)
    for (auto& e : environments)
      if (e->env) env = e->env;
  auto transport = std::make_unique<ResourceTransport>(
      ComPtr<ICoreWebView2WebResourceRequestedEventArgs>::share(args),
      ComPtr<ICoreWebView2WebResourceRequest>::share(request), std::move(env), loop_thread);
  CallHooks hooks;
  hooks.names = self->command_names();
  hooks.handler = self->command_handler();
  {
    std::lock_guard lock(hooks_mu);
    hooks.slice_gate = body_slice_gate;
  }
  hooks.host = std::make_unique<PageHost>(*this);
  serve_page_call(std::move(raw), std::move(transport), calls, std::move(hooks));
}

}  // namespace vorna::desktop
