// Failures on demand for the in-memory desktop: an operation, optionally for one label, fails once
// or every time with a given text. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

namespace vorna::desktop {

class FaultPlan {
 public:
  // `label` empty: any label. `text` empty: "<op> failed".
  void fail_next(std::string op, std::string label = {}, std::string text = {}) EXCLUDES(mu_);
  void fail_always(std::string op, std::string label = {}, std::string text = {}) EXCLUDES(mu_);
  void clear() EXCLUDES(mu_);

  // The text `op` on `label` must fail with, if a fault is planned; a one-shot fault is used up.
  std::optional<std::string> take(std::string_view op, std::string_view label) EXCLUDES(mu_);

 private:
  struct Fault {
    std::string op, label, text;
    bool once = true;
  };
  void add(std::string op, std::string label, std::string text, bool once) EXCLUDES(mu_);

  Mutex mu_;
  std::vector<Fault> faults_ GUARDED_BY(mu_);
};

}  // namespace vorna::desktop
