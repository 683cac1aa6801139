// The local origin (app://localhost, served by the asset callback) and the page channel
// (ipc://localhost/<command>, fetch POSTs from pages), events to pages, WebDriver automation.
//
// Any frame of any page in our web views can send a request to ipc:// (custom schemes get no
// CORS preflight), so the handler itself decides: it answers every request exactly once, and
// runs nothing unless the browser-set Origin is the local origin, the request comes from a web
// view of ours, and that window's capability grants the command (the page-call pipeline,
// call_pipeline.h, whose gate is admit()). Only POSTs with a JSON or byte body count: a no-cors
// request cannot set those content types. What a call means is the pipeline's business; this file
// is the WebKit transport: the request's body stream and its response.
#include "desktop/channel.h"

#include <libsoup/soup.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "config/config.h"
#include "desktop/call_pipeline.h"
#include "desktop/gtk/connect.h"
#include "desktop/gtk/impl.h"
#include "desktop/gtk/notifier.h"
#include "desktop/gtk/opener.h"
#include "desktop/protocol.h"

namespace vorna::desktop {

using gtk::Window;

namespace {

constexpr const char* kBytes = "application/octet-stream";
constexpr const char* kText = "text/plain; charset=utf-8";

void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type,
            const std::string& body, const Headers& headers) {
  gtk::GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
  auto stream = gtk::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = gtk::adopt(webkit_uri_scheme_response_new(stream.get(), gint64(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // set_content_type alone sends no Content-Type header: the headers are set as well (the
  // response takes them).
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", content_type.c_str());
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), h);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

Headers lower_headers(SoupMessageHeaders* h) {
  Headers out;
  if (!h) return out;
  soup_message_headers_foreach(
      h,
      +[](const char* name, const char* value, gpointer data) {
        static_cast<Headers*>(data)->emplace_back(text::ascii_lower(name), value);
      },
      &out);
  return out;
}

}  // namespace

void GtkApp::Impl::install_schemes(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(
      context, std::string(config::kLocalScheme).c_str(),
      +[](WebKitURISchemeRequest* r, gpointer d) {
        assert_on_loop();
        static_cast<GtkApp::Impl*>(d)->serve_asset(r);
      },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      context, std::string(config::kChannelScheme).c_str(),
      +[](WebKitURISchemeRequest* r, gpointer d) {
        assert_on_loop();
        static_cast<GtkApp::Impl*>(d)->serve_call(r);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (auto scheme : {config::kLocalScheme, config::kChannelScheme}) {
    std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
}

void GtkApp::Impl::serve_asset(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string p = path && *path ? path : "/";
  Result<Asset> asset = fail("nothing is served here");
  if (options.assets) {
    if (auto thrown = catch_all([&] { asset = options.assets(p); }))
      asset = fail("the asset server failed: " + *thrown);
  }
  if (!asset) {
    finish(request, 404, kText, asset.error(), {});
    return;
  }
  Headers headers;
  if (asset->csp) headers.emplace_back("Content-Security-Policy", *asset->csp);
  std::string type = asset->content_type.empty() ? kBytes : asset->content_type;
  finish(request, 200, type, asset->body, headers);
}

// The framework's own commands act on GTK windows through the App's own operations (on the loop
// thread they act at once).
struct GtkApp::Impl::PageHost final : FrameworkHost {
  explicit PageHost(GtkApp::Impl& d) : d(d) {}
  GtkApp::Impl& d;

  Status window_action(WindowAction action, const std::string& label) override {
    GtkApp::Impl* impl = &d;
    return act_on_window(*d.self, action, label, [impl, label] {
      impl->post([impl, label]() REQUIRES(kLoop) {
        if (Window* target = impl->find(label)) impl->request_close(target);
      });
    });
  }
  void emit(const std::string& event, const nlohmann::json& payload) override {
    d.dispatch_event_to_pages(event, json::dump(payload), nullptr);
    d.dispatch_event_to_natives(event, payload);
  }
  std::string app_name() override { return d.options.app_name; }
  std::string app_version() override { return d.options.app_version; }

  // The desktop's services answer from the loop's main context, after this call has returned.
  Diagnostics diag() {
    GtkApp::Impl* impl = &d;
    return [impl](const std::string& line) { impl->diag(line); };
  }
  void open_url(const std::string& url, Done done) override {
    gtk::open_url(url, std::move(done), diag());
  }
  void reveal_item(const std::string& path, Done done) override {
    gtk::reveal_item(path, std::move(done), diag());
  }
  void notify(const std::string& title, const std::string& body, const std::string& label,
              Done done) override {
    assert_on_loop();  // the framework's commands run on the loop
    auto notifier = d.notifications();
    if (!notifier) {
      Status failed = fail(notifier.error());
      d.post([done = std::move(done), failed] { done(failed); });
      return;
    }
    (*notifier)->send(title, body, label, std::move(done));
  }
  void notifications_available(std::function<void(bool)> done) override {
    assert_on_loop();  // the framework's commands run on the loop
    auto notifier = d.notifications();
    if (!notifier) {
      d.post([done = std::move(done)] { done(false); });
      return;
    }
    (*notifier)->available(std::move(done));
  }
};

namespace {

// A call's body as WebKit's request stream gives it, and its answer as the request's response.
class SchemeTransport final : public CallTransport {
 public:
  SchemeTransport(WebKitURISchemeRequest* request, std::thread::id loop_thread, Diagnostics diag)
      : request_(gtk::retain(request)), loop_thread_(loop_thread), diag_(std::move(diag)) {}
  // Off the loop only once the loop has ended: WebKit's objects are not for other threads, and the
  // process is going, so the request is left as it is.
  ~SchemeTransport() override {
    if (std::this_thread::get_id() != loop_thread_) {
      (void)request_.release();
      (void)stream_.release();
    }
  }

  void read(std::span<char> room, ReadDone done) override {
    if (!asked_) {
      // The body is asked for only now, once the head has admitted the call: a refused call is
      // never read. (WebKit cannot hand a Blob's body to a custom scheme, and asking for it ends
      // the process: the page API sends a Blob's bytes instead.)
      asked_ = true;
      stream_ = gtk::adopt(webkit_uri_scheme_request_get_http_body(request_.get()));
      GInputStream* s = stream_.get();
      pollable_ = s && G_IS_POLLABLE_INPUT_STREAM(s) &&
                  g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(s));
    }
    if (!stream_) return done(std::size_t{0});  // no body at all
    if (pollable_) {
      // WebKit's body stream is pollable and holds the body in memory: every read answers at once.
      gtk::GErrorPtr error;
      gssize n = g_pollable_input_stream_read_nonblocking(
          G_POLLABLE_INPUT_STREAM(stream_.get()), room.data(), room.size(), nullptr, error.put());
      if (n >= 0) return done(std::size_t(n));
      if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
        return done(fail(gtk::error_text(error.get())));
    }
    // Nothing to read now: the stream calls back on the loop once there is (GIO calls back once,
    // so `done` is answered exactly once).
    auto ready = gtk::on_ready(
        [done = std::move(done)](GObject* source, GAsyncResult* result) {
          gtk::GErrorPtr error;
          gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, error.put());
          if (n >= 0)
            done(std::size_t(n));
          else
            done(fail(gtk::error_text(error.get())));
        },
        diag_, "the read of a call's body");
    g_input_stream_read_async(stream_.get(), room.data(), room.size(), G_PRIORITY_DEFAULT, nullptr,
                              ready.function, ready.data);
  }

  void answer(CallAnswer answer) override {
    if (std::this_thread::get_id() != loop_thread_) return;  // the loop has ended: see above
    finish(request_.get(), answer.status, answer.content_type, answer.body, answer.headers);
    stream_.reset();
    request_.reset();
  }

 private:
  gtk::GObjectPtr<WebKitURISchemeRequest> request_;
  gtk::GObjectPtr<GInputStream> stream_;
  std::thread::id loop_thread_;
  Diagnostics diag_;  // what a read's callback threw
  bool asked_ = false, pollable_ = false;
};

}  // namespace

void GtkApp::Impl::serve_call(WebKitURISchemeRequest* request) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  auto transport = std::make_unique<SchemeTransport>(request, loop_thread, options.diagnostics);
  RawCall raw;
  raw.command = command_of_path(raw_path ? raw_path : "");
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (const char* o = h ? soup_message_headers_get_one(h, "Origin") : nullptr) raw.origin = o;
  if (Window* w = find(view)) raw.label = w->label;
  if (const char* method = webkit_uri_scheme_request_get_http_method(request)) raw.method = method;
  raw.headers = lower_headers(h);
  if (const char* uri = view ? webkit_web_view_get_uri(view) : nullptr) raw.page_url = uri;
  CallHooks hooks;
  hooks.names = command_names();
  hooks.handler = command_handler();
  hooks.slice_gate = current_body_slice_gate();
  hooks.host = std::make_unique<PageHost>(*this);
  serve_page_call(std::move(raw), std::move(transport), calls, std::move(hooks));
}

void GtkApp::Impl::dispatch_event_to_pages(const std::string& event,
                                           const std::string& payload_json,
                                           const std::string* only_label) {
  // The address is checked here and the origin again inside the page: a navigation between the
  // two must not hand the event to a page of another origin.
  const std::string script = event_dispatch_script(event, payload_json);
  for (auto& w : windows) {
    if (only_label && w->label != *only_label) continue;
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !is_local_url(uri)) continue;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkApp::Impl::dispatch_event_to_natives(const std::string& event,
                                             const nlohmann::json& payload) {
  self->dispatch_to_listeners(event, payload);
}

void GtkApp::Impl::start_automation(WebKitAutomationSession* session) {
  automation_session = session;
  UniquePtr<WebKitApplicationInfo, webkit_application_info_unref> info(
      webkit_application_info_new());
  webkit_application_info_set_name(info.get(), options.app_name.c_str());
  unsigned v[3] = {0, 0, 0};
  std::sscanf(options.app_version.c_str(), "%u.%u.%u", &v[0], &v[1], &v[2]);
  webkit_application_info_set_version(info.get(), guint64(v[0]), guint64(v[1]), guint64(v[2]));
  webkit_automation_session_set_application_info(session, info.get());
  gtk::connect<WebKitWebView* (*)(WebKitAutomationSession*, gpointer)>(
      session, "create-web-view",
      [this](WebKitAutomationSession*) {
        assert_on_loop();
        return automation_view();
      },
      options.diagnostics);
}

// The driver's first view is the main window's; later ones get windows of their own.
WebKitWebView* GtkApp::Impl::automation_view() {
  if (!automation_gave_first_view) {
    automation_gave_first_view = true;
    Window* w = find(options.automation_first);
    if (!w && !windows.empty()) w = windows.front().get();
    if (w) return w->view;
  }
  WindowOptions o;
  o.label = config::automation_label(++automation_windows);
  o.title = o.label;
  if (auto s = create_window(o); !s) {
    diag("automation: " + s.error());
    return nullptr;
  }
  return find(o.label)->view;
}

}  // namespace vorna::desktop
