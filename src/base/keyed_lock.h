// One lock per key (a window label, say): work on one key runs one at a time while work on other
// keys goes on. A key nobody holds or waits for takes no memory. Any thread; header-only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/thread_annotations.h"

namespace vorna {

class KeyedLocks {
 public:
  // Holds the lock of one key until it goes out of scope.
  class Held {
   public:
    Held(Held&& other) noexcept
        : locks_(std::exchange(other.locks_, nullptr)), key_(std::move(other.key_)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (locks_) locks_->release(key_);
    }

   private:
    friend class KeyedLocks;
    Held(KeyedLocks* locks, std::string key) : locks_(locks), key_(std::move(key)) {}
    KeyedLocks* locks_;
    std::string key_;
  };

  // Waits while another holder has `key`, then holds it. Not reentrant: a holder that asks for
  // its own key again waits forever.
  [[nodiscard]] Held lock(const std::string& key) EXCLUDES(mu_) {
    MutexLock guard(mu_);
    Entry& e = entries_[key];
    ++e.waiting;
    guard.wait(cv_, [&]() REQUIRES(mu_) { return !e.held; });
    --e.waiting;
    e.held = true;
    return Held(this, key);
  }

  // How many wait for `key` now, not counting its holder.
  std::size_t waiting(const std::string& key) EXCLUDES(mu_) {
    MutexLock guard(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.waiting;
  }

 private:
  struct Entry {
    bool held = false;
    std::size_t waiting = 0;
  };

  void release(const std::string& key) EXCLUDES(mu_) {
    MutexLock guard(mu_);
    auto it = entries_.find(key);
    it->second.held = false;
    if (it->second.waiting == 0) entries_.erase(it);
    cv_.notify_all();
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_
      GUARDED_BY(mu_);  // std::map: an entry stays put while others come and go
};

}  // namespace vorna
