/*
 * Simulates a desktop application in memory: windows, monitors, focus, page calls, tray and
 * shortcuts are plain data, and one loop thread plays the event loop. Operations go through
 * call(), which queues work for that thread and waits, or runs it at once when already there. mu_
 * guards the state and is released before handlers are called, so they may call back in. Geometry
 * and focus changes queue window events, which later tasks deliver. A page call keeps its first
 * answer in a shared state that can outlive the app. Journal, failures on demand and recordings
 * let a test steer and inspect all this.
 */
#include "desktop/memory/memory_app.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "base/json.h"
#include "base/url.h"
#include "config/config.h"
#include "desktop/accelerator.h"
#include "desktop/channel.h"
#include "desktop/protocol.h"
#include "desktop/window_state.h"

namespace vorna::desktop {

// ---- reply bookkeeping -----------------------------------------------------------------------

struct MemoryApp::Protocol {
  // Guards errors alone; ending is atomic because ReplyGuard reads it without this lock. The
  // struct is held by shared_ptr since a reply may outlive the app.
  std::mutex mu;
  std::vector<std::string> errors;
  std::atomic<bool> ending{false};  // exit or restart was asked for

  void note(std::string error) {
    std::lock_guard lock(mu);
    errors.push_back(std::move(error));
  }
};

// Shared by the caller's CallResult and the code that answers, so a late answer still has
// somewhere to go after the caller has left. The first answer stays; later ones are refused.
struct CallResult::State {
  std::mutex mu;
  std::condition_variable cv;
  // The answer as the page's response carries it: the JSON text of a value, or the error text.
  std::optional<Result<std::string>> value;

  // False when an answer was already there.
  bool set(const Result<nlohmann::ordered_json>& v) {
    // The text is made before the lock is taken. The value 5 is kept as the text 5, and an error
    // passes through as it is.
    Result<std::string> text = v ? Result<std::string>(vorna::json::dump(*v)) : fail(v.error());
    std::lock_guard lock(mu);
    if (value) return false;
    value = std::move(text);
    cv.notify_all();
    return true;
  }
};

CallResult::CallResult(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::string> CallResult::wait_text(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The predicate is tested before sleeping, so an answer that is already there returns at once.
  if (!state_->cv.wait_for(lock, timeout, [&] { return state_->value.has_value(); }))
    return fail("no answer within " + std::to_string(timeout.count()) + " ms");
  return *state_->value;
}

Result<nlohmann::json> CallResult::wait(std::chrono::milliseconds timeout) const {
  auto text = wait_text(timeout);
  if (!text) return fail(text.error());
  // The text set() keeps for a value came from a JSON dump, so it parses; a null answer reads back
  // as JSON null, not as an error.
  return nlohmann::json::parse(*text);
}

bool CallResult::answered() const {
  std::lock_guard lock(state_->mu);
  // Does not wait. An error counts as an answer too.
  return state_->value.has_value();
}

nlohmann::json PageEvent::payload() const { return nlohmann::json::parse(payload_json); }

namespace {

constexpr const char* kLoopGone = "the event loop did not answer";
constexpr const char* kJsonType = "application/json";
constexpr const char* kBytesType = "application/octet-stream";

// Tells call() whether a return type can carry an error when the loop does not answer: a
// std::expected can, the bool of has_window() cannot.
template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<std::expected<T, E>> : std::true_type {};

std::string no_window(const std::string& label) { return "no window labelled " + label; }

// lround rounds halves away from zero: 150.5 becomes 151 and -0.5 becomes -1.
int to_px(double v) { return static_cast<int>(std::lround(v)); }

std::string num(double v) { return fmt::format("{}", v); }

// The bound keeps to_px() within int: just under 1e7 times a scale of 200 is still below
// 2147483647. NaN and the infinities fail.
bool usable(double v) { return std::isfinite(v) && std::fabs(v) < 1e7; }

std::string theme_name(Theme t) {
  switch (t) {
    case Theme::Light:
      return "light";
    case Theme::Dark:
      return "dark";
    case Theme::System:
      return "system";
  }
  return "system";
}

// The Origin a browser sends for a page at `url`.
std::string origin_of(const std::string& url) {
  auto u = Url::parse(url);
  // A URL that does not parse or names no host has an opaque origin, which browsers send as the
  // text null.
  if (!u || !u->has_authority() || u->host().empty()) return "null";
  std::string origin = u->scheme() + "://" + u->host();
  // The scheme's default port is left out: https on port 443 gets no suffix, on port 8443 it gets
  // :8443.
  if (u->port() != -1 && u->port() != default_port(u->scheme()))
    origin += ":" + std::to_string(u->port());
  return origin;
}

// Right and bottom edges are outside, so monitors side by side do not both claim a point: at x 0
// with width 1920, 1919 is inside and 1920 is not.
bool inside(const Monitor& m, long long x, long long y) {
  return x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y &&
         y < m.position.y + m.size.height;
}

// The monitor holding the rectangle's centre, else the one it overlaps most, else none.
std::optional<size_t> monitor_at(const std::vector<Monitor>& monitors, PhysicalPosition p,
                                 PhysicalSize s) {
  // A window at x 1800 that is 400 wide has its centre at 2000, so a neighbour starting at 1920
  // gets it although the window begins on the first monitor.
  long long cx = p.x + s.width / 2, cy = p.y + s.height / 2;
  for (size_t i = 0; i < monitors.size(); ++i)
    if (inside(monitors[i], cx, cy)) return i;
  // Reached when the centre is off every monitor. A tie keeps the earlier monitor, and a rectangle
  // that merely touches an edge has no area and does not count.
  std::optional<size_t> best;
  long long best_area = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    long long w = std::min<long long>(p.x + s.width, m.position.x + m.size.width) -
                  std::max<long long>(p.x, m.position.x);
    long long h = std::min<long long>(p.y + s.height, m.position.y + m.size.height) -
                  std::max<long long>(p.y, m.position.y);
    if (w > 0 && h > 0 && w * h > best_area) {
      best_area = w * h;
      best = i;
    }
  }
  return best;
}

// Runs a callback as the real loop does: what it throws is reported, and the loop goes on.
template <class F>
void guarded(MemoryApp::Protocol& protocol, const char* what, F&& f) {
  // catch_all hands back what was thrown as text. It ends up in protocol_errors() with the source
  // in front, for instance "a listener threw: " and the message.
  if (auto thrown = catch_all(std::forward<F>(f))) protocol.note(std::string(what) + " threw: " + *thrown);
}

// Calls a reply exactly once; a reply dropped unanswered answers the page itself.
struct ReplyGuard {
  // Copies of a Reply share one guard, so the destructor runs when the last copy goes, perhaps on
  // another thread or after the app. That is why it co-owns the state and the protocol.
  ReplyGuard(std::shared_ptr<CallResult::State> s, std::shared_ptr<MemoryApp::Protocol> p,
             std::string c)
      : state(std::move(s)), protocol(std::move(p)), command(std::move(c)) {}
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;

  std::shared_ptr<CallResult::State> state;
  std::shared_ptr<MemoryApp::Protocol> protocol;
  std::string command;

  ~ReplyGuard() {
    // Read once, so the text and the decision to note agree. A reply dropped without an answer is
    // noted as an error, except during an exit or restart, when commands may be cut short.
    bool ending = protocol->ending;
    std::string text = ending ? "the application ended before command " + command + " answered"
                              : no_answer_text(command);
    if (state->set(fail(text)) && !ending) protocol->note(text);
  }
};

// Answers a queued page call that the loop dropped (it ended first).
struct DropGuard {
  explicit DropGuard(std::shared_ptr<CallResult::State> s) : state(std::move(s)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;

  std::shared_ptr<CallResult::State> state;
  // Set as the queued call starts; from then on handle_call() and its ReplyGuard see to the
  // answer.
  bool ran = false;
  ~DropGuard() {
    if (!ran) state->set(fail(kLoopGone));
  }
};

}  // namespace

// ---- windows ---------------------------------------------------------------------------------

struct MemoryApp::Window {
  // The key by which operations find the window; create_window() refuses a second window with the
  // same one.
  std::string label;
  std::optional<Geometry> reported;  // the geometry last reported by Moved/Resized events
  WindowOptions options;
  // Independent of minimized: a minimised window still counts as visible, and hiding a window
  // leaves minimized as it was.
  bool visible = false;
  bool minimized = false;
  // An un-minimise was asked and the window manager has not carried it out yet (it does so on
  // the loop, as a real one does after the call has returned); a set_focus meanwhile takes
  // effect when the window is back.
  bool restoring = false;
  bool focus_when_restored = false;
  bool maximized = false;
  bool fullscreen = false;
  // The normal geometry: where the window returns when neither maximised nor full screen.
  PhysicalPosition position;
  // Physical pixels without the frame. The minimum below is logical and scaled anew at each use,
  // so it follows the window to a monitor with another scale.
  PhysicalSize inner;
  std::optional<LogicalSize> min_inner;
  std::string title;
  Theme theme = Theme::System;
  std::string url;
  std::string page_title;
  bool page_finished = false;
  bool webview_visible = true;
  int reloads = 0;
};

MemoryApp::MemoryApp(MemoryAppOptions options)
    : options_(std::move(options)), protocol_(std::make_shared<Protocol>()) {
  if (options_.window_state_path)
    store_ = std::make_unique<WindowStateStore>(*options_.window_state_path, options_.window_state_excluded);
  // A single monitor at the origin with scale 1. Its work area leaves out the lowest 40 of 1080
  // rows, so maximised and full-screen heights differ.
  monitors_.push_back(Monitor{"Memory-1", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0});
  thread_ = std::thread([this] { loop_main(); });
  loop_id_ = thread_.get_id();
}

MemoryApp::~MemoryApp() {
  stop();
  if (thread_.joinable()) {
    // stop() has already joined unless this runs on the loop thread, where a join would wait for
    // itself.
    if (on_loop_thread())
      thread_.detach();
    else
      thread_.join();
  }
}

// ---- loop ------------------------------------------------------------------------------------

void MemoryApp::loop_main() {
  std::unique_lock lock(mu_);
  for (;;) {
    // One condition variable serves the loop and those waiting on it, so each waiter tests its own
    // predicate on waking.
    cv_.wait(lock, [&] { return stop_ || exit_requested_ || !queue_.empty(); });
    if (stop_) break;
    if (exit_requested_) {
      // The sequence locks mu_ itself and calls handlers, so it must start with the lock released.
      lock.unlock();
      run_exit_sequence();
      lock.lock();
      break;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    guarded(*protocol_, "a posted task", task);
    task = nullptr;  // captures die outside the lock
    lock.lock();
    busy_ = false;
    // This is also what wakes a caller in call(): the task fills the slot but does not notify.
    cv_.notify_all();
  }
  // From here call() and post() refuse work, so nothing given to them sits in a queue no one
  // reads. The notification below wakes callers whose tasks are dropped unrun.
  loop_ended_ = true;
  auto dropped = std::move(queue_);
  queue_.clear();
  cv_.notify_all();
  lock.unlock();
  dropped.clear();
}

void MemoryApp::run_exit_sequence() {
  // The orderly exit: the store saves once more, then every window goes without asking.
  if (store_) (void)store_->save(*this);
  for (;;) {
    std::string label;
    {
      std::lock_guard lock(mu_);
      if (windows_.empty()) break;
      label = windows_.front()->label;
      // Out of the list before Destroyed fires, so a handler that asks for the window no longer
      // finds it.
      remove_window_locked(label);
    }
    WindowEvent event{WindowEventKind::Destroyed};
    fire_window_event(label, event);
  }
  std::lock_guard lock(mu_);
  exited_ = true;
  cv_.notify_all();
}

template <class F>
auto MemoryApp::call(F fn) -> decltype(fn()) {
  using T = decltype(fn());
  // On the loop thread fn runs directly, as waiting there would block the thread that has to
  // answer. The caller must not hold mu_: std::mutex does not nest, and both the queueing below
  // and most actions lock it.
  if (on_loop_thread()) return fn();
  // Shared with the task because the caller may give up after call_timeout. The task can still run
  // later, and then writes to a slot that still exists.
  auto slot = std::make_shared<std::optional<T>>();
  std::unique_lock lock(mu_);
  if (!loop_ended_) {
    enqueue_locked([this, slot, fn = std::move(fn)]() mutable {
      // fn runs before the lock is taken, since it may lock mu_ itself. Its result goes into an
      // optional, which cannot hold void; hence the actions that return true with nothing to say.
      T value = fn();
      std::lock_guard inner(mu_);
      *slot = std::move(value);
    });
    cv_.wait_for(lock, options_.call_timeout, [&] { return slot->has_value() || loop_ended_; });
  }
  // A result that arrived counts even if the loop has ended since. Otherwise a Result carries the
  // error and other types fall back to an empty value: has_window() says false, window_labels()
  // gives an empty list.
  if (slot->has_value()) return std::move(**slot);
  if constexpr (IsResult<T>::value)
    return T(fail(kLoopGone));
  else
    return T{};
}

// mu_ must be held. It is notify_all because the loop shares cv_ with callers in settle(), call()
// and save_dialog(), and a single wake-up could go to one of those instead.
void MemoryApp::enqueue_locked(std::function<void()> task) {
  queue_.push_back(std::move(task));
  cv_.notify_all();
}

void MemoryApp::post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  // Checked under the lock loop_main() ends under, so a posted task either joins the queue before
  // it is emptied or is refused.
  if (loop_ended_ || stop_) {
    lock.unlock();
    return;  // a loop that has ended runs nothing more
  }
  enqueue_locked(std::move(task));
}

bool MemoryApp::on_loop_thread() const { return std::this_thread::get_id() == loop_id_; }

void MemoryApp::exit(int code) {
  call([this, code] {
    std::lock_guard lock(mu_);
    journal_locked("exit " + std::to_string(code));
    if (!exit_requested_) {
      // The loop acts on this once the current task returns, so code after exit() in the same task
      // still runs.
      exit_requested_ = true;
      exit_code_ = code;
      protocol_->ending = true;
    }
    cv_.notify_all();
    return true;
  });
}

void MemoryApp::restart() {
  call([this] {
    std::lock_guard lock(mu_);
    journal_locked("restart");
    // Shares the exit path, with code 0 and restart_ set. An exit that came first is left as it
    // is: exit(3) and then restart() in one task still ends with 3 and no restart.
    if (!exit_requested_) {
      exit_requested_ = true;
      restart_ = true;
      exit_code_ = 0;
      protocol_->ending = true;
    }
    cv_.notify_all();
    return true;
  });
}

void MemoryApp::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // A later call finds thread_ already joined and returns.
  if (thread_.joinable() && !on_loop_thread()) thread_.join();
}

bool MemoryApp::settle(std::chrono::milliseconds timeout) {
  if (on_loop_thread()) return false;
  std::unique_lock lock(mu_);
  // Tasks queued by a running task count too: they are in the queue before busy_ turns false.
  return cv_.wait_for(lock, timeout, [&] { return loop_ended_ || (queue_.empty() && !busy_); });
}

std::optional<int> MemoryApp::wait_for_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // exited_ is set before loop_ended_, so after an orderly exit the code is there by the time
  // either wakes the wait.
  cv_.wait_for(lock, timeout, [&] { return exited_ || loop_ended_; });
  if (!exited_) return std::nullopt;
  return exit_code_;
}

