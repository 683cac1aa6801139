#include "shell/context.h"

#include <algorithm>
#include <cstdio>

#include "base/error.h"
#include "tv/link.h"

namespace vorna::shell {

bool WebviewTable::record(const std::string& label, bool shown) {
  MutexLock lock(mu_);
  auto [it, inserted] = shown_.try_emplace(label, shown);
  if (inserted) return true;
  if (it->second == shown) return false;
  it->second = shown;
  return true;
}

Threads::~Threads() { stop(); }

void Threads::spawn(std::function<void()> body) {
  std::vector<std::thread> ended;  // joined unlocked; they have returned from their bodies
  {
    MutexLock lock(mu_);
    if (stop_.stop_requested()) return;
    std::erase_if(threads_, [&](Held& h) {
      if (!h.ended->load()) return false;
      ended.push_back(std::move(h.thread));
      return true;
    });
    auto flag = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([body = std::move(body), flag] {
                          // Nothing a body throws ends the process: it is reported, and the
                          // thread counts as ended like any other.
                          if (auto thrown = catch_all(body))
                            std::fprintf(stderr, "a thread of the shell threw: %s\n",
                                         thrown->c_str());
                          flag->store(true);
                        }),
                        flag});
  }
  for (auto& t : ended) t.join();
}

size_t Threads::held() {
  MutexLock lock(mu_);
  return threads_.size();
}

bool Threads::sleep(Clock& clock, Clock::Duration d) {
  return clock.sleep_for(d, stop_.get_token());
}

void Threads::stop() {
  stop_.request_stop();
  join_all();
}

void Threads::join_all() {
  for (;;) {
    std::vector<Held> batch;
    {
      MutexLock lock(mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) return;
    for (auto& h : batch) h.thread.join();  // a joined thread may have spawned more
  }
}

// The threads end before anything they use goes: the exports are stopped (a download waits on
// nothing else), then every thread is joined.
Context::~Context() {
  exports.stop_all();
  threads.stop();
}

bool Context::has_arg(std::string_view arg) const {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

bool Context::after_setup() const { return has_arg("--after-setup"); }

}  // namespace vorna::shell
