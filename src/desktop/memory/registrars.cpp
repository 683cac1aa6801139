/*
 * Keeps launch-at-login and deep-link state in plain members, so a test can drive both and read
 * back the result. An operation that can fail asks its fault plan first, and a fault returns
 * before the state changes. The launch-at-login calls all go through one helper that also logs
 * them. Links are picked from an argument list: the stored one when the current links are asked
 * for, the one passed in when a second start is handled, which emits them through the app.
 */
#include "desktop/memory/registrars.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "desktop/linux/xdg.h"

namespace vorna::desktop {
namespace {

std::vector<std::string> links_in(const std::vector<std::string>& args) {
  return pick_links(args, std::string(config::kDeepLinkScheme));
}

}  // namespace

// ---- launch at login -------------------------------------------------------------------------

MemoryAutostart::MemoryAutostart(bool enabled) : enabled_(enabled) {}

// The call is logged even when it fails. With a fault planned for "enable" on a registrar that
// starts disabled, the log gains "enable (failed)" and enabled_ stays false. `value` counts only
// when `change` is true.
Status MemoryAutostart::record(const char* op, bool change, bool value) {
  auto fault = faults_.take(op, "");
  MutexLock lock(mu_);
  calls_.push_back(std::string(op) + (fault ? " (failed)" : ""));
  if (fault) return fail(*fault);
  if (change) enabled_ = value;
  return ok();
}

Status MemoryAutostart::enable() { return record("enable", true, true); }

Status MemoryAutostart::disable() { return record("disable", true, false); }

Result<bool> MemoryAutostart::is_enabled() {
  if (auto r = record("is_enabled", false, false); !r) return std::unexpected(r.error());
  // Locked only now because record takes mu_ itself.
  MutexLock lock(mu_);
  return enabled_;
}

bool MemoryAutostart::enabled() const {
  MutexLock lock(mu_);
  return enabled_;
}

void MemoryAutostart::fail_next(std::string op, std::string text) {
  faults_.fail_next(std::move(op), {}, std::move(text));
}

void MemoryAutostart::fail_always(std::string op, std::string text) {
  faults_.fail_always(std::move(op), {}, std::move(text));
}

std::vector<std::string> MemoryAutostart::calls() const {
  MutexLock lock(mu_);
  return calls_;
}

// ---- deep links ------------------------------------------------------------------------------

MemoryDeepLinks::MemoryDeepLinks(App& app, std::vector<std::string> own_args)
    : app_(app), own_args_(std::move(own_args)) {}

Status MemoryDeepLinks::register_schemes() {
  if (auto fault = faults_.take("register_schemes", "")) return fail(*fault);
  MutexLock lock(mu_);
  registered_.emplace_back(config::kDeepLinkScheme);
  return ok();
}

Result<std::vector<std::string>> MemoryDeepLinks::current_links() {
  if (auto fault = faults_.take("current_links", "")) return fail(*fault);
  MutexLock lock(mu_);
  // Picked afresh on each call, so set_args takes effect from the next one.
  return links_in(own_args_);
}

void MemoryDeepLinks::set_args(std::vector<std::string> own_args) {
  MutexLock lock(mu_);
  own_args_ = std::move(own_args);
}

void MemoryDeepLinks::handle_second_start(const std::vector<std::string>& args) {
  auto links = links_in(args);
  // A second start without links emits nothing, so listeners never get an empty array from here.
  if (links.empty()) return;
  (void)app_.emit("deep-link://new-url", nlohmann::json(links));
}

std::vector<std::string> MemoryDeepLinks::registered_schemes() const {
  MutexLock lock(mu_);
  return registered_;
}

void MemoryDeepLinks::fail_next(std::string op, std::string text) {
  faults_.fail_next(std::move(op), {}, std::move(text));
}

void MemoryDeepLinks::fail_always(std::string op, std::string text) {
  faults_.fail_always(std::move(op), {}, std::move(text));
}

}  // namespace vorna::desktop