std::optional<int> MemoryApp::exit_code() const {
  std::lock_guard lock(mu_);
  if (!exited_) return std::nullopt;
  return exit_code_;
}

bool MemoryApp::restart_requested() const {
  std::lock_guard lock(mu_);
  return restart_;
}

// ---- hooks -----------------------------------------------------------------------------------

void MemoryApp::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mu_);
  // Behind a shared_ptr so the loop can copy the pointer under mu_ and call after releasing it;
  // replacing the handler meanwhile leaves the running one alive. An empty function is stored as
  // null. The other setters work the same way.
  command_handler_ = handler ? std::make_shared<CommandHandler>(std::move(handler)) : nullptr;
}

void MemoryApp::set_command_names(CommandNames names) {
  std::lock_guard lock(mu_);
  command_names_ = names ? std::make_shared<CommandNames>(std::move(names)) : nullptr;
}

void MemoryApp::set_page_load_handler(PageLoadHandler handler) {
  std::lock_guard lock(mu_);
  page_load_handler_ = handler ? std::make_shared<PageLoadHandler>(std::move(handler)) : nullptr;
}

void MemoryApp::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mu_);
  window_event_handler_ =
      handler ? std::make_shared<WindowEventHandler>(std::move(handler)) : nullptr;
}

// Calls the handler on the current thread and waits for it, so close_now() can read prevent_close
// from event afterwards. mu_ must be free, both for the copy here and for what the handler calls.
void MemoryApp::fire_window_event(const std::string& label, WindowEvent& event) {
  std::shared_ptr<WindowEventHandler> handler;
  {
    std::lock_guard lock(mu_);
    handler = window_event_handler_;
  }
  if (handler) guarded(*protocol_, "the window-event handler", [&] { (*handler)(label, event); });
}

// ---- helpers under mu_ -----------------------------------------------------------------------

void MemoryApp::journal_locked(std::string entry) { journal_.push_back(std::move(entry)); }

// The pointer is owned by windows_ and can be relied on while mu_ stays held. After a release the
// label has to be looked up again.
MemoryApp::Window* MemoryApp::find_locked(const std::string& label) const {
  for (const auto& w : windows_)
    if (w->label == label) return w.get();
  return nullptr;
}

