// Failures on demand for the in-memory desktop: an operation, optionally for one label, fails once
// or every time with a given text. Safe from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorna::desktop {

class FaultPlan {
 public:
  // `label` empty: any label. `text` empty: "<op> failed".
  void fail_next(std::string op, std::string label = {}, std::string text = {});
  void fail_always(std::string op, std::string label = {}, std::string text = {});
  void clear();

  // The text `op` on `label` must fail with, if a fault is planned; a one-shot fault is used up.
  std::optional<std::string> take(std::string_view op, std::string_view label);

 private:
  struct Fault {
    std::string op, label, text;
    bool once = true;
  };
  void add(std::string op, std::string label, std::string text, bool once);

  std::mutex mu_;
  std::vector<Fault> faults_;
};

}  // namespace vorna::desktop
