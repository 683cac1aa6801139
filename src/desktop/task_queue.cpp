/*
 * Collects tasks under a lock and runs them in batches on the loop thread, with one wake per
 * batch: three posts before a drain wake once, and that drain runs all three.
 */
#include "desktop/task_queue.h"

#include <cstdio>

#include "base/error.h"

namespace vorna::desktop {

std::shared_ptr<TaskQueue> TaskQueue::make(Wake wake) {
  return std::shared_ptr<TaskQueue>(new TaskQueue(std::move(wake)));
}

bool TaskQueue::post(std::function<void()> task) {
  bool wake = false;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    wake = !scheduled_;
    scheduled_ = true;
  }
  if (wake && wake_) wake_(shared_from_this());
  return true;
}

// A batch that drain() has already taken still runs; later posts return false.
void TaskQueue::close() {
  std::deque<std::function<void()>> dropped;  // destroyed after the lock
  MutexLock lock(mu_);
  closed_ = true;
  dropped.swap(tasks_);
}

void TaskQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    MutexLock lock(mu_);
    // Cleared in the same locked step that takes the batch, so a task posted while it runs asks
    // for a new wake.
    scheduled_ = false;
    if (closed_) return;
    batch.swap(tasks_);
  }
  assert_on_loop();
  for (auto& task : batch)
    if (auto thrown = catch_all(task))
      std::fprintf(stderr, "posted task threw: %s\n", thrown->c_str());
}

void TaskQueue::rewake() {
  bool waiting = false;
  {
    MutexLock lock(mu_);
    waiting = scheduled_ && !closed_;
  }
  if (waiting && wake_) wake_(shared_from_this());
}

}  // namespace vorna::desktop