// What the frame adds to the inner size in the window's present state: nothing when undecorated or
// in full screen.
PhysicalSize MemoryApp::frame_size_locked(const Window& w) const {
  if (!w.options.decorations || w.fullscreen) return {0, 0};
  return {options_.frame.left + options_.frame.right, options_.frame.top + options_.frame.bottom};
}

std::optional<size_t> MemoryApp::monitor_of_locked(const Window& w) const {
  // Works from the normal position and size, not the effective ones, which themselves ask for the
  // monitor and would recurse. The frame counts even in full screen, so entering it does not shift
  // the window to another monitor.
  PhysicalSize frame = w.options.decorations
                           ? PhysicalSize{options_.frame.left + options_.frame.right,
                                          options_.frame.top + options_.frame.bottom}
                           : PhysicalSize{0, 0};
  return monitor_at(monitors_, w.position,
                    {w.inner.width + frame.width, w.inner.height + frame.height});
}

double MemoryApp::scale_locked(const Window& w) const {
  // A window off every monitor takes the primary's scale, and without monitors the scale is 1.
  if (auto m = monitor_of_locked(w)) return monitors_[*m].scale_factor;
  if (!monitors_.empty()) return monitors_[primary_].scale_factor;
  return 1.0;
}

PhysicalPosition MemoryApp::effective_position_locked(const Window& w) const {
  // Full screen wins when both flags are set. With no monitor to fill, the normal position stands.
  if (w.fullscreen || w.maximized) {
    if (auto m = monitor_of_locked(w))
      return w.fullscreen ? monitors_[*m].position : monitors_[*m].work_position;
  }
  return w.position;
}

PhysicalSize MemoryApp::effective_inner_locked(const Window& w) const {
  if (w.fullscreen || w.maximized) {
    if (auto m = monitor_of_locked(w)) {
      if (w.fullscreen) return monitors_[*m].size;
      // The frame stays around a maximised window, so the inner area is what it leaves: a work
      // area of 1920x1040 and a frame adding 10 and 30 give 1910x1010.
      PhysicalSize frame = frame_size_locked(w);
      return {monitors_[*m].work_size.width - frame.width,
              monitors_[*m].work_size.height - frame.height};
    }
  }
  return w.inner;
}

PhysicalSize MemoryApp::min_physical_locked(const Window& w) const {
  if (!w.min_inner) return {0, 0};
  double scale = scale_locked(w);
  // A minimum of 400x300 logical at scale 1.5 is 600x450 physical. No minimum gives 0x0, which
  // leaves a positive size alone.
  return {to_px(w.min_inner->width * scale), to_px(w.min_inner->height * scale)};
}

MemoryApp::Geometry MemoryApp::geometry_locked(const Window& w) const {
  return {effective_position_locked(w), effective_inner_locked(w), scale_locked(w)};
}

void MemoryApp::post_event_locked(const std::string& label, WindowEvent event) {
  // Handlers cannot run here with mu_ held, so the event becomes a task of its own. It carries the
  // label and not the Window, which may be gone by then.
  enqueue_locked([this, label, event]() mutable { fire_window_event(label, event); });
}

void MemoryApp::report_geometry_locked(Window& w, bool force_resized) {
  // Only a window on screen reports; a hidden one reports what changed when it is shown again.
  if (!w.visible) return;
  // Queues what differs from the last report. The first report is Resized and Moved, without
  // ScaleFactorChanged. Moving a normal window from scale 1 to scale 2 gives Moved and
  // ScaleFactorChanged but no Resized, since inner is physical.
  Geometry now = geometry_locked(w);
  bool first = !w.reported;
  // force_resized tells of a change of state, such as maximising, even where the size comes out
  // the same.
  if (first || now.size != w.reported->size || force_resized)
    post_event_locked(w.label, {WindowEventKind::Resized});
  if (first || now.position != w.reported->position)
    post_event_locked(w.label, {WindowEventKind::Moved});
  if (!first && now.scale != w.reported->scale)
    post_event_locked(w.label, {WindowEventKind::ScaleFactorChanged});
  w.reported = now;
}

void MemoryApp::move_focus_locked(const std::optional<std::string>& label) {
  // Focus that is already there queues nothing. Otherwise the old holder hears of its loss before
  // the new one hears of its gain.
  if (focused_ == label) return;
  if (focused_) post_event_locked(*focused_, {WindowEventKind::Focused, false});
  focused_ = label;
  if (label) post_event_locked(*label, {WindowEventKind::Focused, true});
}

void MemoryApp::remove_window_locked(const std::string& label) {
  // Callers pass their own copy of the label: it is read again below, after the Window holding the
  // original is destroyed.
  std::erase_if(windows_, [&](const auto& w) { return w->label == label; });
  if (focused_ == label) focused_.reset();  // the window is gone: it reports nothing more
}

void MemoryApp::show_locked(Window& w) {
  if (w.visible) return;
  // Set before the report, which skips hidden windows. Geometry is queued ahead of focus, so a
  // first show that takes the focus gives Resized, Moved and then Focused.
  w.visible = true;
  report_geometry_locked(w);
  // Focus on map, as GTK sets it from options.focus, holds for every mapping: the window manager
  // focuses a window shown again just as at its first show.
  if (w.options.focus && !w.minimized) move_focus_locked(w.label);
}

void MemoryApp::minimize_locked(Window& w) {
  // Cancels a pending unminimize(): its task finds restoring cleared and leaves the window
  // minimised.
  w.restoring = w.focus_when_restored = false;
  if (w.minimized) return;
  w.minimized = true;
  // The focus goes to no window, not to the next in the list.
  if (focused_ == w.label) move_focus_locked(std::nullopt);
  if (w.visible) post_event_locked(w.label, {WindowEventKind::Resized});
}

void MemoryApp::unminimize_locked(Window& w) {
  // Restores at once. Clearing the flags makes an unminimize() task still in the queue do nothing.
  w.restoring = w.focus_when_restored = false;
  if (!w.minimized) return;
  w.minimized = false;
  if (w.visible) post_event_locked(w.label, {WindowEventKind::Resized});
}

void MemoryApp::close_now(const std::string& label) {
  WindowEvent event{WindowEventKind::CloseRequested};
  fire_window_event(label, event);
  // The handler refuses by setting prevent_close on the event it was given; the window then stays
  // in the list and no Destroyed follows.
  if (event.prevent_close) return;
  {
    // mu_ was free during the handler, so the window is looked up anew. A destroy() from the
    // handler has fired Destroyed already, and a second one must not follow.
    std::lock_guard lock(mu_);
    if (!find_locked(label)) return;  // the handler destroyed it itself
    remove_window_locked(label);
  }
  WindowEvent destroyed{WindowEventKind::Destroyed};
  fire_window_event(label, destroyed);
}

WindowInfo MemoryApp::info_locked(const Window& w) const {
  WindowInfo info;
  info.label = w.label;
  info.options = w.options;
  info.visible = w.visible;
  info.minimized = w.minimized;
  info.maximized = w.maximized;
  info.fullscreen = w.fullscreen;
  info.focused = focused_ == w.label;
  // The geometry as it stands on screen: a maximised window shows the work area, not the normal
  // rectangle kept for its return.
  info.outer_position = effective_position_locked(w);
  info.inner_size = effective_inner_locked(w);
  PhysicalSize frame = frame_size_locked(w);
  info.outer_size = {info.inner_size.width + frame.width, info.inner_size.height + frame.height};
  info.min_inner_size = w.min_inner;
  info.scale_factor = scale_locked(w);
  // Left unset when the window is off every monitor, while scale_factor above still has its
  // fallback.
  if (auto m = monitor_of_locked(w)) info.monitor = monitors_[*m].name;
  info.title = w.title;
  info.theme = w.theme;
  info.url = w.url;
  info.page_title = w.page_title;
  info.page_finished = w.page_finished;
  info.webview_visible = w.webview_visible;
  info.transparent = w.options.transparent;
  info.reloads = w.reloads;
  return info;
}

// ---- operation helpers -----------------------------------------------------------------------

template <class F>
Status MemoryApp::change(const char* op, const std::string& label, std::string entry, F act) {
  // The application's operations take this path: journal the entry, let a requested failure step
  // in, then run act on the loop thread. act is called without mu_ and takes the lock itself.
  return call([this, op = std::string(op), label, entry = std::move(entry),
               act = std::move(act)]() mutable -> Status {
    size_t at;
    {
      std::lock_guard lock(mu_);
      // The entry goes in before act, so entries made inside act follow it. On failure the index
      // finds it again and "show main" becomes "show main (failed)".
      at = journal_.size();
      journal_locked(entry);
    }
    auto mark_failed = [&] {
      std::lock_guard lock(mu_);
      // The journal may have been cleared while act ran; the comparison keeps the mark off an
      // unrelated entry.
      if (at < journal_.size() && journal_[at] == entry) journal_[at] += " (failed)";
    };
    // A failure on demand comes before act, so the operation itself changes nothing.
    if (auto text = faults_.take(op, label)) {
      mark_failed();
      return fail(*text);
    }
    Status result = act();
    if (!result) mark_failed();
    return result;
  });
}

