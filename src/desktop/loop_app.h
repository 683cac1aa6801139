// What every desktop backend shares above its own windows: the hop to the loop thread with its
// bounded wait, the window-by-label operations of App written once, the hooks, the native
// listeners and the save dialog's answer-once guard. A backend derives from LoopApp<Window> and
// overrides only the primitives below: how its loop queues a task, how it finds, shows, sizes...
// one of its windows.
//
// Every label-keyed App operation goes the same way: on the loop thread (from another thread the
// caller waits, at most `call_timeout`, else "the event loop did not answer"), admit(), the window
// found (else "no window labelled <label>"), the backend's primitive, answered(). The primitives
// run on the loop thread only and are given a window that exists.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "desktop/desktop.h"

namespace vorna::desktop {

// The seam's own texts.
inline constexpr const char* kLoopGone = "the event loop did not answer";
inline constexpr const char* kAppClosing = "the app is closing";
// What App::save_dialog answers on the loop thread.
inline constexpr const char* kDialogOnLoop =
    "the save dialog cannot be run on the event-loop thread";
// "no window labelled <label>"
std::string no_window_text(const std::string& label);

// One App operation as LoopApp hands it to admit() and answered(): the App method's name
// ("show", "set_inner_size"), the window's label (or the tray id, the shortcut's text, the dialog's
// parent; empty for none) and its arguments as text ("true", "1440x900", "10,20", "dark", the
// title, the address, the event; empty when there are none or they are not worth a line).
struct Operation {
  const char* name = "";
  std::string label;
  std::string args;
};

// The argument texts of Operation::args.
std::string size_text(double width, double height);  // "1440x900"
std::string position_text(double x, double y);       // "10,20"
const char* theme_text(Theme theme);                 // "light", "dark", "system"

// A save dialog's answer: given at most once, from any thread; what `done` throws is written to
// standard error. One that is never given (its task dropped as the loop ended) answers "the app
// is closing" when it goes.
class DialogAnswer {
 public:
  explicit DialogAnswer(SaveDialogDone done) : done_(std::move(done)) {}
  ~DialogAnswer();
  DialogAnswer(const DialogAnswer&) = delete;
  DialogAnswer& operator=(const DialogAnswer&) = delete;
  // Answers unless answered or withdrawn already.
  void give(Result<std::optional<std::string>> answer);
  // No answer goes out from now on; false when it had been given already.
  bool withdraw();

 private:
  Mutex mu_;
  SaveDialogDone done_ GUARDED_BY(mu_);
};

// The part of LoopApp that does not depend on the backend's window type.
class LoopAppBase : public App {
 public:
  explicit LoopAppBase(std::chrono::milliseconds call_timeout) : call_timeout_(call_timeout) {}

  // Hooks: set from any thread; each use runs a copy taken under the lock, so a handler may
  // replace itself.
  void set_command_handler(CommandHandler handler) final;
  void set_command_names(CommandNames names) final;
  void set_page_load_handler(PageLoadHandler handler) final;
  void set_window_event_handler(WindowEventHandler handler) final;
  void set_notification_handler(NotificationHandler handler) final;

  // Native listeners: any thread.
  uint64_t listen(const std::string& event, EventHandler handler) final;
  void unlisten(uint64_t id) final;
  // How many native listeners `event` has. Any thread.
  size_t listener_count(const std::string& event) const;

  // Shows the dialog on the loop (show_save_dialog()); a loop that has ended answers at once
  // with "the event loop did not answer".
  void open_save_dialog(const SaveDialogOptions& options, SaveDialogDone done) final;
  // open_save_dialog() waited for without a limit (the user takes as long as they take; the loop
  // answers when it ends). Refused on the loop thread with kDialogOnLoop.
  Result<std::optional<std::string>> save_dialog(const SaveDialogOptions& options) override;

