// One ordered writer for state files: a background thread that replaces files atomically
// (fs::write_file_atomic, its folder made first) in the order the writes were queued, so that
// the thread that queues, the loop included, never waits on the disk.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace vorna::fs {

class StateWriter {
 public:
  StateWriter();
  // flush(), then the thread ends.
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Queues "replace `path` with `bytes`". A write queued right behind a write of the same path
  // that has not started yet takes its place (the last wins); writes are never reordered. A failed
  // write leaves the old file, prints "<path> not saved: <why>" on standard error and is answered
  // by the next flush(). Any thread; never waits on the disk.
  void write(std::string path, std::string bytes) EXCLUDES(mu_);
  // Queues `job` (one that waits on the disk or another program) among the writes, in order. What
  // it throws is reported on standard error. Any thread; never waits.
  void run(std::function<void()> job) EXCLUDES(mu_);
  // Waits until everything queued before the call is done; answers the first failed write since
  // the previous flush, else ok. It waits on the disk: on a loop thread only where the loop may
  // wait (the quit). Any thread but the writer's own jobs.
  Status flush() EXCLUDES(mu_);

 private:
  struct Job {
    std::string path;  // empty: `run` holds the job
    std::string bytes;
    std::function<void()> run;
  };
  void main() EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  unsigned long long queued_ GUARDED_BY(mu_) = 0;  // jobs ever queued (coalesced writes count once)
  unsigned long long done_ GUARDED_BY(mu_) = 0;    // jobs ever finished
  bool stop_ GUARDED_BY(mu_) = false;
  std::optional<std::string> failure_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace vorna::fs
