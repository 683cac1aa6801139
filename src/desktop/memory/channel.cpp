// The in-memory backend's channel: page calls as the real channel reads and answers them, events
// to pages and native listeners, evaluate, and the web views' addresses and loads.
#include "desktop/channel.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <span>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "config/config.h"
#include "desktop/call_pipeline.h"
#include "desktop/memory/internal.h"
#include "desktop/protocol.h"

namespace vorna::desktop {

using namespace memory_impl;

// ---- reply bookkeeping -----------------------------------------------------------------------

struct CallResult::State {
  Mutex mu;
  std::condition_variable cv;
  // The answer as the page's response carries it: the JSON text of a value, or the error text.
  std::optional<Result<std::string>> value GUARDED_BY(mu);

  // False when an answer was already there.
  bool set(Result<std::string> text) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (value) return false;
    value = std::move(text);
    cv.notify_all();
    return true;
  }
};

CallResult::CallResult(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::string> CallResult::wait_text(std::chrono::milliseconds timeout) const {
  MutexLock lock(state_->mu);
  if (!lock.wait_for(state_->cv, timeout,
                     [&]() REQUIRES(state_->mu) { return state_->value.has_value(); }))
    return fail("no answer within " + std::to_string(timeout.count()) + " ms");
  return *state_->value;
}

// Parsing into nlohmann::json sorts the keys of objects; a test that cares about the order in
// which they were written has to look at wait_text().
Result<nlohmann::json> CallResult::wait(std::chrono::milliseconds timeout) const {
  auto text = wait_text(timeout);
  if (!text) return fail(text.error());
  return nlohmann::json::parse(*text);
}

bool CallResult::answered() const {
  MutexLock lock(state_->mu);
  return state_->value.has_value();
}

nlohmann::json PageEvent::payload() const { return nlohmann::json::parse(payload_json); }

namespace {

constexpr const char* kJsonType = "application/json";
constexpr const char* kBytesType = "application/octet-stream";

// The Origin a browser sends for a page at `url`.
std::string origin_of(const std::string& url) {
  // Addresses without a host have the opaque origin "null". The scheme's default port is left out
  // as browsers do: an https page on port 443 gets no port, one on 8443 gets ":8443".
  auto u = Url::parse(url);
  if (!u || !u->has_authority() || u->host().empty()) return "null";
  std::string origin = u->scheme() + "://" + u->host();
  if (u->port() != -1 && u->port() != default_port(u->scheme()))
    origin += ":" + std::to_string(u->port());
  return origin;
}

// The page's side of a call: its body as the test gave it, read as WebKit's stream gives it (at
// once, as much as asked), and the answer as the page's promise sees it.
class StringTransport final : public CallTransport {
 public:
  StringTransport(std::shared_ptr<CallResult::State> state, std::string body)
      : state_(std::move(state)), body_(std::move(body)) {}
  // An answer lost with the loop (it ended first) answers as a dropped call does.
  ~StringTransport() override {
    if (!answered_) state_->set(fail(kLoopGone));
  }

  void read(std::span<char> room, ReadDone done) override {
    std::size_t n = std::min(room.size(), body_.size() - offset_);
    std::copy_n(body_.data() + offset_, n, room.data());
    offset_ += n;
    done(n);
  }
  void answer(CallAnswer answer) override {
    answered_ = true;
    std::string().swap(body_);
    state_->set(answer.status == 200 ? Result<std::string>(std::move(answer.body))
                                     : fail(std::move(answer.body)));
  }

 private:
  std::shared_ptr<CallResult::State> state_;
  std::string body_;
  std::size_t offset_ = 0;
  bool answered_ = false;
};

// Answers a queued page call that the loop dropped (it ended first).
struct DropGuard {
  explicit DropGuard(std::shared_ptr<CallResult::State> s) : state(std::move(s)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;

  std::shared_ptr<CallResult::State> state;
  // Set as the first step of the queued work; from then on handle_call() and what it starts owe
  // the answer.
  bool ran = false;
  ~DropGuard() {
    if (!ran) state->set(fail(kLoopGone));
  }
};

}  // namespace

// ---- web views ---------------------------------------------------------------------------------

void MemoryApp::set_view_visible(Window& w, bool visible) {
  MutexLock lock(mu_);
  w.webview_visible = visible;
}

void MemoryApp::reload_view(Window& w) {
  MutexLock lock(mu_);
  ++w.reloads;
  w.page_finished = false;  // page_loaded() finishes the new load
  w.web_process = true;
}

void MemoryApp::load_view_url(Window& w, const std::string& url) {
  MutexLock lock(mu_);
  w.url = url;
  w.page_title.clear();
  w.page_finished = false;  // page_loaded() finishes the load
  w.web_process = true;
}

Status MemoryApp::end_web_process(const std::string& label, WebProcessEnd reason) {
  return simulate([this, label, reason]() -> Status {
    MutexLock lock(mu_);
    return with_window_locked(label, [&](Window& w) REQUIRES(mu_) -> Status {
      w.web_process = false;
      w.page_finished = false;
      WindowEvent ended{WindowEventKind::WebProcessEnded};
      ended.web_process = reason;
      post_event_locked(label, ended);
      return ok();
    });
  });
}

std::string MemoryApp::view_url(Window& w) {
  MutexLock lock(mu_);
  return w.url;
}

void MemoryApp::evaluate_in_view(Window& w, const std::string& script) {
  MutexLock lock(mu_);
  evaluations_.push_back({w.label, w.url, script});
}

// ---- events ----------------------------------------------------------------------------------

void MemoryApp::emit_to_pages(const std::string& event, const nlohmann::json& payload,
                              Window* only) {
  if (!only) return deliver_to_pages(event, payload);
  MutexLock lock(mu_);
  if (only->web_process && is_local_url(only->url))
    page_events_.push_back({only->label, event, vorna::json::dump(payload)});
}

void MemoryApp::deliver_to_pages(const std::string& event, const nlohmann::json& payload) {
  MutexLock lock(mu_);
  std::string text = vorna::json::dump(payload);
  for (const auto& w : windows_)
    if (w->web_process && is_local_url(w->url)) page_events_.push_back({w->label, event, text});
}

// ---- simulated page actions ------------------------------------------------------------------

CallResult MemoryApp::dispatch(const std::string& label, const std::optional<std::string>& origin,
                               const std::string& command, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers,
                               bool own_origin) {
  for (auto& [name, value] : headers) name = text::ascii_lower(name);
  auto state = std::make_shared<CallResult::State>();
  auto guard = std::make_shared<DropGuard>(state);
  auto work = [this, guard, state, label, origin, command, body = std::move(body),
               headers = std::move(headers), own_origin]() mutable {
    guard->ran = true;
    handle_call(state, label, origin, command, std::move(body), headers, own_origin);
  };
  if (on_loop_thread()) {
    work();
  } else {
    MutexLock lock(mu_);
    if (!loop_ended_) enqueue_locked(std::move(work));
    // else: `work` dies unrun and its guard answers "the event loop did not answer"
  }
  return CallResult(state);
}

// A page's own window actions ("plugin:window|..."), journalled "page <action> <label>", and its
// events; they do not go through the App operations, whose journal entries and faults are the
// application's.
struct MemoryApp::PageHost final : FrameworkHost {
  PageHost(MemoryApp& app, std::string caller) : app(app), caller(std::move(caller)) {}
  MemoryApp& app;
  std::string caller;  // the calling window

  Status window_action(WindowAction action, const std::string& label) override {
    MutexLock lock(app.mu_);
    // The window is looked up here rather than through with_window_locked: the analysis cannot
    // tell that a lambda's `app.mu_` is the lock with_window_locked holds.
    Window* w = app.find_locked(label);
    Status done = w ? act_locked(action, *w) : Status(fail(no_window_text(label)));
    app.journal_locked("page " + std::string(action_name(action)) + " " + label +
                       (done ? "" : " (failed)"));
    return done;
  }

  Status act_locked(WindowAction action, Window& w) REQUIRES(app.mu_) {
    switch (action) {
      case WindowAction::Show:
        app.show_locked(w);
        break;
      case WindowAction::Minimize:
        app.minimize_locked(w);
        break;
      case WindowAction::SetFocus:
        if (w.visible && !w.minimized) app.move_focus_locked(w.label);
        break;
      case WindowAction::ToggleMaximize:
        w.maximized = !w.maximized;
        app.report_geometry_locked(w, true);
        break;
      case WindowAction::StartDragging:
        if (!w.visible) return fail("the window " + w.label + " is not visible");
        break;
      case WindowAction::Close:
        app.enqueue_locked([a = &app, label = w.label] {
          bool exists;
          {
            MutexLock lock(a->mu_);
            exists = a->find_locked(label) != nullptr;
          }
          if (exists) a->close_now(label);
        });
        break;
    }
    return ok();
  }
  void emit(const std::string& event, const nlohmann::json& payload) override {
    app.deliver_to_pages(event, payload);
    app.dispatch_to_listeners(event, payload);
  }
  std::string app_name() override { return app.options_.app_name; }
  std::string app_version() override { return app.options_.app_version; }

  // The desktop's services answer after the call has returned, on the loop. `act` runs with the
  // lock held unless a fault is planned for `op`.
  template <class F>
  void serve(const char* op, std::string entry, const std::string& prefix, Done done, F act) {
    auto fault = app.faults_.take(op, caller);
    MutexLock lock(app.mu_);
    Status result = fault ? Status(fail(prefix + *fault)) : act();
    app.journal_locked("page " + entry + (result ? "" : " (failed)"));
    app.enqueue_locked([done = std::move(done), result] { done(result); });
  }
  void open_url(const std::string& url, Done done) override {
    serve("open_url", "open_url " + url, "the address could not be opened: ", std::move(done),
          [&]() REQUIRES(app.mu_) {
            app.opened_urls_.push_back(url);
            return ok();
          });
  }
  void reveal_item(const std::string& path, Done done) override {
    serve("reveal_item", "reveal_item " + path, "the folder could not be shown: ", std::move(done),
          [&]() REQUIRES(app.mu_) {
            app.revealed_items_.push_back(path);
            return ok();
          });
  }
  void notify(const std::string& title, const std::string& body, const std::string& label,
              Done done) override {
    serve("notify", "notify " + title, kNotShown, std::move(done), [&]() REQUIRES(app.mu_) {
      return app.notify_locked({title, body, label});
    });
  }
  void notifications_available(std::function<void(bool)> done) override {
    MutexLock lock(app.mu_);
    bool available = app.notification_service_;
    app.enqueue_locked([done = std::move(done), available] { done(available); });
  }
};

// One page call, on the loop thread, through the same pipeline as the real channel's.
void MemoryApp::handle_call(const std::shared_ptr<CallResult::State>& state,
                            const std::string& label, const std::optional<std::string>& origin,
                            const std::string& command, std::string body,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            bool own_origin) {
  std::optional<std::string> page_url;
  CallHooks hooks;
  {
    MutexLock lock(mu_);
    if (Window* w = find_locked(label)) page_url = w->url;
    hooks.handler = command_handler();
    hooks.names = command_names();
  }
  RawCall raw;
  raw.command = command;
  // The browser sets Origin: a page off the local origin sends its own, whatever a test says.
  raw.origin = origin;
  if (page_url && (own_origin || !is_local_url(*page_url))) raw.origin = origin_of(*page_url);
  if (!page_url && own_origin) raw.origin = std::string(config::kLocalOrigin);
  if (page_url) raw.label = label;
  raw.method = "POST";  // what the page object sends
  raw.headers = headers;
  raw.page_url = page_url.value_or("");
  hooks.host = std::make_unique<PageHost>(*this, label);
  serve_page_call(std::move(raw), std::make_unique<StringTransport>(state, std::move(body)),
                  protocol_, std::move(hooks));
}

namespace {

// The headers the page object sends with a JSON body.
std::vector<std::pair<std::string, std::string>> json_headers(const std::string& body) {
  // The length is counted in bytes of the dumped text. invoke_raw() does not add this header, so a
  // test can leave it out or state a wrong length.
  return {{"content-type", kJsonType},
          {std::string(kBodyLengthHeader), std::to_string(body.size())}};
}

}  // namespace

CallResult MemoryApp::invoke(const std::string& label, const std::optional<std::string>& origin,
                             const std::string& command, const nlohmann::json& args) {
  std::string body = vorna::json::dump(args);
  // Built before the body is moved into dispatch(), as they need its size.
  auto headers = json_headers(body);
  return dispatch(label, origin, command, std::move(body), std::move(headers), false);
}

CallResult MemoryApp::invoke(const std::string& label, const std::string& command,
                             const nlohmann::json& args) {
  std::string body = vorna::json::dump(args);
  auto headers = json_headers(body);
  // No origin is given here: with the last argument true, handle_call() works it out from the
  // window's current address.
  return dispatch(label, std::nullopt, command, std::move(body), std::move(headers), true);
}

CallResult MemoryApp::invoke(const std::string& label, const std::string& command) {
  return invoke(label, command, nlohmann::json::object());
}

CallResult MemoryApp::invoke_raw(const std::string& label, const std::optional<std::string>& origin,
                                 const std::string& command, std::string body,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  // Compared without regard to case because dispatch() lowers the names only later; a
  // "Content-Type" from the test must not get a second one beside it.
  bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return text::iequals_ascii(h.first, "content-type");
  });
  if (!typed) headers.emplace_back("content-type", kBytesType);
  return dispatch(label, origin, command, std::move(body), std::move(headers), false);
}