 protected:
  // ---- primitives of every backend
  // Queues `task` for the loop thread; false, the task dropped, once the loop has ended. Any
  // thread.
  virtual bool queue_task(std::function<void()> task) = 0;
  // Writes one line about a callback that threw (the loop goes on). Any thread.
  virtual void callback_threw(const std::string& line) = 0;
  // Before each operation, on the loop: a refusal fails the call with its text (the memory
  // backend's failures on demand). answered() follows every admit(), with whether the call
  // succeeded.
  virtual Status admit(const Operation&) REQUIRES(kLoop) { return ok(); }
  virtual void answered(const Operation&, bool /*succeeded*/) REQUIRES(kLoop) {}
  // Shows a save dialog whose answer goes to `answer`, on the loop.
  virtual void show_save_dialog(const SaveDialogOptions& options,
                                std::shared_ptr<DialogAnswer> answer) REQUIRES(kLoop) = 0;

  // ---- the hop
  // Runs `f` on the loop thread and answers its result; from another thread it waits at most
  // call_timeout, and answers `fallback` when the loop does not run it in time or drops it as it
  // ends. `f` may be REQUIRES(kLoop): it runs there.
  template <class R, class F>
  R call(F f, R fallback);
  // The same for a Status or Result: the fallback is "the event loop did not answer".
  template <class F>
  auto call(F f) -> decltype(f());
  // `f()` on the loop, between admit(op) and answered(op, ...).
  template <class F>
  auto run(Operation op, F f) -> decltype(f());

  // ---- the hooks, as the backends use them (any thread)
  CommandHandler command_handler() const;
  CommandNames command_names() const;
  // Each runs its handler, when one is set, behind the callback firewall (callback_threw).
  void fire_window_event(const std::string& label, WindowEvent& event);
  void fire_page_loaded(const std::string& label, const std::string& url);
  void fire_notification_clicked(const std::string& label);
  // `payload` to every native listener of `event`, each behind the callback firewall.
  void dispatch_to_listeners(const std::string& event, const nlohmann::json& payload);

  const std::chrono::milliseconds call_timeout_;

 private:
  mutable Mutex hooks_mu_;
  CommandHandler command_handler_ GUARDED_BY(hooks_mu_);
  CommandNames command_names_ GUARDED_BY(hooks_mu_);
  PageLoadHandler page_load_handler_ GUARDED_BY(hooks_mu_);
  WindowEventHandler window_event_handler_ GUARDED_BY(hooks_mu_);
  NotificationHandler notification_handler_ GUARDED_BY(hooks_mu_);

  mutable Mutex listeners_mu_;
  std::map<uint64_t, std::pair<std::string, EventHandler>> listeners_ GUARDED_BY(listeners_mu_);
  uint64_t next_listener_ GUARDED_BY(listeners_mu_) = 1;
};

// The window operations of App over the backend's window type W (which has a `label`).
template <class W>
class LoopApp : public LoopAppBase {
 public:
  using LoopAppBase::LoopAppBase;