template <class T, class F>
Result<T> MemoryApp::query(const char* op, const std::string& label, F read) {
  return call([this, op = std::string(op), label, read = std::move(read)]() -> Result<T> {
    // A read leaves no journal entry. A requested failure is taken even before the window is
    // looked up.
    if (auto text = faults_.take(op, label)) return fail(*text);
    // Held while read runs, so read must use the _locked helpers and not lock mu_ again.
    std::lock_guard lock(mu_);
    Window* w = find_locked(label);
    if (!w) return fail(no_window(label));
    return read(*w);
  });
}

// With mu_ held: the window, or the Status to answer.
#define VORNA_FIND_OR_FAIL(var, label) \
  Window* var = find_locked(label);    \
  if (!var) return fail(no_window(label))

// ---- windows ---------------------------------------------------------------------------------

Status MemoryApp::create_window(const WindowOptions& options) {
  const std::string label = options.label;
  return change("create_window", label, "create " + label, [this, options, label]() -> Status {
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock that adds the window below, so two creations with one label
      // cannot both pass.
      if (find_locked(label)) return fail("a window labelled " + label + " already exists");
      if (Status valid = validate(options); !valid) return valid;
      const LogicalSize& size = options.inner_size;

      auto w = std::make_unique<Window>();
      w->label = label;
      w->options = options;
      w->title = options.title;
      w->url = options.url;
      w->min_inner = options.min_inner_size;
      // The scale of the monitor the window opens on: the one under its position, else the
      // primary.
      double scale = monitors_.empty() ? 1.0 : monitors_[primary_].scale_factor;
      if (options.position) {
        // A logical position means a different pixel at each scale, so each monitor is tried with
        // its own. The first that holds the scaled point sets the scale for both position and
        // size.
        for (const auto& m : monitors_) {
          if (inside(m, to_px(options.position->x * m.scale_factor),
                     to_px(options.position->y * m.scale_factor))) {
            scale = m.scale_factor;
            break;
          }
        }
      }
      // 800x600 at scale 1.5 becomes 1200x900, and is then raised to the minimum where that is
      // larger.
      w->inner = {to_px(size.width * scale), to_px(size.height * scale)};
      if (w->min_inner) {
        w->inner.width = std::max(w->inner.width, to_px(w->min_inner->width * scale));
        w->inner.height = std::max(w->inner.height, to_px(w->min_inner->height * scale));
      }
      if (options.position) {
        w->position = {to_px(options.position->x * scale), to_px(options.position->y * scale)};
      } else if (!monitors_.empty()) {
        const Monitor& m = monitors_[primary_];
        PhysicalSize frame = frame_size_locked(*w);
        // Centred, frame included, in the primary's work area: 800x600 without a frame in
        // 1920x1040 at the origin goes to 560,220.
        w->position = {
            m.work_position.x + (m.work_size.width - w->inner.width - frame.width) / 2,
            m.work_position.y + (m.work_size.height - w->inner.height - frame.height) / 2};
      }
      windows_.push_back(std::move(w));
    }
    // Saved geometry goes in before the window is first shown.
    if (store_) store_->restore(*this, label);
    // mu_ was released while the store worked with the app, so the window is looked up again and
    // may be gone.
    std::lock_guard lock(mu_);
    Window* w = find_locked(label);
    if (w && options.visible) {
      // Journalled here because show_locked() does not do it; a visible creation reads as a create
      // entry followed by a show entry.
      journal_locked("show " + label);
      show_locked(*w);
    }
    return ok();
  });
}

bool MemoryApp::has_window(const std::string& label) {
  // A loop that does not answer also gives false, so false alone does not prove that the window is
  // gone.
  return call([this, label] {
    std::lock_guard lock(mu_);
    return find_locked(label) != nullptr;
  });
}

std::vector<std::string> MemoryApp::window_labels() {
  return call([this] {
    std::lock_guard lock(mu_);
    std::vector<std::string> labels;
    for (const auto& w : windows_) labels.push_back(w->label);
    return labels;
  });
}

Status MemoryApp::show(const std::string& label) {
  return change("show", label, "show " + label, [this, label]() -> Status {
    std::lock_guard lock(mu_);
    VORNA_FIND_OR_FAIL(w, label);
    // Showing a window that is already visible succeeds and queues no event.
    show_locked(*w);
    return ok();
  });
}

Status MemoryApp::hide(const std::string& label) {
  return change("hide", label, "hide " + label, [this, label]() -> Status {
    std::lock_guard lock(mu_);
    VORNA_FIND_OR_FAIL(w, label);
    if (!w->visible) return ok();
    // reported is kept as well, so showing the window again tells of geometry that changed while
    // it was hidden and of nothing else.
    w->visible = false;  // the position stays as it was
    if (focused_ == label) move_focus_locked(std::nullopt);
    return ok();
  });
}

Status MemoryApp::set_focus(const std::string& label) {
  return change("set_focus", label, "focus " + label, [this, label]() -> Status {
    std::lock_guard lock(mu_);
    VORNA_FIND_OR_FAIL(w, label);
    // A window that is not on screen cannot take the keyboard focus; one coming back from the
    // task bar takes it once it is back.
    if (w->visible && w->restoring) w->focus_when_restored = true;
    // A hidden or minimised window leaves the focus where it is, and the call still succeeds.
    if (w->visible && !w->minimized) move_focus_locked(label);
    return ok();
  });
}

Status MemoryApp::close(const std::string& label) {
  return change("close", label, "close " + label, [this, label]() -> Status {
    {
      // Answers for an unknown label, then lets mu_ go because close_now() calls handlers. The
      // result is ok even when the handler keeps the window open.
      std::lock_guard lock(mu_);
      VORNA_FIND_OR_FAIL(w, label);
      (void)w;
    }
    close_now(label);
    return ok();
  });
}

Status MemoryApp::destroy(const std::string& label) {
  return change("destroy", label, "destroy " + label, [this, label]() -> Status {
    {
      std::lock_guard lock(mu_);
      VORNA_FIND_OR_FAIL(w, label);
      (void)w;
      // CloseRequested is not fired on this path, so a handler cannot refuse.
      remove_window_locked(label);
    }
    WindowEvent destroyed{WindowEventKind::Destroyed};
    fire_window_event(label, destroyed);
    return ok();
  });
}

Status MemoryApp::minimize(const std::string& label) {
  return change("minimize", label, "minimize " + label, [this, label]() -> Status {
    std::lock_guard lock(mu_);
    VORNA_FIND_OR_FAIL(w, label);
    minimize_locked(*w);
    return ok();
  });
}

Status MemoryApp::unminimize(const std::string& label) {
  return change("unminimize", label, "unminimize " + label, [this, label]() -> Status {
    std::lock_guard lock(mu_);
    VORNA_FIND_OR_FAIL(w, label);
    // One queued restore is enough; a repeated call while it waits adds nothing.
    if (!w->minimized || w->restoring) return ok();
    // Within the same task is_minimized() still says true after this call; the task queued below
    // brings the window back.
    w->restoring = true;
    enqueue_locked([this, label] {
      std::lock_guard inner(mu_);
      Window* back = find_locked(label);
      if (!back || !back->restoring) return;  // minimised again or gone meanwhile
      // Read first, because unminimize_locked() clears focus_when_restored. A window hidden in the
      // meantime comes back without the focus.
      bool focus = back->focus_when_restored && back->visible;
      unminimize_locked(*back);
      if (focus) move_focus_locked(label);
    });
    return ok();
  });
}

Status MemoryApp::toggle_maximize(const std::string& label) {
  return change("toggle_maximize", label, "toggle_maximize " + label, [this, label]() -> Status {
    std::lock_guard lock(mu_);
    VORNA_FIND_OR_FAIL(w, label);
    // position and inner are untouched, so toggling twice returns the window to its former place.
    w->maximized = !w->maximized;
    report_geometry_locked(*w, true);
    return ok();
  });
}

Status MemoryApp::set_fullscreen(const std::string& label, bool fullscreen) {
  return change("set_fullscreen", label, "fullscreen " + label + (fullscreen ? " true" : " false"),
                [this, label, fullscreen]() -> Status {
                  std::lock_guard lock(mu_);
                  VORNA_FIND_OR_FAIL(w, label);
                  if (w->fullscreen == fullscreen) return ok();
                  // maximized is left alone, so a maximised window is maximised again after full
                  // screen.
                  w->fullscreen = fullscreen;
                  report_geometry_locked(*w, true);
                  return ok();
                });
}