Status MemoryApp::navigate(const std::string& label, const std::string& url) {
  return simulate([this, label, url]() -> Status {
    if (!Url::parse(url)) return fail("not an absolute URL: " + url);
    MutexLock lock(mu_);
    return with_window_locked(label, [&](Window& w) REQUIRES(mu_) -> Status {
      w.url = url;
      w.page_title.clear();
      w.page_finished = false;
      return ok();
    });
  });
}

Status MemoryApp::page_loaded(const std::string& label, const std::string& url,
                              const std::string& page_title) {
  return simulate([this, label, url, page_title]() -> Status {
    if (!Url::parse(url)) return fail("not an absolute URL: " + url);
    {
      MutexLock lock(mu_);
      Status found = with_window_locked(label, [&](Window& w) REQUIRES(mu_) -> Status {
        if (!w.web_process)
          return fail("the web process of window " + label +
                      " has ended: nothing loads until reload() or load_url()");
        w.url = url;
        w.page_title = page_title;
        w.page_finished = true;
        return ok();
      });
      if (!found) return found;
    }
    fire_page_loaded(label, url);
    return ok();
  });
}

Status MemoryApp::page_emit(const std::string& label, const std::string& event,
                            const nlohmann::json& payload) {
  // What the page object's emit() sends: a call of the framework's own emit command.
  auto answer =
      invoke(label, "plugin:event|emit", nlohmann::json{{"event", event}, {"payload", payload}})
          .wait(options_.call_timeout);
  // Off the loop thread this also gives the loop time to work off what the event set in motion. On
  // the loop thread that wait would hold up the very work it waits for, so it is left out.
  if (!on_loop_thread()) settle(options_.call_timeout);
  if (!answer) return fail(answer.error());
  return ok();
}

// ---- recordings ------------------------------------------------------------------------------

std::vector<PageEvent> MemoryApp::page_events() const {
  MutexLock lock(mu_);
  return page_events_;
}

std::vector<PageEvent> MemoryApp::page_events(const std::string& label) const {
  MutexLock lock(mu_);
  std::vector<PageEvent> out;
  for (const auto& e : page_events_)
    if (e.label == label) out.push_back(e);
  return out;
}

std::vector<Evaluation> MemoryApp::evaluations() const {
  MutexLock lock(mu_);
  return evaluations_;
}

}  // namespace vorna::desktop
