// The threads a server reads its connections on: one thread per connection, at most `limit` at
// once. A thread that has ended is joined by the next reap(), full() or spawn(); join() waits for
// every one (the server first tells its connections to stop: this only waits).
//
// Threads: any; every member takes the object's own lock, never while a connection's work runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace vorna {

class ConnectionThreads {
 public:
  explicit ConnectionThreads(std::size_t limit) : limit_(limit) {}
  // Joins every thread (join()).
  ~ConnectionThreads() { join(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Whether `limit` connections are being read (the ended ones are joined first): a caller that
  // finds it full lets the next connection wait.
  bool full() EXCLUDES(mu_);
  // Runs `work` on a thread of its own; whatever it throws goes to `thrown(<what>)` on that
  // thread. Error: the system's text when no thread can be had (`work` then never runs and is
  // destroyed here, closing whatever it holds). Does not check the limit.
  Status spawn(std::move_only_function<void()> work, std::function<void(const std::string&)> thrown)
      EXCLUDES(mu_);
  // Joins the threads that have ended; answers how many still run.
  std::size_t reap() EXCLUDES(mu_);
  // Waits for every thread to end and joins it.
  void join() EXCLUDES(mu_);

 private:
  // Joins the ended threads (every one with `all`).
  std::size_t collect(bool all) EXCLUDES(mu_);

  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  const std::size_t limit_;
  Mutex mu_;
  std::vector<Connection> running_ GUARDED_BY(mu_);
};

}  // namespace vorna
