/*
 * Keeps planned failures in the order they were added, under one mutex. Both planning calls append
 * through add(); take() returns the text of the earliest entry that fits, so an older fault is
 * used before a newer one, and removes that entry if it was planned for a single use.
 */
#include "desktop/memory/faults.h"

namespace vorna::desktop {

void FaultPlan::add(std::string op, std::string label, std::string text, bool once) {
  // Must run before op is moved into the list, because the default text is built from it.
  if (text.empty()) text = op + " failed";
  MutexLock lock(mu_);
  faults_.push_back({std::move(op), std::move(label), std::move(text), once});
}

void FaultPlan::fail_next(std::string op, std::string label, std::string text) {
  add(std::move(op), std::move(label), std::move(text), true);
}

void FaultPlan::fail_always(std::string op, std::string label, std::string text) {
  add(std::move(op), std::move(label), std::move(text), false);
}

void FaultPlan::clear() {
  MutexLock lock(mu_);
  faults_.clear();
}

std::optional<std::string> FaultPlan::take(std::string_view op, std::string_view label) {
  MutexLock lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || (!it->label.empty() && it->label != label)) continue;
    // Copied first, since the erase below destroys the entry.
    std::string text = it->text;
    if (it->once) faults_.erase(it);
    return text;
  }
  return std::nullopt;
}

}  // namespace vorna::desktop
