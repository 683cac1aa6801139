// In-memory launch-at-login and deep-link registrars for unit tests: state, a call log and
// failures on demand. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "desktop/desktop.h"
#include "desktop/memory/faults.h"

namespace vorna::desktop {

// Failures on demand name the method: "enable", "disable", "is_enabled".
class MemoryAutostart final : public AutostartRegistrar {
 public:
  explicit MemoryAutostart(bool enabled = false);

  Status enable() override EXCLUDES(mu_);
  Status disable() override EXCLUDES(mu_);
  Result<bool> is_enabled() override EXCLUDES(mu_);

  bool enabled() const EXCLUDES(mu_);
  void fail_next(std::string op, std::string text = {});
  void fail_always(std::string op, std::string text = {});
  // "enable", "disable", "is_enabled" in call order; a failed call with " (failed)" appended.
  std::vector<std::string> calls() const EXCLUDES(mu_);

 private:
  Status record(const char* op, bool change, bool value) EXCLUDES(mu_);
  mutable Mutex mu_;
  bool enabled_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  FaultPlan faults_;
};

// The links of a start are those the real registrar picks: pick_links (desktop/linux/xdg.h) with
// the scheme "vorna", so the first argument (the program) is never one. Failures on demand:
// "register_schemes", "current_links".
class MemoryDeepLinks final : public DeepLinkRegistrar {
 public:
  // `own_args`: this process's arguments. Second starts emit through `app`.
  explicit MemoryDeepLinks(App& app, std::vector<std::string> own_args = {});
  void set_args(std::vector<std::string> own_args) EXCLUDES(mu_);

  Status register_schemes() override EXCLUDES(mu_);
  Result<std::vector<std::string>> current_links() override EXCLUDES(mu_);
  void handle_second_start(const std::vector<std::string>& args) override;

  // The schemes registered so far, one entry per successful registration.
  std::vector<std::string> registered_schemes() const EXCLUDES(mu_);
  void fail_next(std::string op, std::string text = {});
  void fail_always(std::string op, std::string text = {});

 private:
  App& app_;
  mutable Mutex mu_;
  std::vector<std::string> own_args_ GUARDED_BY(mu_);
  std::vector<std::string> registered_ GUARDED_BY(mu_);
  FaultPlan faults_;
};

}  // namespace vorna::desktop
