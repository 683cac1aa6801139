#include "base/pool.h"

#include <pthread.h>

#include <cstdio>

#include "base/error.h"

namespace vorna {

TaskPool::TaskPool(std::string name, std::size_t threads) : name_(std::move(name)) {
  if (threads == 0) threads = 1;
  MutexLock join(join_mu_);  // no closer yet: only for the analysis
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run(); });
    pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
  }
}

TaskPool::~TaskPool() { close(); }

void TaskPool::close() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  MutexLock join(join_mu_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool TaskPool::post(std::function<void()> task) {
  {
    MutexLock lock(mu_);
    if (!stop_) {
      queue_.push_back(std::move(task));
      // Under the lock: once it is released, the task may have run and the pool been closed and
      // destroyed, condition variable included.
      cv_.notify_one();
      return true;
    }
  }
  return false;  // closed: the task is destroyed here, outside the lock
}

void TaskPool::wait_idle() {
  MutexLock lock(mu_);
  lock.wait(idle_cv_, [&]() REQUIRES(mu_) { return queue_.empty() && busy_ == 0; });
}

void TaskPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mu_);
      lock.wait(cv_, [&]() REQUIRES(mu_) { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    if (auto thrown = catch_all(task))
      std::fprintf(stderr, "%s: a task threw: %s\n", name_.c_str(), thrown->c_str());
    task = nullptr;  // its captures go before the pool counts it done
    {
      MutexLock lock(mu_);
      --busy_;
      if (queue_.empty() && busy_ == 0) idle_cv_.notify_all();
    }
  }
}

}  // namespace vorna