  // Fails with "a window labelled <label> already exists" for a label in use and with
  // validate()'s text (protocol.h) for options it refuses, before open_window().
  Status create_window(const WindowOptions& options) final;
  bool has_window(const std::string& label) final;
  std::vector<std::string> window_labels() final;
  Status show(const std::string& label) final;
  Status hide(const std::string& label) final;
  Status set_focus(const std::string& label) final;
  Status close(const std::string& label) final;
  Status destroy(const std::string& label) final;
  Status minimize(const std::string& label) final;
  Status unminimize(const std::string& label) final;
  Status toggle_maximize(const std::string& label) final;
  Status set_fullscreen(const std::string& label, bool fullscreen) final;
  // Fails with "the window <label> is hidden" for a window not on screen.
  Status start_dragging(const std::string& label) final;
  Result<bool> is_visible(const std::string& label) final;
  Result<bool> is_minimized(const std::string& label) final;
  Result<bool> is_maximized(const std::string& label) final;
  Result<bool> is_fullscreen(const std::string& label) final;
  Status set_title(const std::string& label, const std::string& title) final;
  Result<std::string> title(const std::string& label) final;
  Result<PhysicalPosition> outer_position(const std::string& label) final;
  Result<PhysicalPosition> inner_position(const std::string& label) final;
  Result<PhysicalSize> outer_size(const std::string& label) final;
  Result<PhysicalSize> inner_size(const std::string& label) final;
  Result<double> scale_factor(const std::string& label) final;
  // Sizes and positions that are not finite, or as large as 10^7, fail with "invalid size
  // <w>x<h>", "invalid minimum size <w>x<h>" and "invalid position <x>,<y>"; so do sizes that are
  // not positive and minimum sizes that are negative.
  Status set_inner_size(const std::string& label, LogicalSize size) final;
  Status set_min_inner_size(const std::string& label, std::optional<LogicalSize> size) final;
  Status set_position(const std::string& label, LogicalPosition position) final;
  Status center(const std::string& label) final;
  Status set_theme(const std::string& label, Theme theme) final;
  Result<std::optional<Monitor>> current_monitor(const std::string& label) final;
  Result<std::optional<Monitor>> primary_monitor() final;
  Result<std::vector<Monitor>> available_monitors() final;
  Status set_webview_visible(const std::string& label, bool visible) final;
  Status reload(const std::string& label) final;
  Status load_url(const std::string& label, const std::string& url) final;
  Result<std::string> url(const std::string& label) final;
  Status evaluate(const std::string& label, const std::string& script) final;
  Status emit_to(const std::string& label, const std::string& event,
                 const nlohmann::json& payload) final;
  Status emit(const std::string& event, const nlohmann::json& payload) final;

 protected:
  // ---- primitives of the backend's windows: loop thread, on a window that exists
  virtual W* find_window(const std::string& label) REQUIRES(kLoop) = 0;
  virtual std::vector<std::string> labels_in_order() REQUIRES(kLoop) = 0;
  // Makes the window (options checked already) and shows it when options.visible.
  virtual Status open_window(const WindowOptions& options) REQUIRES(kLoop) = 0;
  virtual Status show_window(W&) REQUIRES(kLoop) = 0;
  virtual Status hide_window(W&) REQUIRES(kLoop) = 0;
  virtual Status focus_window(W&) REQUIRES(kLoop) = 0;
  // The close request: CloseRequested, then Destroyed unless prevented.
  virtual void request_close(W&) REQUIRES(kLoop) = 0;
  virtual void destroy_window(W&) REQUIRES(kLoop) = 0;
  virtual void minimize_window(W&) REQUIRES(kLoop) = 0;
  virtual void unminimize_window(W&) REQUIRES(kLoop) = 0;
  virtual void toggle_maximize_window(W&) REQUIRES(kLoop) = 0;
  virtual void set_window_fullscreen(W&, bool fullscreen) REQUIRES(kLoop) = 0;
  virtual void start_dragging_window(W&) REQUIRES(kLoop) = 0;
  virtual bool window_visible(W&) REQUIRES(kLoop) = 0;
  virtual bool window_minimized(W&) REQUIRES(kLoop) = 0;
  virtual bool window_maximized(W&) REQUIRES(kLoop) = 0;
  virtual bool window_fullscreen(W&) REQUIRES(kLoop) = 0;
  virtual void set_window_title(W&, const std::string& title) REQUIRES(kLoop) = 0;
  virtual std::string window_title(W&) REQUIRES(kLoop) = 0;
  virtual PhysicalPosition window_outer_position(W&) REQUIRES(kLoop) = 0;
  virtual PhysicalPosition window_inner_position(W&) REQUIRES(kLoop) = 0;
  virtual PhysicalSize window_outer_size(W&) REQUIRES(kLoop) = 0;
  virtual PhysicalSize window_inner_size(W&) REQUIRES(kLoop) = 0;
  virtual double window_scale(W&) REQUIRES(kLoop) = 0;
  virtual void set_window_inner_size(W&, LogicalSize size) REQUIRES(kLoop) = 0;
  virtual void set_window_min_size(W&, std::optional<LogicalSize> size) REQUIRES(kLoop) = 0;
  virtual void set_window_position(W&, LogicalPosition position) REQUIRES(kLoop) = 0;
  virtual Status center_window(W&) REQUIRES(kLoop) = 0;
  virtual void set_window_theme(W&, Theme theme) REQUIRES(kLoop) = 0;
  virtual std::optional<Monitor> window_monitor(W&) REQUIRES(kLoop) = 0;
  virtual std::optional<Monitor> primary_monitor_now() REQUIRES(kLoop) = 0;
  virtual std::vector<Monitor> monitors_now() REQUIRES(kLoop) = 0;
  virtual void set_view_visible(W&, bool visible) REQUIRES(kLoop) = 0;
  virtual void reload_view(W&) REQUIRES(kLoop) = 0;
  virtual void load_view_url(W&, const std::string& url) REQUIRES(kLoop) = 0;
  virtual std::string view_url(W&) REQUIRES(kLoop) = 0;
  virtual void evaluate_in_view(W&, const std::string& script) REQUIRES(kLoop) = 0;
  // The event to the page of `only`, or of every window when null, where that page is on the
  // local origin.
  virtual void emit_to_pages(const std::string& event, const nlohmann::json& payload, W* only)
      REQUIRES(kLoop) = 0;

