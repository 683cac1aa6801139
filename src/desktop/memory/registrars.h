// In-memory launch-at-login and deep-link registrars for unit tests: state, a call log and
// failures on demand. Safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/memory/faults.h"

namespace vorna::desktop {

// Failures on demand name the method: "enable", "disable", "is_enabled".
class MemoryAutostart final : public AutostartRegistrar {
 public:
  explicit MemoryAutostart(bool enabled = false);

  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;

  bool enabled() const;
  void fail_next(std::string op, std::string text = {});
  void fail_always(std::string op, std::string text = {});
  // "enable", "disable", "is_enabled" in call order; a failed call with " (failed)" appended.
  std::vector<std::string> calls() const;

 private:
  Status record(const char* op, bool change, bool value);
  mutable std::mutex mu_;
  bool enabled_;
  std::vector<std::string> calls_;
  FaultPlan faults_;
};

// The links of a start are those the real registrar picks: pick_links (desktop/linux/xdg.h) with
// the scheme "vorna", so the first argument (the program) is never one. Failures on demand:
// "register_schemes", "current_links".
class MemoryDeepLinks final : public DeepLinkRegistrar {
 public:
  // `own_args`: this process's arguments. Second starts emit through `app`.
  explicit MemoryDeepLinks(App& app, std::vector<std::string> own_args = {});
  void set_args(std::vector<std::string> own_args);

  Status register_schemes() override;
  Result<std::vector<std::string>> current_links() override;
  void handle_second_start(const std::vector<std::string>& args) override;

  // The schemes registered so far, one entry per successful registration.
  std::vector<std::string> registered_schemes() const;
  void fail_next(std::string op, std::string text = {});
  void fail_always(std::string op, std::string text = {});

 private:
  App& app_;
  mutable std::mutex mu_;
  std::vector<std::string> own_args_;
  std::vector<std::string> registered_;
  FaultPlan faults_;
};

}  // namespace vorna::desktop
