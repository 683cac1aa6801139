/*
 * Runs each piece of work on its own thread and lists the thread beside a flag that it sets when
 * finished. collect() moves threads out of the list and joins them; full(), reap() and join() are
 * thin calls to it.
 */
#include "base/connection_threads.h"

#include <exception>

namespace vorna {

bool ConnectionThreads::full() { return collect(false) >= limit_; }

std::size_t ConnectionThreads::reap() { return collect(false); }

void ConnectionThreads::join() { collect(true); }

Status ConnectionThreads::spawn(std::move_only_function<void()> work,
                                std::function<void(const std::string&)> thrown) {
  // Shared, since join() may drop the list entry while the thread still has to set the flag.
  auto done = std::make_shared<std::atomic<bool>>(false);
  MutexLock lock(mu_);
  try {
    running_.reserve(running_.size() + 1);  // the push below cannot fail once the thread runs
    running_.push_back(
        {std::thread([work = std::move(work), thrown = std::move(thrown), done]() mutable {
           if (auto what = catch_all([&] { work(); })) (void)catch_all([&] { thrown(*what); });
           work = nullptr;  // what the work holds goes before the thread counts as ended
           *done = true;
         }),
         done});
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::size_t ConnectionThreads::collect(bool all) {
  std::vector<std::thread> ended;
  std::size_t left = 0;
  {
    MutexLock lock(mu_);
    for (auto it = running_.begin(); it != running_.end();) {
      if (all || *it->done) {
        ended.push_back(std::move(it->thread));
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
    left = running_.size();
  }
  // Joined without the lock, so work that calls full() while join() waits for it is not blocked.
  for (auto& t : ended) t.join();
  return left;
}

}  // namespace vorna