Status MemoryApp::start_dragging(const std::string& label) {
  return change("start_dragging", label, "drag " + label, [this, label]() -> Status {
    std::lock_guard lock(mu_);
    VORNA_FIND_OR_FAIL(w, label);
    // The drag itself moves nothing here; move_window() is what changes the position.
    if (!w->visible) return fail("the window " + label + " is not visible");
    return ok();
  });
}

Result<bool> MemoryApp::is_visible(const std::string& label) {
  return query<bool>("is_visible", label, [](const Window& w) { return w.visible; });
}

Result<bool> MemoryApp::is_minimized(const std::string& label) {
  return query<bool>("is_minimized", label, [](const Window& w) { return w.minimized; });
}

Result<bool> MemoryApp::is_maximized(const std::string& label) {
  return query<bool>("is_maximized", label, [](const Window& w) { return w.maximized; });
}

Result<bool> MemoryApp::is_fullscreen(const std::string& label) {
  return query<bool>("is_fullscreen", label, [](const Window& w) { return w.fullscreen; });
}

Status MemoryApp::set_title(const std::string& label, const std::string& title) {
  return change("set_title", label, "title " + label + " " + title,
                [this, label, title]() -> Status {
                  std::lock_guard lock(mu_);
                  VORNA_FIND_OR_FAIL(w, label);
                  // The window's own title; page_title is kept apart and is set by page_loaded().
                  w->title = title;
                  return ok();
                });
}

Result<std::string> MemoryApp::title(const std::string& label) {
  return query<std::string>("title", label, [](const Window& w) { return w.title; });
}

Result<PhysicalPosition> MemoryApp::outer_position(const std::string& label) {
  return query<PhysicalPosition>("outer_position", label,
                                 [this](const Window& w) { return effective_position_locked(w); });
}

Result<PhysicalSize> MemoryApp::outer_size(const std::string& label) {
  return query<PhysicalSize>("outer_size", label, [this](const Window& w) {
    // The frame is worked out for the window's present state, so in full screen the outer and
    // inner sizes are equal.
    PhysicalSize inner = effective_inner_locked(w), frame = frame_size_locked(w);
    return PhysicalSize{inner.width + frame.width, inner.height + frame.height};
  });
}

Result<PhysicalSize> MemoryApp::inner_size(const std::string& label) {
  return query<PhysicalSize>("inner_size", label,
                             [this](const Window& w) { return effective_inner_locked(w); });
}

Result<double> MemoryApp::scale_factor(const std::string& label) {
  return query<double>("scale_factor", label, [this](const Window& w) { return scale_locked(w); });
}

Status MemoryApp::set_inner_size(const std::string& label, LogicalSize size) {
  return change(
      "set_inner_size", label, "size " + label + " " + num(size.width) + "x" + num(size.height),
      [this, label, size]() -> Status {
        // Checked before anything is stored. Zero is refused here, while set_min_inner_size()
        // accepts it.
        if (!usable(size.width) || !usable(size.height) || size.width <= 0 || size.height <= 0)
          return fail("invalid size " + num(size.width) + "x" + num(size.height));
        std::lock_guard lock(mu_);
        VORNA_FIND_OR_FAIL(w, label);
        double scale = scale_locked(*w);
        PhysicalSize min = min_physical_locked(*w);
        // 300x200 at scale 1.5 is 450x300, which a logical minimum of 400x300 raises to 600x450.
        // This is the normal size: a maximised window on a monitor keeps filling it and shows the
        // new size once restored.
        w->inner = {std::max(to_px(size.width * scale), min.width),
                    std::max(to_px(size.height * scale), min.height)};
        report_geometry_locked(*w);
        return ok();
      });
}

Status MemoryApp::set_min_inner_size(const std::string& label, std::optional<LogicalSize> size) {
  std::string entry = "min_size " + label + " " +
                      (size ? num(size->width) + "x" + num(size->height) : std::string("none"));
  return change("set_min_inner_size", label, std::move(entry), [this, label, size]() -> Status {
    if (size &&
        (!usable(size->width) || !usable(size->height) || size->width < 0 || size->height < 0))
      return fail("invalid minimum size " + num(size->width) + "x" + num(size->height));
    std::lock_guard lock(mu_);
    VORNA_FIND_OR_FAIL(w, label);
    // No value removes the minimum; the comparison with 0x0 further down then leaves the size
    // alone.
    w->min_inner = size;
    // A window below its new minimum grows to it.
    PhysicalSize min = min_physical_locked(*w);
    // Works one way: lowering the minimum does not shrink the window.
    w->inner = {std::max(w->inner.width, min.width), std::max(w->inner.height, min.height)};
    report_geometry_locked(*w);
    return ok();
  });
}

Status MemoryApp::set_position(const std::string& label, LogicalPosition position) {
  return change("set_position", label,
                "position " + label + " " + num(position.x) + "," + num(position.y),
                [this, label, position]() -> Status {
                  if (!usable(position.x) || !usable(position.y))
                    return fail("invalid position " + num(position.x) + "," + num(position.y));
                  std::lock_guard lock(mu_);
                  VORNA_FIND_OR_FAIL(w, label);
                  // The scale is that of the monitor the window is on before the move, not of the
                  // one it lands on: at 1.5, x 100 becomes 150.
                  double scale = scale_locked(*w);
                  w->position = {to_px(position.x * scale), to_px(position.y * scale)};
                  report_geometry_locked(*w);
                  return ok();
                });
}

Status MemoryApp::center(const std::string& label) {
  return change("center", label, "center " + label, [this, label]() -> Status {
    std::lock_guard lock(mu_);
    VORNA_FIND_OR_FAIL(w, label);
    std::optional<size_t> m = monitor_of_locked(*w);
    // A window off every monitor is brought to the primary. With no monitors there is nowhere to
    // centre it, and the call succeeds without a change.
    if (!m && !monitors_.empty()) m = primary_;
    if (!m) return ok();
    const Monitor& mon = monitors_[*m];
    // Counted even in full screen, since the position computed is the normal one, used after
    // leaving that state.
    PhysicalSize frame = w->options.decorations
                             ? PhysicalSize{options_.frame.left + options_.frame.right,
                                            options_.frame.top + options_.frame.bottom}
                             : PhysicalSize{0, 0};
    w->position = {
        mon.work_position.x + (mon.work_size.width - w->inner.width - frame.width) / 2,
        mon.work_position.y + (mon.work_size.height - w->inner.height - frame.height) / 2};
    report_geometry_locked(*w);
    return ok();
  });
}

Status MemoryApp::set_theme(const std::string& label, Theme theme) {
  return change("set_theme", label, "theme " + label + " " + theme_name(theme),
                [this, label, theme]() -> Status {
                  {
                    std::lock_guard lock(mu_);
                    VORNA_FIND_OR_FAIL(w, label);
                    // Setting the theme the window already has fires no event.
                    if (w->theme == theme) return ok();
                    w->theme = theme;
                  }
                  // Fired directly once mu_ is released, not queued, so the handler has run before
                  // the operation ends.
                  WindowEvent changed{WindowEventKind::ThemeChanged};
                  fire_window_event(label, changed);
                  return ok();
                });
}

Result<std::optional<Monitor>> MemoryApp::current_monitor(const std::string& label) {
  return query<std::optional<Monitor>>("current_monitor", label,
                                       [this](const Window& w) -> std::optional<Monitor> {
                                         if (auto m = monitor_of_locked(w)) return monitors_[*m];
                                         // Being off every monitor is a success with no value, not
                                         // an error.
                                         return std::nullopt;
                                       });
}

Result<std::optional<Monitor>> MemoryApp::primary_monitor() {
  return call([this]() -> Result<std::optional<Monitor>> {
    if (auto text = faults_.take("primary_monitor", "")) return fail(*text);
    std::lock_guard lock(mu_);
    // Having no monitors is likewise a success without a value.
    if (monitors_.empty()) return std::optional<Monitor>();
    return std::optional<Monitor>(monitors_[primary_]);
  });
}

Result<std::vector<Monitor>> MemoryApp::available_monitors() {
  return call([this]() -> Result<std::vector<Monitor>> {
    if (auto text = faults_.take("available_monitors", "")) return fail(*text);
    std::lock_guard lock(mu_);
    return monitors_;
  });
}

void MemoryApp::set_monitors(std::vector<Monitor> monitors, size_t primary) {
  (void)simulate([this, monitors = std::move(monitors), primary]() -> Status {
    std::lock_guard lock(mu_);
    monitors_ = monitors;
    // An index past the end falls back to the first monitor, which keeps monitors_[primary_] valid
    // while the list is not empty.
    primary_ = primary < monitors_.size() ? primary : 0;
    // The windows keep their normal position and size, but a new layout can change their scale or
    // what a maximised one covers. simulate() then waits for these events.
    for (auto& w : windows_) report_geometry_locked(*w);
    return ok();
  });
}

