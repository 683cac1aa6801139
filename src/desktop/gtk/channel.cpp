// The local origin (app://localhost, served by the asset callback) and the page channel
// (ipc://localhost/<command>, fetch POSTs from pages), events to pages, WebDriver automation.
//
// Any frame of any page in our web views can send a request to ipc:// (custom schemes get no
// CORS preflight), so the handler itself decides: it answers every request exactly once, and
// runs nothing unless the browser-set Origin is the local origin, the request comes from a web
// view of ours, and that window's capability grants the command (read_call() in protocol.h, whose
// gate is admit()). Only POSTs with a JSON or byte body count: a no-cors request cannot set those
// content types. What a call means is protocol.h's business; this file is the WebKit transport.
#include "desktop/channel.h"

#include <libsoup/soup.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "config/config.h"
#include "desktop/gtk/catch_all_callback.h"
#include "desktop/gtk/impl.h"
#include "desktop/gtk/notifier.h"
#include "desktop/gtk/opener.h"
#include "desktop/protocol.h"

namespace vorna::desktop {

using gtk::Window;

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kBytes = "application/octet-stream";
constexpr const char* kText = "text/plain; charset=utf-8";

void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type,
            const std::string& body, const Headers& headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body.size()));
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // set_content_type alone sends no Content-Type header: the headers are set as well.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", content_type.c_str());
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// One page call in flight: answered exactly once, from any thread. A call whose every Reply was
// dropped unanswered is answered with an error, so no page promise ever hangs.
struct PendingCall {
  std::shared_ptr<gtk::TaskQueue> queue;
  std::thread::id loop_thread;
  WebKitURISchemeRequest* request;  // one reference, released on the loop thread
  std::string command;
  std::atomic<bool> answered{false};

  PendingCall(std::shared_ptr<gtk::TaskQueue> q, std::thread::id loop, WebKitURISchemeRequest* r,
              std::string c)
      : queue(std::move(q)),
        loop_thread(loop),
        request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))),
        command(std::move(c)) {}
  ~PendingCall() {
    if (!answered) answer(fail(no_answer_text(command)), 500);
  }

  // A preflight's answer: no body, the allowed method and headers.
  void answer_preflight(const Headers& allowed) {
    if (answered.exchange(true)) return;
    Headers headers = answer_headers();
    headers.insert(headers.end(), allowed.begin(), allowed.end());
    finish(request, 204, kText, "", headers);
    g_object_unref(request);
    request = nullptr;
  }

  void answer(const Result<nlohmann::ordered_json>& result, int error_status = 400) {
    if (answered.exchange(true)) return;
    int status = result ? 200 : error_status;
    std::string type = result ? kJson : kText;
    std::string body = result ? json::dump(*result) : result.error();
    WebKitURISchemeRequest* r = request;
    request = nullptr;
    auto done = [r, status, type, body] {
      finish(r, status, type, body, answer_headers());
      g_object_unref(r);
    };
    if (std::this_thread::get_id() == loop_thread)
      done();
    else
      gtk::post_to(queue, std::move(done));
  }
};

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
    GtkApp& app = *d.self;
    switch (action) {
      case WindowAction::Show:
        return app.show(label);
      case WindowAction::Minimize:
        return app.minimize(label);
      case WindowAction::SetFocus:
        return app.set_focus(label);
      case WindowAction::ToggleMaximize:
        return app.toggle_maximize(label);
      case WindowAction::StartDragging:
        return app.start_dragging(label);
      case WindowAction::Close: {
        GtkApp::Impl* impl = &d;
        impl->post([impl, label]() REQUIRES(kLoop) {
          if (Window* target = impl->find(label)) impl->request_close(target);
        });
        return ok();
      }
    }
    return ok();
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

// A call admitted by its head whose body is being read: slices of at most kBodySlice per turn of
// the loop, so a large upload never holds the loop up, and never more than the command's cap.
// Loop thread only; between turns the continuation waits in the app's task queue, which drops it
// (and with it the PendingCall, which answers) once the app has ended.
struct BodyRead {
  BodyRead(GtkApp::Impl& i, std::shared_ptr<PendingCall> p, RawCall c, BodyLimit limit,
           GInputStream* s, std::string seen)
      : impl(i),
        pending(std::move(p)),
        call(std::move(c)),
        reader(std::move(limit)),
        stream(s),
        seen_as(std::move(seen)) {}
  GtkApp::Impl& impl;
  std::shared_ptr<PendingCall> pending;
  RawCall call;
  BodyReader reader;
  gtk::GObjectPtr<GInputStream> stream;  // empty once the body ended or failed
  std::string seen_as;                   // " (origin <o>, window <l>)", for the diagnostics

  // One read's outcome: `n` bytes into the last room, 0 at the end, -1 with `error`.
  void got(gssize n, const GError* error) {
    if (n > 0) return reader.filled(std::size_t(n));
    if (n < 0) call.body = fail("the request body could not be read: " + gtk::error_text(error));
    stream.reset();
  }
};

void answer_early(GtkApp::Impl& impl, PendingCall& pending, const EarlyAnswer& early,
                  const std::string& seen_as) {
  if (early.kind == EarlyAnswer::Kind::Preflight) return pending.answer_preflight(early.headers);
  if (early.kind == EarlyAnswer::Kind::Refused || early.kind == EarlyAnswer::Kind::TooLarge)
    impl.diag("[ipc] " + early.text + seen_as);
  pending.answer(fail(early.text), early.status());
}

