#include "shell/web_process.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/url.h"

namespace vorna::shell {

using namespace desktop;

AfterDeath DeathCount::record(Clock::TimePoint at) {
  while (!ends_.empty() && at - ends_.front() >= kDeathWindow) ends_.pop_front();
  ends_.push_back(at);
  if (ends_.size() > kDeathLimit) ends_.pop_front();  // more decide nothing more
  return ends_.size() < kDeathLimit ? AfterDeath::Reload : AfterDeath::Fail;
}

size_t DeathCount::recent(Clock::TimePoint now) const {
  size_t n = 0;
  for (auto t : ends_) n += now - t < kDeathWindow;
  return n;
}

void DeathCount::reset() { ends_.clear(); }

std::string_view reason_name(WebProcessEnd reason) {
  switch (reason) {
    case WebProcessEnd::Crashed:
      return "crashed";
    case WebProcessEnd::OutOfMemory:
      return "out-of-memory";
    case WebProcessEnd::Terminated:
      return "terminated";
  }
  return "crashed";
}

PageKeeper::PageKeeper(App& app, Clock& clock, std::string failure_page, Diagnostics log)
    : app_(app), clock_(clock), failure_page_(std::move(failure_page)), log_(std::move(log)) {
  retry_listener_ = app_.listen(std::string(kWebProcessRetry), [this](const nlohmann::json& p) {
    if (!p.is_object() || !p.contains("window") || !p["window"].is_string()) return;
    if (auto done = retry(p["window"].get<std::string>()); !done) log_(done.error());
  });
}

PageKeeper::~PageKeeper() { app_.unlisten(retry_listener_); }

std::string PageKeeper::failure_url(const std::string& label) const {
  return failure_page_ + "?window=" + percent_encode(label);
}

bool PageKeeper::is_failure_page(std::string_view url) const {
  if (!url.starts_with(failure_page_)) return false;
  std::string_view rest = url.substr(failure_page_.size());
  return rest.empty() || rest.front() == '?' || rest.front() == '#';
}

bool PageKeeper::failed(const std::string& label) const {
  MutexLock lock(mu_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.failed;
}

void PageKeeper::on_window_event(const std::string& label, const WindowEvent& event) {
  if (event.kind == WindowEventKind::WebProcessEnded) {
    ended(label, event.web_process);
  } else if (event.kind == WindowEventKind::Destroyed) {
    MutexLock lock(mu_);
    windows_.erase(label);
  }
}

void PageKeeper::ended(const std::string& label, WebProcessEnd reason) {
  // The address the web view showed when its process ended (WebKit keeps it): the newest one.
  std::string showing = app_.url(label).value_or("");
  std::string target;
  {
    MutexLock lock(mu_);
    Kept& k = windows_[label];
    if (!showing.empty() && !is_failure_page(showing)) k.page = showing;
    k.reason = reason;
    AfterDeath next = k.deaths.record(clock_.now());
    if (k.failed || next == AfterDeath::Fail || k.page.empty()) {
      // The failure page's own process ended, or too many ends: (again) the failure page.
      k.failed = true;
      k.restart_pending = false;
      target = failure_url(label);
    } else {
      k.restart_pending = true;
      k.retried = false;
      target = k.page;
    }
  }
  load(label, target);
}

void PageKeeper::on_page_load(const std::string& label, const std::string& url) {
  if (is_failure_page(url)) return;
  nlohmann::json told;
  {
    MutexLock lock(mu_);
    Kept& k = windows_[label];
    k.page = url;
    if (!std::exchange(k.restart_pending, false)) return;
    told = {{"reason", reason_name(k.reason)}, {"retried", k.retried}};
  }
  if (auto sent = app_.emit_to(label, std::string(kWebProcessRestarted), told); !sent)
    log_("the page of window " + label + " was not told of its restart: " + sent.error());
}

Status PageKeeper::retry(const std::string& label) {
  std::string target;
  {
    MutexLock lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end() || !it->second.failed)
      return fail("the window " + label + " shows no failure page");
    Kept& k = it->second;
    k.failed = false;
    k.deaths.reset();
    k.restart_pending = true;
    k.retried = true;
    target = k.page;
  }
  return app_.load_url(label, target);
}

void PageKeeper::load(const std::string& label, const std::string& url) {
  if (auto loaded = app_.load_url(label, url); !loaded)
    log_("the page of window " + label + " could not be loaded again: " + loaded.error());
}

}  // namespace vorna::shell