// ---- web views -------------------------------------------------------------------------------

Status MemoryApp::set_webview_visible(const std::string& label, bool visible) {
  return change("set_webview_visible", label, "webview " + label + (visible ? " true" : " false"),
                [this, label, visible]() -> Status {
                  std::lock_guard lock(mu_);
                  VORNA_FIND_OR_FAIL(w, label);
                  // Separate from the window's visible flag, which stays untouched; no event
                  // follows.
                  w->webview_visible = visible;
                  return ok();
                });
}

Status MemoryApp::reload(const std::string& label) {
  return change("reload", label, "reload " + label, [this, label]() -> Status {
    std::lock_guard lock(mu_);
    VORNA_FIND_OR_FAIL(w, label);
    // The URL and page title stay, and the page-load handler is not called until page_loaded().
    ++w->reloads;
    w->page_finished = false;  // page_loaded() finishes the new load
    return ok();
  });
}

Result<std::string> MemoryApp::url(const std::string& label) {
  return query<std::string>("url", label, [](const Window& w) { return w.url; });
}

Status MemoryApp::evaluate(const std::string& label, const std::string& script) {
  return change("evaluate", label, "evaluate " + label, [this, label, script]() -> Status {
    std::lock_guard lock(mu_);
    VORNA_FIND_OR_FAIL(w, label);
    // The script is recorded together with the page's URL at this moment; it is not run.
    evaluations_.push_back({label, w->url, script});
    return ok();
  });
}

// ---- events ----------------------------------------------------------------------------------

Status MemoryApp::emit_to(const std::string& label, const std::string& event,
                          const nlohmann::json& payload) {
  return change("emit_to", label, "emit_to " + label + " " + event,
                [this, label, event, payload]() -> Status {
                  std::lock_guard lock(mu_);
                  VORNA_FIND_OR_FAIL(w, label);
                  // A page that is not local gets nothing, yet the call succeeds. Handlers
                  // registered with listen() are not called on this path.
                  if (is_local_url(w->url))
                    page_events_.push_back({label, event, vorna::json::dump(payload)});
                  return ok();
                });
}

Status MemoryApp::emit(const std::string& event, const nlohmann::json& payload) {
  return change("emit", "", "emit " + event, [this, event, payload]() -> Status {
    // Pages come first, so a listener already finds the page events recorded.
    deliver_to_pages(event, payload);
    deliver_to_listeners(event, payload);
    return ok();
  });
}

void MemoryApp::deliver_to_pages(const std::string& event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  std::string text = vorna::json::dump(payload);
  for (const auto& w : windows_)
    if (is_local_url(w->url)) page_events_.push_back({w->label, event, text});
}

void MemoryApp::deliver_to_listeners(const std::string& event, const nlohmann::json& payload) {
  // Copied under mu_ and called after its release, so a listener may itself call listen() or
  // unlisten(). One removed during the delivery is still called, and one that throws does not stop
  // the rest.
  std::vector<std::shared_ptr<EventHandler>> handlers;
  {
    std::lock_guard lock(mu_);
    for (const auto& l : listeners_)
      if (l.event == event) handlers.push_back(l.handler);
  }
  for (const auto& h : handlers) guarded(*protocol_, "a listener", [&] { (*h)(payload); });
}

uint64_t MemoryApp::listen(const std::string& event, EventHandler handler) {
  std::lock_guard lock(mu_);
  // Ids count upwards, so one given up with unlisten() is not handed to the next listener.
  // Registering takes effect at once and does not go through the loop.
  uint64_t id = next_listener_++;
  listeners_.push_back({id, event, std::make_shared<EventHandler>(std::move(handler))});
  return id;
}

void MemoryApp::unlisten(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id; });
}

// ---- tray, shortcuts, dialogs ----------------------------------------------------------------

Status MemoryApp::create_tray(TrayOptions options) {
  std::string id = options.id;
  return change("create_tray", id, "tray " + id, [this, options, id]() -> Status {
    std::lock_guard lock(mu_);
    if (id.empty()) return fail("a tray icon needs an id");
    for (const auto& t : trays_)
      if (t.id == id) return fail("a tray icon with the id " + id + " already exists");
    // More than one icon can exist, but simulated clicks and menu choices go to the first.
    trays_.push_back(options);
    return ok();
  });
}

bool MemoryApp::tray_shown() {
  std::lock_guard lock(mu_);
  // An icon shows when one was created and a tray host is present; create_tray() itself succeeds
  // without a host.
  return !trays_.empty() && tray_host_;
}

Status MemoryApp::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  std::string text = to_string(shortcut);
  // Shared so that copies of the action and the registration use one handler object, with whatever
  // state it keeps.
  auto shared = std::make_shared<ShortcutHandler>(std::move(handler));
  return change("register_shortcut", text, "register " + text,
                [this, shortcut, shared, text]() -> Status {
                  std::lock_guard lock(mu_);
                  if (shortcut.key.empty()) return fail("a shortcut needs a key");
                  for (const auto& r : registered_)
                    if (r.shortcut == shortcut)
                      return fail("the shortcut " + text + " is already registered");
                  // Filled by hold_shortcut_elsewhere(); the failure leaves registered_ unchanged.
                  for (const auto& s : held_elsewhere_)
                    if (s == shortcut)
                      return fail("the shortcut " + text + " is held by another program");
                  registered_.push_back({shortcut, shared});
                  return ok();
                });
}

Status MemoryApp::unregister_all_shortcuts() {
  return change("unregister_all_shortcuts", "", "unregister_all", [this]() -> Status {
    std::lock_guard lock(mu_);
    registered_.clear();
    // Without this, a shortcut unregistered while held and then registered again would have its
    // next press taken for a key repeat.
    pressed_.clear();
    return ok();
  });
}

Result<std::optional<std::string>> MemoryApp::save_dialog(const SaveDialogOptions& options) {
  // The wait for an answer blocks the calling thread; on the loop thread it would hold up the
  // tasks behind it, so it is refused and journalled here directly.
  if (on_loop_thread()) {
    std::lock_guard lock(mu_);
    journal_locked("save_dialog (failed)");
    return fail("the save dialog cannot be opened on the event-loop thread");
  }
  // The request is recorded on the loop thread, while the wait below happens on the caller's, so
  // the loop keeps running with the dialog open.
  Status opened =
      change("save_dialog", options.parent_label, "save_dialog", [this, options]() -> Status {
        std::lock_guard lock(mu_);
        save_dialogs_.push_back(options);
        return ok();
      });
  if (!opened) return std::unexpected(opened.error());
  std::unique_lock lock(mu_);
  // Answers are used in the order given and may be there before the dialog opens; then the wait
  // returns at once. An answer without a path is a success holding no path.
  if (!cv_.wait_for(lock, options_.call_timeout, [&] { return !dialog_answers_.empty(); }))
    return fail("the save dialog got no answer");
  auto answer = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  return answer;
}

void MemoryApp::answer_save_dialog(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  dialog_answers_.push_back(std::move(path));
  cv_.notify_all();
}

Status MemoryApp::notify(const std::string& title, const std::string& body) {
  return change("notify", "", "notify " + title, [this, title, body]() -> Status {
    std::lock_guard lock(mu_);
    notifications_.push_back({title, body});
    return ok();
  });
}

Status MemoryApp::save_window_state() {
  return change("save_window_state", "", "save_window_state", [this]() -> Status {
    // Without a store there is nothing to save and the call succeeds. mu_ is not held while the
    // store works with the app.
    if (!store_) return ok();
    return store_->save(*this);
  });
}

// ---- simulated page actions ------------------------------------------------------------------

Status MemoryApp::simulate(std::function<Status()> action) {
  // On the loop thread there is no settling: events queued by the action are delivered after the
  // current task.
  if (on_loop_thread()) return action();
  Status result = call(std::move(action));
  // Whether things settled in time is not reported; the result is the action's own.
  settle(options_.call_timeout);
  return result;
}

CallResult MemoryApp::dispatch(const std::string& label, const std::optional<std::string>& origin,
                               const std::string& command, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers,
                               bool own_origin) {
  // HTTP header names ignore case, so they are brought to one spelling; values stay as given. The
  // cast is needed because tolower is undefined for negative char values.
  for (auto& [name, value] : headers)
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto state = std::make_shared<CallResult::State>();
  // Held by the task: if the loop drops that unrun, the last copy going away answers the page. It
  // is a shared_ptr because std::function needs its callable to be copyable.
  auto guard = std::make_shared<DropGuard>(state);
  auto work = [this, guard, state, label, origin, command, body = std::move(body),
               headers = std::move(headers), own_origin] {
    guard->ran = true;
    handle_call(state, label, origin, command, body, headers, own_origin);
  };
  // Run inline, so that waiting for the result on the loop thread does not wait for a task queued
  // behind the current one.
  if (on_loop_thread()) {
    work();
  } else {
    std::unique_lock lock(mu_);
    if (!loop_ended_) enqueue_locked(std::move(work));
    // else: `work` dies unrun and its guard answers "the event loop did not answer"
  }
  return CallResult(state);
}