// The body is whole (or too large, or unreadable): the call is made and carried out.
void finish_call(BodyRead& read) {
  RawCall& raw = read.call;
  if (raw.body) {
    auto body = read.reader.take();
    if (!body) return answer_early(read.impl, *read.pending, body.error(), read.seen_as);
    raw.body = std::move(*body);
  }
  auto call = complete_call(std::move(raw), read.reader.strict_json());
  if (!call) return answer_early(read.impl, *read.pending, call.error(), read.seen_as);
  GtkApp::Impl::PageHost host(read.impl);
  Reply reply = [pending = read.pending](Result<nlohmann::ordered_json> result) {
    pending->answer(result);
  };
  carry_out(std::move(*call), host, read.impl.command_handler(), std::move(reply));
}

void read_body(const std::shared_ptr<BodyRead>& read);

// Goes on with a body in a later turn of the loop (not at all once the app has ended: the queue
// drops it, and the dropped call answers itself).
void resume(const std::shared_ptr<BodyRead>& read) {
  gtk::post_to(read->pending->queue, [read] {
    if (auto thrown = catch_all([&] { read_body(read); }))
      read->pending->answer(fail(threw_text(read->pending->command, *thrown)), 500);
  });
}

void read_body(const std::shared_ptr<BodyRead>& read) {
  GInputStream* stream = read->stream.get();
  // WebKit's body stream is pollable and holds the body in memory: every read answers at once.
  const bool pollable = stream && G_IS_POLLABLE_INPUT_STREAM(stream) &&
                        g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream));
  std::size_t sliced = 0;
  while (read->stream && !read->reader.over()) {
    if (sliced >= kBodySlice) {
      auto gate = read->impl.hook(read->impl.body_slice_gate);
      if (!gate) return resume(read);
      return gate([read] { resume(read); });
    }
    std::span<char> room = read->reader.room(kBodySlice - sliced);
    GError* raw_error = nullptr;
    gssize n = -1;
    if (pollable)
      n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(stream), room.data(),
                                                   room.size(), nullptr, &raw_error);
    gtk::GErrorPtr error(raw_error);
    if (!pollable || (n < 0 && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))) {
      // Nothing to read now: the stream calls back on the loop once there is.
      g_input_stream_read_async(
          stream, room.data(), room.size(), G_PRIORITY_DEFAULT, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<BodyRead>> waiting(
                static_cast<std::shared_ptr<BodyRead>*>(data));
            GError* e = nullptr;
            gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &e);
            gtk::GErrorPtr failed(e);
            (*waiting)->got(got, e);
            resume(*waiting);
          },
          new std::shared_ptr<BodyRead>(read));
      return;
    }
    read->got(n, error.get());
    if (n > 0) sliced += std::size_t(n);
  }
  read->stream.reset();
  finish_call(*read);
}

}  // namespace

void GtkApp::Impl::serve_call(WebKitURISchemeRequest* request) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string command = command_of_path(raw_path ? raw_path : "");
  auto pending = std::make_shared<PendingCall>(queue, loop_thread, request, command);
  // Whatever throws below (a handler, a malformed request) still answers the page.
  auto thrown = catch_all([&] {
    assert_on_loop();  // inside serve_call, on the loop
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    RawCall raw;
    raw.command = command;
    if (const char* o = h ? soup_message_headers_get_one(h, "Origin") : nullptr) raw.origin = o;
    if (Window* w = find(view)) raw.label = w->label;
    if (const char* method = webkit_uri_scheme_request_get_http_method(request))
      raw.method = method;
    raw.headers = lower_headers(h);
    if (const char* uri = view ? webkit_web_view_get_uri(view) : nullptr) raw.page_url = uri;
    std::string seen_as = " (origin " + raw.origin.value_or("none") + ", window " +
                          (raw.label.empty() ? "unknown" : raw.label) + ")";

    auto head = read_head(raw, command_names());
    if (!head) return answer_early(*this, *pending, head.error(), seen_as);
    // The body is asked for only now: a call refused by its head is never read. (WebKit cannot
    // hand a Blob's body to a custom scheme, and asking for it ends the process: the page API
    // sends a Blob's bytes instead.)
    read_body(std::make_shared<BodyRead>(*this, pending, std::move(raw), std::move(*head),
                                         webkit_uri_scheme_request_get_http_body(request),
                                         std::move(seen_as)));
  });
  if (thrown) pending->answer(fail(threw_text(command, *thrown)), 500);
}

void GtkApp::Impl::dispatch_event_to_pages(const std::string& event,
                                           const std::string& payload_json,
                                           const std::string* only_label) {
  // The address is checked here and the origin again inside the page: a navigation between the
  // two must not hand the event to a page of another origin.
  std::string script =
      "(function(){if(location.origin!==" + json::script_literal(config::kLocalOrigin) +
      "||!window.__VORNA__)return;window.__VORNA__.__dispatch(" + json::script_literal(event) +
      "," + json::script_literal(payload_json) + ");})();";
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

namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  assert_on_loop();
  return static_cast<GtkApp::Impl*>(data)->automation_view();
}

}  // namespace

void GtkApp::Impl::start_automation(WebKitAutomationSession* session) {
  automation_session = session;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, options.app_name.c_str());
  unsigned v[3] = {0, 0, 0};
  std::sscanf(options.app_version.c_str(), "%u.%u.%u", &v[0], &v[1], &v[2]);
  webkit_application_info_set_version(info, guint64(v[0]), guint64(v[1]), guint64(v[2]));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(gtk::catch_all_callback<on_create_web_view>), this);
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
