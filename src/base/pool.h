// A fixed set of worker threads draining one queue. The async runtime and the blocking pool of the
// TradingView commands are two of these.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace vorna {

class TaskPool {
 public:
  // `name` shows in debuggers (truncated to 15 bytes by the kernel).
  TaskPool(std::string name, std::size_t threads);
  ~TaskPool();  // runs what is queued, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Safe from any thread, including a worker of this pool. A task that throws is reported on
  // standard error and the pool goes on. After close() the task is dropped (destroyed unrun) and
  // post answers false.
  bool post(std::function<void()> task) EXCLUDES(mu_);
  // Blocks until the queue is empty and no task runs.
  void wait_idle() EXCLUDES(mu_);
  // Takes no new work, runs what is queued, and joins the workers. Idempotent; not from a worker
  // of this pool. The destructor does the same.
  void close() EXCLUDES(mu_, join_mu_);

 private:
  void run() EXCLUDES(mu_);
  std::string name_;
  Mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::size_t busy_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  Mutex join_mu_;                                          // one closer joins
  std::vector<std::thread> threads_ GUARDED_BY(join_mu_);  // filled by the constructor
};

}  // namespace vorna