  // Called on the caller's thread as create_window() starts, before it goes to the loop.
  virtual void creating(const std::string& /*label*/) {}

  // `f(window)` for the window labelled op.label, through run(); without one, "no window
  // labelled <label>" and `f` does not run.
  template <class F>
  auto on_window(Operation op, F f) -> decltype(f(std::declval<W&>()));
};

// Checks of the arguments set_inner_size, set_min_inner_size and set_position take.
Status check_size(LogicalSize size);
Status check_min_size(const std::optional<LogicalSize>& size);
Status check_position(LogicalPosition position);
// Whether `url` is an absolute address (load_url).
bool is_absolute_url(const std::string& url);
// validate() of protocol.h: what create_window refuses.
Status check_window_options(const WindowOptions& options);
// A copy of `payload` that a task carries to the loop.
std::shared_ptr<const nlohmann::json> share_payload(const nlohmann::json& payload);

// ---- templates ---------------------------------------------------------------------------------

template <class R, class F>
R LoopAppBase::call(F f, R fallback) {
  if (on_loop_thread()) {
    assert_on_loop();
    return f();
  }
  struct State {
    Mutex mu;
    std::condition_variable cv;
    std::optional<R> value GUARDED_BY(mu);
    bool gone GUARDED_BY(mu) = false;  // the task ran or was dropped
  };
  // Goes with the task, whether it ran or the loop dropped it.
  struct Gone {
    std::shared_ptr<State> state;
    ~Gone() {
      MutexLock lock(state->mu);
      state->gone = true;
      state->cv.notify_all();
    }
  };
  auto state = std::make_shared<State>();
  auto gone = std::make_shared<Gone>(state);
  bool queued = queue_task([state, gone, f = std::move(f)]() mutable {
    assert_on_loop();
    R r = f();
    MutexLock lock(state->mu);
    state->value.emplace(std::move(r));
    state->cv.notify_all();
  });
  gone.reset();
  if (!queued) return fallback;
  MutexLock lock(state->mu);
  lock.wait_for(state->cv, call_timeout_,
                [&]() REQUIRES(state->mu) { return state->value.has_value() || state->gone; });
  if (!state->value) return fallback;
  return std::move(*state->value);
}

template <class F>
auto LoopAppBase::call(F f) -> decltype(f()) {
  using R = decltype(f());
  return call<R>(std::move(f), R(fail(kLoopGone)));
}

template <class F>
auto LoopAppBase::run(Operation op, F f) -> decltype(f()) {
  using R = decltype(f());
  return call([this, op = std::move(op), f = std::move(f)]() REQUIRES(kLoop) -> R {
    if (Status admitted = admit(op); !admitted) {
      answered(op, false);
      return R(fail(admitted.error()));
    }
    R r = f();
    answered(op, r.has_value());
    return r;
  });
}

template <class W>
template <class F>
auto LoopApp<W>::on_window(Operation op, F f) -> decltype(f(std::declval<W&>())) {
  using R = decltype(f(std::declval<W&>()));
  std::string label = op.label;
  return run(std::move(op), [this, label, f = std::move(f)]() REQUIRES(kLoop) -> R {
    W* w = find_window(label);
    if (!w) return R(fail(no_window_text(label)));
    return f(*w);
  });
}

template <class W>
Status LoopApp<W>::create_window(const WindowOptions& options) {
  creating(options.label);
  return run({"create_window", options.label, {}}, [this, options]() REQUIRES(kLoop) -> Status {
    if (find_window(options.label))
      return fail("a window labelled " + options.label + " already exists");
    if (Status valid = check_window_options(options); !valid) return valid;
    return open_window(options);
  });
}

template <class W>
bool LoopApp<W>::has_window(const std::string& label) {
  return call<bool>([this, label]() REQUIRES(kLoop) { return find_window(label) != nullptr; },
                    false);
}

template <class W>
std::vector<std::string> LoopApp<W>::window_labels() {
  return call<std::vector<std::string>>([this]() REQUIRES(kLoop) { return labels_in_order(); }, {});
}

template <class W>
Status LoopApp<W>::show(const std::string& label) {
  return on_window({"show", label, {}}, [this](W& w) REQUIRES(kLoop) { return show_window(w); });
}

template <class W>
Status LoopApp<W>::hide(const std::string& label) {
  return on_window({"hide", label, {}}, [this](W& w) REQUIRES(kLoop) { return hide_window(w); });
}

template <class W>
Status LoopApp<W>::set_focus(const std::string& label) {
  return on_window({"set_focus", label, {}},
                   [this](W& w) REQUIRES(kLoop) { return focus_window(w); });
}

template <class W>
Status LoopApp<W>::close(const std::string& label) {
  return on_window({"close", label, {}}, [this](W& w) REQUIRES(kLoop) -> Status {
    request_close(w);
    return ok();
  });
}

template <class W>
Status LoopApp<W>::destroy(const std::string& label) {
  return on_window({"destroy", label, {}}, [this](W& w) REQUIRES(kLoop) -> Status {
    destroy_window(w);
    return ok();
  });
}

template <class W>
Status LoopApp<W>::minimize(const std::string& label) {
  return on_window({"minimize", label, {}}, [this](W& w) REQUIRES(kLoop) -> Status {
    minimize_window(w);
    return ok();
  });
}

template <class W>
Status LoopApp<W>::unminimize(const std::string& label) {
  return on_window({"unminimize", label, {}}, [this](W& w) REQUIRES(kLoop) -> Status {
    unminimize_window(w);
    return ok();
  });
}

template <class W>
Status LoopApp<W>::toggle_maximize(const std::string& label) {
  return on_window({"toggle_maximize", label, {}}, [this](W& w) REQUIRES(kLoop) -> Status {
    toggle_maximize_window(w);
    return ok();
  });
}

template <class W>
Status LoopApp<W>::set_fullscreen(const std::string& label, bool fullscreen) {
  return on_window({"set_fullscreen", label, fullscreen ? "true" : "false"},
                   [this, fullscreen](W& w) REQUIRES(kLoop) -> Status {
                     set_window_fullscreen(w, fullscreen);
                     return ok();
                   });
}

template <class W>
Status LoopApp<W>::start_dragging(const std::string& label) {
  return on_window({"start_dragging", label, {}}, [this, label](W& w) REQUIRES(kLoop) -> Status {
    if (!window_visible(w)) return fail("the window " + label + " is hidden");
    start_dragging_window(w);
    return ok();
  });
}

template <class W>
Result<bool> LoopApp<W>::is_visible(const std::string& label) {
  return on_window({"is_visible", label, {}},
                   [this](W& w) REQUIRES(kLoop) { return Result<bool>(window_visible(w)); });
}

template <class W>
Result<bool> LoopApp<W>::is_minimized(const std::string& label) {
  return on_window({"is_minimized", label, {}},
                   [this](W& w) REQUIRES(kLoop) { return Result<bool>(window_minimized(w)); });
}

template <class W>
Result<bool> LoopApp<W>::is_maximized(const std::string& label) {
  return on_window({"is_maximized", label, {}},
                   [this](W& w) REQUIRES(kLoop) { return Result<bool>(window_maximized(w)); });
}

template <class W>
Result<bool> LoopApp<W>::is_fullscreen(const std::string& label) {
  return on_window({"is_fullscreen", label, {}},
                   [this](W& w) REQUIRES(kLoop) { return Result<bool>(window_fullscreen(w)); });
}

template <class W>
Status LoopApp<W>::set_title(const std::string& label, const std::string& title) {
  return on_window({"set_title", label, title}, [this, title](W& w) REQUIRES(kLoop) -> Status {
    set_window_title(w, title);
    return ok();
  });
}

template <class W>
Result<std::string> LoopApp<W>::title(const std::string& label) {
  return on_window({"title", label, {}},
                   [this](W& w) REQUIRES(kLoop) { return Result<std::string>(window_title(w)); });
}

template <class W>
Result<PhysicalPosition> LoopApp<W>::outer_position(const std::string& label) {
  return on_window({"outer_position", label, {}}, [this](W& w) REQUIRES(kLoop) {
    return Result<PhysicalPosition>(window_outer_position(w));
  });
}

template <class W>
Result<PhysicalPosition> LoopApp<W>::inner_position(const std::string& label) {
  return on_window({"inner_position", label, {}}, [this](W& w) REQUIRES(kLoop) {
    return Result<PhysicalPosition>(window_inner_position(w));
  });
}

template <class W>
Result<PhysicalSize> LoopApp<W>::outer_size(const std::string& label) {
  return on_window({"outer_size", label, {}}, [this](W& w) REQUIRES(kLoop) {
    return Result<PhysicalSize>(window_outer_size(w));
  });
}

template <class W>
Result<PhysicalSize> LoopApp<W>::inner_size(const std::string& label) {
  return on_window({"inner_size", label, {}}, [this](W& w) REQUIRES(kLoop) {
    return Result<PhysicalSize>(window_inner_size(w));
  });
}

template <class W>
Result<double> LoopApp<W>::scale_factor(const std::string& label) {
  return on_window({"scale_factor", label, {}},
                   [this](W& w) REQUIRES(kLoop) { return Result<double>(window_scale(w)); });
}

template <class W>
Status LoopApp<W>::set_inner_size(const std::string& label, LogicalSize size) {
  return on_window({"set_inner_size", label, size_text(size.width, size.height)},
                   [this, size](W& w) REQUIRES(kLoop) -> Status {
                     if (Status valid = check_size(size); !valid) return valid;
                     set_window_inner_size(w, size);
                     return ok();
                   });
}

template <class W>
Status LoopApp<W>::set_min_inner_size(const std::string& label, std::optional<LogicalSize> size) {
  return on_window({"set_min_inner_size", label,
                    size ? size_text(size->width, size->height) : std::string("none")},
                   [this, size](W& w) REQUIRES(kLoop) -> Status {
                     if (Status valid = check_min_size(size); !valid) return valid;
                     set_window_min_size(w, size);
                     return ok();
                   });
}

template <class W>
Status LoopApp<W>::set_position(const std::string& label, LogicalPosition position) {
  return on_window({"set_position", label, position_text(position.x, position.y)},
                   [this, position](W& w) REQUIRES(kLoop) -> Status {
                     if (Status valid = check_position(position); !valid) return valid;
                     set_window_position(w, position);
                     return ok();
                   });
}

template <class W>
Status LoopApp<W>::center(const std::string& label) {
  return on_window({"center", label, {}},
                   [this](W& w) REQUIRES(kLoop) { return center_window(w); });
}

template <class W>
Status LoopApp<W>::set_theme(const std::string& label, Theme theme) {
  return on_window({"set_theme", label, theme_text(theme)},
                   [this, theme](W& w) REQUIRES(kLoop) -> Status {
                     set_window_theme(w, theme);
                     return ok();
                   });
}

template <class W>
Result<std::optional<Monitor>> LoopApp<W>::current_monitor(const std::string& label) {
  return on_window({"current_monitor", label, {}}, [this](W& w) REQUIRES(kLoop) {
    return Result<std::optional<Monitor>>(window_monitor(w));
  });
}

template <class W>
Result<std::optional<Monitor>> LoopApp<W>::primary_monitor() {
  return run({"primary_monitor", {}, {}}, [this]() REQUIRES(kLoop) {
    return Result<std::optional<Monitor>>(primary_monitor_now());
  });
}

template <class W>
Result<std::vector<Monitor>> LoopApp<W>::available_monitors() {
  return run({"available_monitors", {}, {}},
             [this]() REQUIRES(kLoop) { return Result<std::vector<Monitor>>(monitors_now()); });
}

template <class W>
Status LoopApp<W>::set_webview_visible(const std::string& label, bool visible) {
  return on_window({"set_webview_visible", label, visible ? "true" : "false"},
                   [this, visible](W& w) REQUIRES(kLoop) -> Status {
                     set_view_visible(w, visible);
                     return ok();
                   });
}

template <class W>
Status LoopApp<W>::reload(const std::string& label) {
  return on_window({"reload", label, {}}, [this](W& w) REQUIRES(kLoop) -> Status {
    reload_view(w);
    return ok();
  });
}

template <class W>
Status LoopApp<W>::load_url(const std::string& label, const std::string& url) {
  if (!is_absolute_url(url)) return fail("not an absolute URL: " + url);
  return on_window({"load_url", label, url}, [this, url](W& w) REQUIRES(kLoop) -> Status {
    load_view_url(w, url);
    return ok();
  });
}

template <class W>
Result<std::string> LoopApp<W>::url(const std::string& label) {
  return on_window({"url", label, {}},
                   [this](W& w) REQUIRES(kLoop) { return Result<std::string>(view_url(w)); });
}

template <class W>
Status LoopApp<W>::evaluate(const std::string& label, const std::string& script) {
  return on_window({"evaluate", label, {}}, [this, script](W& w) REQUIRES(kLoop) -> Status {
    evaluate_in_view(w, script);
    return ok();
  });
}

template <class W>
Status LoopApp<W>::emit_to(const std::string& label, const std::string& event,
                           const nlohmann::json& payload) {
  auto shared = share_payload(payload);
  return on_window({"emit_to", label, event}, [this, event, shared](W& w) REQUIRES(kLoop) {
    emit_to_pages(event, *shared, &w);
    return ok();
  });
}

template <class W>
Status LoopApp<W>::emit(const std::string& event, const nlohmann::json& payload) {
  auto shared = share_payload(payload);
  return run({"emit", {}, event}, [this, event, shared]() REQUIRES(kLoop) -> Status {
    emit_to_pages(event, *shared, nullptr);
    dispatch_to_listeners(event, *shared);
    return ok();
  });
}

}  // namespace vorna::desktop
