#include "base/state_writer.h"

#include <cstdio>
#include <utility>

#include "base/file.h"

namespace vorna::fs {

StateWriter::StateWriter() : thread_([this] { main(); }) {}

StateWriter::~StateWriter() {
  (void)flush();
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StateWriter::write(std::string path, std::string bytes) {
  {
    MutexLock lock(mu_);
    if (!queue_.empty() && !queue_.back().path.empty() && queue_.back().path == path) {
      queue_.back().bytes = std::move(bytes);
      return;
    }
    queue_.push_back({std::move(path), std::move(bytes), {}});
    ++queued_;
  }
  cv_.notify_all();
}

void StateWriter::run(std::function<void()> job) {
  {
    MutexLock lock(mu_);
    queue_.push_back({{}, {}, std::move(job)});
    ++queued_;
  }
  cv_.notify_all();
}

Status StateWriter::flush() {
  MutexLock lock(mu_);
  const auto target = queued_;
  lock.wait(cv_, [&]() REQUIRES(mu_) { return done_ >= target; });
  if (auto failed = std::exchange(failure_, std::nullopt)) return fail(*failed);
  return ok();
}

void StateWriter::main() {
  MutexLock lock(mu_);
  for (;;) {
    lock.wait(cv_, [&]() REQUIRES(mu_) { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is done
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::optional<std::string> failed;
    if (job.path.empty()) {
      if (auto thrown = catch_all(job.run))
        std::fprintf(stderr, "a job of the state writer threw: %s\n", thrown->c_str());
    } else {
      (void)create_directories(parent_path(job.path));  // a failure shows in the write
      if (Status s = write_file_atomic(job.path, job.bytes); !s) {
        failed = job.path + " not saved: " + s.error();
        std::fprintf(stderr, "%s\n", failed->c_str());
      }
    }
    lock.lock();
    if (failed && !failure_) failure_ = std::move(failed);
    ++done_;
    cv_.notify_all();
  }
}

}  // namespace vorna::fs