// A page's own window actions ("plugin:window|..."), journalled "page <action> <label>", and its
// events; they do not go through the App operations, whose journal entries and faults are the
// application's.
struct MemoryApp::PageHost final : FrameworkHost {
  explicit PageHost(MemoryApp& app) : app(app) {}
  MemoryApp& app;

  Status window_action(WindowAction action, const std::string& label) override {
    // Held across the action and its entry. Unlike in change(), the entry is written afterwards,
    // when the outcome is known.
    std::lock_guard lock(app.mu_);
    Window* w = app.find_locked(label);
    Status done = w ? act_locked(action, *w) : Status(fail(no_window(label)));
    app.journal_locked("page " + std::string(action_name(action)) + " " + label +
                       (done ? "" : " (failed)"));
    return done;
  }

  Status act_locked(WindowAction action, Window& w) {
    switch (action) {
      case WindowAction::Show:
        app.show_locked(w);
        break;
      case WindowAction::Minimize:
        app.minimize_locked(w);
        break;
      case WindowAction::SetFocus:
        // Unlike set_focus(), this does not remember a focus asked for while the window is being
        // restored.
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
        // close_now() needs mu_ free and window_action() holds it, so the closing gets a task of
        // its own. The window can be gone by then, for instance after two close calls in a row.
        app.enqueue_locked([a = &app, label = w.label] {
          bool exists;
          {
            std::lock_guard lock(a->mu_);
            exists = a->find_locked(label) != nullptr;
          }
          if (exists) a->close_now(label);
        });
        break;
    }
    return ok();
  }
  void emit(const std::string& event, const nlohmann::json& payload) override {
    // The same two deliveries as in MemoryApp::emit(), without its journal entry and failures on
    // demand.
    app.deliver_to_pages(event, payload);
    app.deliver_to_listeners(event, payload);
  }
  std::string app_name() override { return app.options_.app_name; }
  std::string app_version() override { return app.options_.app_version; }
};

// One page call, on the loop thread, as the real channel reads it (read_call) and carries it out.
void MemoryApp::handle_call(const std::shared_ptr<CallResult::State>& state,
                            const std::string& label, const std::optional<std::string>& origin,
                            const std::string& command, const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            bool own_origin) {
  std::optional<std::string> page_url;
  std::shared_ptr<CommandHandler> handler;
  std::shared_ptr<CommandNames> names;
  {
    // What the call needs is copied under one lock; the command handler then runs without it and
    // may use the app.
    std::lock_guard lock(mu_);
    if (Window* w = find_locked(label)) page_url = w->url;
    handler = command_handler_;
    names = command_names_;
  }
  RawCall raw;
  raw.command = command;
  // The browser sets Origin: a page off the local origin sends its own, whatever a test says.
  raw.origin = origin;
  // For a local page the origin given by the caller stands, unless own_origin is set.
  if (page_url && (own_origin || !is_local_url(*page_url))) raw.origin = origin_of(*page_url);
  // With no such window there is no page URL to derive an origin from, so the local one is used.
  if (!page_url && own_origin) raw.origin = std::string(config::kLocalOrigin);
  // Left unset for an unknown label, which is how read_call() can tell that no window made the
  // call.
  if (page_url) raw.label = label;
  raw.method = "POST";  // what the page object sends
  raw.headers = headers;
  raw.body = body;
  raw.page_url = page_url.value_or("");
  auto call = read_call(std::move(raw), names ? *names : CommandNames());
  // A refused call is answered here and reaches no command handler.
  if (!call) return (void)state->set(fail(call.error().text));

  auto reply_guard = std::make_shared<ReplyGuard>(state, protocol_, command);
  // May be called later and from another thread, as the captured guard keeps the state and
  // protocol alive. A second answer is noted and dropped; the first stays.
  Reply reply = [reply_guard](Result<nlohmann::ordered_json> value) {
    if (!reply_guard->state->set(std::move(value)))
      reply_guard->protocol->note("command " + reply_guard->command + " answered twice");
  };
  PageHost host(*this);
  // A throw becomes the answer unless one was already given, since set() keeps the first.
  if (auto thrown = catch_all([&] {
        carry_out(*call, host, handler ? *handler : CommandHandler(), std::move(reply));
      }))
    state->set(fail(threw_text(command, *thrown)));
}

CallResult MemoryApp::invoke(const std::string& label, const std::optional<std::string>& origin,
                             const std::string& command, const nlohmann::json& args) {
  // With own_origin false, a missing origin stays missing for a local page and is not filled in
  // from its URL.
  return dispatch(label, origin, command, vorna::json::dump(args), {{"content-type", kJsonType}},
                  false);
}

CallResult MemoryApp::invoke(const std::string& label, const std::string& command,
                             const nlohmann::json& args) {
  // The origin is left out because own_origin has handle_call() take it from the window's page.
  return dispatch(label, std::nullopt, command, vorna::json::dump(args),
                  {{"content-type", kJsonType}}, true);
}

CallResult MemoryApp::invoke(const std::string& label, const std::string& command) {
  return invoke(label, command, nlohmann::json::object());
}

CallResult MemoryApp::invoke_raw(const std::string& label, const std::optional<std::string>& origin,
                                 const std::string& command, std::string body,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  // Looked for without regard to case, so a Content-Type given by the caller is not joined by a
  // second, default one.
  bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    std::string name = h.first;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "content-type";
  });
  if (!typed) headers.emplace_back("content-type", kBytesType);
  return dispatch(label, origin, command, std::move(body), std::move(headers), false);
}

Status MemoryApp::navigate(const std::string& label, const std::string& url) {
  return simulate([this, label, url]() -> Status {
    // Refused before the lookup, leaving the page as it was.
    if (!Url::parse(url)) return fail("not an absolute URL: " + url);
    std::lock_guard lock(mu_);
    VORNA_FIND_OR_FAIL(w, label);
    w->url = url;
    w->page_title.clear();
    // The load stays open until page_loaded() is called; navigating by itself calls no handler.
    w->page_finished = false;
    return ok();
  });
}

Status MemoryApp::page_loaded(const std::string& label, const std::string& url,
                              const std::string& page_title) {
  return simulate([this, label, url, page_title]() -> Status {
    if (!Url::parse(url)) return fail("not an absolute URL: " + url);
    std::shared_ptr<PageLoadHandler> handler;
    {
      std::lock_guard lock(mu_);
      VORNA_FIND_OR_FAIL(w, label);
      // The URL given here replaces the window's, so it may differ from the one navigate() set.
      w->url = url;
      w->page_title = page_title;
      w->page_finished = true;
      handler = page_load_handler_;
    }
    // Called after the page fields are set and mu_ is released, so a handler that looks at the
    // window sees the finished load.
    if (handler) guarded(*protocol_, "the page-load handler", [&] { (*handler)(label, url); });
    return ok();
  });
}

Status MemoryApp::page_emit(const std::string& label, const std::string& event,
                            const nlohmann::json& payload) {
  // What the page object's emit() sends: a call of the framework's own emit command.
  auto answer =
      invoke(label, "plugin:event|emit", nlohmann::json{{"event", event}, {"payload", payload}})
          .wait(options_.call_timeout);
  // The answer can arrive before events queued during the call are delivered; this waits for them,
  // even when the call failed.
  if (!on_loop_thread()) settle(options_.call_timeout);
  if (!answer) return fail(answer.error());
  return ok();
}

// ---- simulated user actions ------------------------------------------------------------------

Status MemoryApp::user_close(const std::string& label) {
  return simulate([this, label]() -> Status {
    {
      std::lock_guard lock(mu_);
      VORNA_FIND_OR_FAIL(w, label);
      // A user cannot reach a hidden window; close() has no such check.
      if (!w->visible) return fail("the window " + label + " is hidden");
    }
    // A handler that prevents the closing still leaves an ok result, as with close().
    close_now(label);
    return ok();
  });
}

Status MemoryApp::user_minimize(const std::string& label) {
  return simulate([this, label]() -> Status {
    std::lock_guard lock(mu_);
    VORNA_FIND_OR_FAIL(w, label);
    if (!w->visible) return fail("the window " + label + " is hidden");
    // Immediate, and cancels a restore that is still queued; a window already minimised stays so
    // and the call succeeds.
    minimize_locked(*w);
    return ok();
  });
}

