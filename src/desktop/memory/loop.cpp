// The in-memory backend's loop: the thread and its queue, settling, the exit sequence, the journal
// and the failures on demand.
#include "base/thread_rule.h"
#include "desktop/memory/internal.h"
#include "desktop/window_state.h"

namespace vorna::desktop {

using namespace memory_impl;

MemoryApp::MemoryApp(MemoryAppOptions options)
    : LoopApp(options.call_timeout),
      options_(std::move(options)),
      protocol_(std::make_shared<Protocol>()) {
  if (options_.window_state_path)
    store_ =
        std::make_unique<WindowStateStore>(*options_.window_state_path, options_.window_state_kept);
  // No lock is needed yet, because the loop thread starts only on the next line.
  monitors_.push_back(Monitor{"Memory-1", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0});
  // The queue is still empty, so the loop just waits while the ids below are set. Attaching comes
  // last: from then on the protocol can post tasks, and loop_id must be in place by that time.
  thread_ = std::thread([this] { loop_main(); });
  loop_id_ = thread_.get_id();
  protocol_->loop_id = loop_id_;
  protocol_->attach(this);
}

MemoryApp::~MemoryApp() {
  // Cuts the protocol off first. A Reply may outlive the app and still hold the protocol; after
  // this its post() returns false instead of reaching into a dying object. The call also waits for
  // a post() already under way, as both take app_mu.
  protocol_->attach(nullptr);
  stop();
  if (thread_.joinable()) {
    if (on_loop_thread())
      thread_.detach();
    else
      thread_.join();
  }
}

// ---- loop ------------------------------------------------------------------------------------

void MemoryApp::loop_main() {
  LoopThreadMarker marker;  // files are not read or written on this thread
  // What is still queued and open when the loop ends: dropped and answered outside the lock.
  std::deque<std::function<void()>> dropped;
  std::deque<OpenDialog> open;
  {
    MutexLock lock(mu_);  // every unlock() below is matched by a lock() before the scope ends
    for (;;) {
      lock.wait(cv_, [&]() REQUIRES(mu_) { return stop_ || exit_requested_ || !queue_.empty(); });
      // Stop is checked before exit, and exit before the queue, so a stop skips the exit sequence
      // and either one leaves the queued tasks unrun.
      if (stop_) break;
      if (exit_requested_) {
        // The exit sequence takes mu_ itself and runs handlers. What those handlers post is still
        // accepted, as loop_ended_ is not set yet, but it is dropped below.
        lock.unlock();
        run_exit_sequence();
        lock.lock();
        break;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop. Otherwise settle() could see an empty queue and take
      // the loop for idle while the task is still to run.
      busy_ = true;
      lock.unlock();
      guarded(*protocol_, "a posted task", task);
      task = nullptr;  // captures die outside the lock
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
    // Set in the same locked stretch that empties the queue, so queue_task() cannot add a task
    // that nobody would run or drop.
    loop_ended_ = true;
    dropped = std::move(queue_);
    queue_.clear();
    open = std::move(open_dialogs_);
    open_dialogs_.clear();
    cv_.notify_all();
  }
  dropped.clear();
  for (auto& dialog : open) dialog.answer->give(fail("the app is closing"));
}

void MemoryApp::run_exit_sequence() {
  // The orderly exit: the store saves once more, then every window goes without asking.
  // As the real backend does after its loop, the exit waits until that state is on disk.
  if (store_ && store_->save(*this)) (void)store_->flush();
  // Takes the front window afresh each turn instead of iterating, because the Destroyed handler
  // runs without the lock and may change windows_. Each window is already gone from the list when
  // its handler runs.
  for (;;) {
    std::string label;
    {
      MutexLock lock(mu_);
      if (windows_.empty()) break;
      label = windows_.front()->label;
      remove_window_locked(label);
    }
    WindowEvent event{WindowEventKind::Destroyed};
    fire_window_event(label, event);
  }
  MutexLock lock(mu_);
  // Set only after the last Destroyed handler has returned, so a caller of wait_for_exit() that
  // gets a code finds the windows gone.
  exited_ = true;
  cv_.notify_all();
}

void MemoryApp::enqueue_locked(std::function<void()> task) {
  // The loop, settle() and wait_for_exit() all wait on cv_; waking just one thread could pick a
  // waiter other than the loop and leave the task lying.
  queue_.push_back(std::move(task));
  cv_.notify_all();
}

bool MemoryApp::queue_task(std::function<void()> task) {
  {
    MutexLock lock(mu_);
    if (!loop_ended_ && !stop_) {
      enqueue_locked(std::move(task));
      return true;
    }
  }
  return false;  // a loop that has ended runs nothing more; the task goes unlocked
}

void MemoryApp::post(std::function<void()> task) { (void)queue_task(std::move(task)); }

void MemoryApp::callback_threw(const std::string& line) { protocol_->note(line); }

bool MemoryApp::on_loop_thread() const { return std::this_thread::get_id() == loop_id_; }

void MemoryApp::exit(int code) {
  call<bool>(
      [this, code] {
        MutexLock lock(mu_);
        journal_locked("exit " + std::to_string(code));
        // The first exit code stands: exit(1) followed by exit(0) journals both, but exit_code_
        // stays 1. The loop acts on the flag once the current task has returned.
        if (!exit_requested_) {
          exit_requested_ = true;
          exit_code_ = code;
          protocol_->exiting = true;
        }
        cv_.notify_all();
        return true;
      },
      false);
}

void MemoryApp::stop() {
  {
    // Wakes the threads waiting on hold_cv_ first. The two mutexes are taken one after the other,
    // never nested.
    MutexLock lock(hold_mu_);
    holds_stopped_ = true;
    hold_cv_.notify_all();
  }
  {
    MutexLock lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // A thread cannot join itself, so a call from a loop task only sets the flag, and the loop ends
  // after that task. A later call finds the thread no longer joinable and skips the join.
  if (thread_.joinable() && !on_loop_thread()) thread_.join();
}

bool MemoryApp::settle(std::chrono::milliseconds timeout) {
  // The calling task itself keeps busy_ true, so waiting here could only time out.
  if (on_loop_thread()) return false;
  MutexLock lock(mu_);
  return lock.wait_for(cv_, timeout,
                       [&]() REQUIRES(mu_) { return loop_ended_ || (queue_.empty() && !busy_); });
}

std::optional<int> MemoryApp::wait_for_exit(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  // Also wakes when the loop has ended, so after a plain stop() the caller gets nullopt at once
  // instead of sitting out the timeout.
  lock.wait_for(cv_, timeout, [&]() REQUIRES(mu_) { return exited_ || loop_ended_; });
  if (!exited_) return std::nullopt;
  return exit_code_;
}

std::optional<int> MemoryApp::exit_code() const {
  MutexLock lock(mu_);
  if (!exited_) return std::nullopt;
  return exit_code_;
}

// ---- helpers under mu_ -----------------------------------------------------------------------

void MemoryApp::journal_locked(std::string entry) { journal_.push_back(std::move(entry)); }

namespace {

// How the journal names an operation, and whether its label and arguments go with it; none for
// the queries, which are not journalled.
struct JournalName {
  const char* op;
  const char* entry;
  // False drops the arguments as well as the label, so the entry is the bare name.
  bool label = true;
};
constexpr JournalName kJournalNames[] = {
    {"create_window", "create"},
    {"show", "show"},
    {"hide", "hide"},
    {"set_focus", "focus"},
    {"close", "close"},
    {"destroy", "destroy"},
    {"minimize", "minimize"},
    {"unminimize", "unminimize"},
    {"toggle_maximize", "toggle_maximize"},
    {"set_fullscreen", "fullscreen"},
    {"start_dragging", "drag"},
    {"set_title", "title"},
    {"set_inner_size", "size"},
    {"set_min_inner_size", "min_size"},
    {"set_position", "position"},
    {"center", "center"},
    {"set_theme", "theme"},
    {"set_webview_visible", "webview"},
    {"reload", "reload"},
    {"load_url", "load"},
    {"evaluate", "evaluate"},
    {"emit_to", "emit_to"},
    {"emit", "emit"},
    {"create_tray", "tray"},
    {"register_shortcut", "register"},
    {"unregister_all_shortcuts", "unregister_all"},
    {"save_dialog", "save_dialog", false},
    {"notify", "notify"},
    {"message_box", "message_box"},
    {"save_window_state", "save_window_state"},
};

// The operations whose arguments are journalled even when empty ("title main ").
bool args_always(std::string_view op) { return op == "set_title"; }

// Joins name, label and arguments with spaces: set_min_inner_size on main with 1300x880 gives
// "min_size main 1300x880". An operation that is not in the table gives an empty string, which
// admit() and answered() take as not journalled.
std::string journal_entry(const Operation& op) {
  for (const auto& name : kJournalNames) {
    if (std::string_view(name.op) != op.name) continue;
    std::string entry = name.entry;
    if (name.label && !op.label.empty()) entry += " " + op.label;
    if (name.label && (!op.args.empty() || args_always(op.name))) entry += " " + op.args;
    return entry;
  }
  return {};
}

}  // namespace

Status MemoryApp::admit(const Operation& op) {
  std::string entry = journal_entry(op);
  {
    MutexLock lock(mu_);
    // Pushed for every operation, even one without an entry, so that answered() can pop one for
    // each. The journal size is read before the entry is added, which makes it that entry's index.
    pending_.push_back({journal_.size(), entry});
    if (!entry.empty()) journal_locked(entry);
  }
  // Asked after journalling, so an operation that is made to fail still shows in the journal.
  if (auto text = faults_.take(op.name, op.label)) return fail(*text);
  return ok();
}

void MemoryApp::answered(const Operation&, bool succeeded) {
  MutexLock lock(mu_);
  if (pending_.empty()) return;
  // Operations nest, so the last one pushed is the innermost and is answered first.
  Pending done = std::move(pending_.back());
  pending_.pop_back();
  if (succeeded || done.entry.empty()) return;
  // clear_journal() may have run in between, so the index can lie past the end or point at another
  // entry; the text is compared before " (failed)" is added.
  if (done.at < journal_.size() && journal_[done.at] == done.entry)
    journal_[done.at] += " (failed)";
}

// ---- simulated actions -----------------------------------------------------------------------

Status MemoryApp::simulate(std::function<Status()> action) {
  // On the loop thread the action runs directly. From elsewhere, settle() then lets the events the
  // action queued reach their handlers before the caller goes on; the result is the action's own,
  // even if settling times out.
  if (on_loop_thread()) return action();
  Status result = call(std::move(action));
  settle(options_.call_timeout);
  return result;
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

std::vector<std::string> MemoryApp::journal() const {
  MutexLock lock(mu_);
  return journal_;
}

void MemoryApp::clear_journal() {
  MutexLock lock(mu_);
  journal_.clear();
}

std::vector<std::string> MemoryApp::protocol_errors() const {
  // The errors are guarded by the protocol's own mutex, not by mu_.
  MutexLock lock(protocol_->mu);
  return protocol_->errors;
}

}  // namespace vorna::desktop
