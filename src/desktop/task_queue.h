// Closures for a backend's loop thread, and the loop its page calls live on. Every backend with a
// native loop (GTK's main loop, the Windows message loop) queues its tasks here; only how the loop
// is woken to drain them differs (an idle source, a posted message).
//
// The queue is shared (std::shared_ptr) with whatever may post after the app has gone: the page
// calls, a source or message that drains it late. Those find it closed and their task dropped.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/diagnostics.h"
#include "base/thread_annotations.h"
#include "desktop/call_pipeline.h"

namespace vorna::desktop {

class TaskQueue : public std::enable_shared_from_this<TaskQueue> {
 public:
  // Asks the loop to call drain() soon. Called outside the lock, once for each batch (not again
  // until drain() has taken the batch), from the posting thread; it gets the queue, so a source
  // that drains it may hold it. A wake that cannot reach the loop yet (its window is not made)
  // may do nothing: rewake() then asks again.
  using Wake = std::function<void(const std::shared_ptr<TaskQueue>&)>;
  static std::shared_ptr<TaskQueue> make(Wake wake);

  // Queues `task`; false, and the task dropped, once the queue is closed. Any thread.
  bool post(std::function<void()> task) EXCLUDES(mu_);
  // Refuses every later post and drops what is queued (outside the lock: a dropped page call
  // answers itself as it goes). Any thread.
  void close() EXCLUDES(mu_);
  // Runs the tasks queued so far, each behind the exception firewall (what one throws is written
  // to standard error and the next runs); tasks posted meanwhile wait for the next wake, so they
  // run after this batch. Nothing once closed. Loop thread.
  void drain() EXCLUDES(mu_);
  // Wakes the loop again when a batch waits: for a loop that could not be woken when the tasks
  // came. Any thread.
  void rewake() EXCLUDES(mu_);

 private:
  explicit TaskQueue(Wake wake) : wake_(std::move(wake)) {}
  const Wake wake_;
  Mutex mu_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool scheduled_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

// The loop the page calls live on (call_pipeline.h): the task queue, the loop thread and the
// diagnostics, shared by the calls, so a Reply kept past the app finds it.
class QueuedCallLoop final : public CallLoop {
 public:
  QueuedCallLoop(std::shared_ptr<TaskQueue> queue, std::thread::id loop_thread,
                 Diagnostics diagnostics)
      : queue_(std::move(queue)), loop_thread_(loop_thread), diagnostics_(std::move(diagnostics)) {}
  bool post(std::function<void()> task) override { return queue_->post(std::move(task)); }
  bool on_loop() const override { return std::this_thread::get_id() == loop_thread_; }
  bool ending() const override { return exiting_; }
  void note(CallNote, const std::string& line) override { diagnostics_(line); }
  // exit() was asked: a call left unanswered from now on is no breach. Any thread.
  void exiting() { exiting_ = true; }

 private:
  std::shared_ptr<TaskQueue> queue_;
  std::thread::id loop_thread_;
  Diagnostics diagnostics_;
  std::atomic<bool> exiting_{false};
};

}  // namespace vorna::desktop