Status MemoryApp::user_restore(const std::string& label) {
  return simulate([this, label]() -> Status {
    std::lock_guard lock(mu_);
    VORNA_FIND_OR_FAIL(w, label);
    if (!w->visible) return fail("the window " + label + " is hidden");
    // Back at once and with the focus, whereas unminimize() queues the restore and gives the focus
    // if set_focus() was called meanwhile.
    unminimize_locked(*w);
    move_focus_locked(label);
    return ok();
  });
}

Status MemoryApp::user_focus(const std::string& label) {
  return simulate([this, label]() -> Status {
    std::lock_guard lock(mu_);
    VORNA_FIND_OR_FAIL(w, label);
    if (!w->visible) return fail("the window " + label + " is hidden");
    // Brings a minimised window back first, so the focus does not land on one that is off the
    // screen.
    unminimize_locked(*w);
    move_focus_locked(label);
    return ok();
  });
}

Status MemoryApp::focus_elsewhere() {
  return simulate([this]() -> Status {
    std::lock_guard lock(mu_);
    // The focused window, if there is one, gets Focused with false, and no window gains the focus.
    move_focus_locked(std::nullopt);
    return ok();
  });
}

Status MemoryApp::move_window(const std::string& label, PhysicalPosition outer_position) {
  return simulate([this, label, outer_position]() -> Status {
    std::lock_guard lock(mu_);
    VORNA_FIND_OR_FAIL(w, label);
    w->maximized = false;  // dragging a maximised window restores it
    w->fullscreen = false;
    // Physical coordinates, stored without scaling, unlike in set_position(). A hidden window may
    // be moved too and reports it when shown.
    w->position = outer_position;
    // Leaving the maximised state shows up as Resized where the size differs, so nothing is forced
    // here.
    report_geometry_locked(*w);
    return ok();
  });
}

Status MemoryApp::tray_activate() {
  // Goes through tray_click() as a left-button release, so the same handler and the same failures
  // apply.
  return tray_click({MouseButton::Left, MouseButtonState::Up, false});
}

Status MemoryApp::tray_click(const TrayClick& click) {
  return simulate([this, click]() -> Status {
    std::function<void(const TrayClick&)> on_click;
    {
      std::lock_guard lock(mu_);
      if (trays_.empty()) return fail("there is no tray icon");
      if (!tray_host_) return fail("no tray host shows the icon");
      // Copied so that it can be called after mu_ is released; the handler may then use the app,
      // even to add another icon.
      on_click = trays_.front().on_click;
    }
    if (on_click) guarded(*protocol_, "the tray click handler", [&] { on_click(click); });
    return ok();
  });
}

Status MemoryApp::tray_menu(const std::string& item_id) {
  return simulate([this, item_id]() -> Status {
    std::function<void(const std::string&)> on_menu;
    {
      std::lock_guard lock(mu_);
      if (trays_.empty()) return fail("there is no tray icon");
      if (!tray_host_) return fail("no tray host shows the icon");
      const auto& menu = trays_.front().menu;
      // Checked in the order a user meets them: an icon, a host showing it, the item, and the item
      // being enabled. A failure at one of these calls no handler.
      auto it = std::find_if(menu.begin(), menu.end(),
                             [&](const TrayMenuItem& i) { return i.id == item_id; });
      if (it == menu.end()) return fail("the tray menu has no item " + item_id);
      if (!it->enabled) return fail("the tray menu item " + item_id + " is disabled");
      on_menu = trays_.front().on_menu;
    }
    if (on_menu) guarded(*protocol_, "the tray menu handler", [&] { on_menu(item_id); });
    return ok();
  });
}

Status MemoryApp::press_shortcut(const Shortcut& shortcut) {
  return simulate([this, shortcut]() -> Status {
    std::shared_ptr<ShortcutHandler> handler;
    {
      std::lock_guard lock(mu_);
      if (std::find(pressed_.begin(), pressed_.end(), shortcut) != pressed_.end())
        return ok();  // held down: the key repeats, the service reports the press once
      for (const auto& r : registered_)
        if (r.shortcut == shortcut) handler = r.handler;
      // Without a registration the press is not remembered, so its release reports nothing either.
      if (!handler) return ok();
      pressed_.push_back(shortcut);
    }
    // A registration may hold an empty function, and calling that would throw.
    if (*handler)
      guarded(*protocol_, "a shortcut handler",
              [&] { (*handler)(shortcut, ShortcutState::Pressed); });
    return ok();
  });
}

Status MemoryApp::release_shortcut(const Shortcut& shortcut) {
  return simulate([this, shortcut]() -> Status {
    std::shared_ptr<ShortcutHandler> handler;
    {
      std::lock_guard lock(mu_);
      auto it = std::find(pressed_.begin(), pressed_.end(), shortcut);
      // A release without a recorded press succeeds and calls no handler.
      if (it == pressed_.end()) return ok();
      // Erased before the handler runs, so a press simulated from inside the handler counts as a
      // new one.
      pressed_.erase(it);
      for (const auto& r : registered_)
        if (r.shortcut == shortcut) handler = r.handler;
    }
    if (handler && *handler)
      guarded(*protocol_, "a shortcut handler",
              [&] { (*handler)(shortcut, ShortcutState::Released); });
    return ok();
  });
}

void MemoryApp::set_tray_host(bool present) {
  std::lock_guard lock(mu_);
  // Takes effect at once on the calling thread, with no event or journal entry.
  tray_host_ = present;
}

void MemoryApp::hold_shortcut_elsewhere(const Shortcut& shortcut) {
  std::lock_guard lock(mu_);
  // Affects registrations made from now on; one the application already has stays.
  held_elsewhere_.push_back(shortcut);
}

// ---- failures on demand ----------------------------------------------------------------------

void MemoryApp::fail_next(std::string op, std::string label, std::string text) {
  faults_.fail_next(std::move(op), std::move(label), std::move(text));
}

void MemoryApp::fail_always(std::string op, std::string label, std::string text) {
  faults_.fail_always(std::move(op), std::move(label), std::move(text));
}

void MemoryApp::clear_faults() { faults_.clear(); }

// ---- recordings ------------------------------------------------------------------------------

std::optional<WindowInfo> MemoryApp::window(const std::string& label) const {
  // Reads directly under mu_ and not through the loop, so it works after the loop has ended, and
  // failures on demand do not touch it.
  std::lock_guard lock(mu_);
  if (const Window* w = find_locked(label)) return info_locked(*w);
  return std::nullopt;
}

std::vector<WindowInfo> MemoryApp::windows() const {
  // One lock for the whole list, so the entries describe the same moment.
  std::lock_guard lock(mu_);
  std::vector<WindowInfo> out;
  for (const auto& w : windows_) out.push_back(info_locked(*w));
  return out;
}

std::optional<std::string> MemoryApp::focused_window() const {
  std::lock_guard lock(mu_);
  return focused_;
}

std::vector<PageEvent> MemoryApp::page_events() const {
  std::lock_guard lock(mu_);
  return page_events_;
}

std::vector<PageEvent> MemoryApp::page_events(const std::string& label) const {
  std::lock_guard lock(mu_);
  std::vector<PageEvent> out;
  // In the order recorded; events of a window that has since gone are still found under its label.
  for (const auto& e : page_events_)
    if (e.label == label) out.push_back(e);
  return out;
}

std::vector<Evaluation> MemoryApp::evaluations() const {
  std::lock_guard lock(mu_);
  return evaluations_;
}

std::vector<std::string> MemoryApp::journal() const {
  // Returned as a copy, so later operations do not change what the caller holds.
  std::lock_guard lock(mu_);
  return journal_;
}

void MemoryApp::clear_journal() {
  std::lock_guard lock(mu_);
  // An operation running meanwhile still holds an index into the old journal; change() checks for
  // that before marking a failure.
  journal_.clear();
}

std::vector<Notification> MemoryApp::notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

std::vector<SaveDialogOptions> MemoryApp::save_dialogs() const {
  std::lock_guard lock(mu_);
  return save_dialogs_;
}

std::vector<TrayOptions> MemoryApp::trays() const {
  std::lock_guard lock(mu_);
  return trays_;
}

std::vector<Shortcut> MemoryApp::shortcuts() const {
  std::lock_guard lock(mu_);
  std::vector<Shortcut> out;
  // Handlers are left out; a registration is shown by its shortcut alone, in the order of
  // registering.
  for (const auto& r : registered_) out.push_back(r.shortcut);
  return out;
}

size_t MemoryApp::listener_count(const std::string& event) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(listeners_.begin(), listeners_.end(),
                                           [&](const Listener& l) { return l.event == event; }));
}

std::vector<std::string> MemoryApp::protocol_errors() const {
  // Under the protocol's own lock and not mu_, since a reply can note an error from another thread
  // without touching the app.
  std::lock_guard lock(protocol_->mu);
  return protocol_->errors;
}

#undef VORNA_FIND_OR_FAIL

}  // namespace vorna::desktop
