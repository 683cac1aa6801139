/*
 * Holds at most one live connection to TradingView Desktop and runs each operation on its chart
 * pages: status, launch, chart listing, level drawing, backdrop and cleanup. The connection sits
 * in current_, which is read and replaced with mu_ held; launch takes launch_mu_ first and mu_
 * inside it. Operations refuse to work while stopping or unlinked, then talk to the pages through
 * evaluate. After a failure they test the page, the port or both, and discard what no longer
 * answers, so a later status call can link again through the saved port.
 */
#include "tv/link.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/record.h"
#include "config/config.h"
#include "tv/scripts.h"
#include "tv/skin.h"

namespace vorna::tv {
namespace {

using nlohmann::json;

constexpr std::string_view kNotLinked = "not linked to TradingView";
constexpr std::string_view kQuitting = config::kQuittingText;

constexpr std::chrono::milliseconds kExitReceiveLimit{1500};

TvStatus linked_status(const TvConnection& c) { return {"linked", c.version, c.user, c.port}; }

}  // namespace

// Settings built in place: GCC 12 at -O2 takes a moved-from temporary's strings for
// uninitialised.
TvLink::TvLink(system::System& system, PortStore& ports)
    : system_(system), ports_(ports), clock_(RealClock::instance()), media_(system) {
  settings_.link.limits.stop = stop_.get_token();
}

TvLink::TvLink(system::System& system, PortStore& ports, Clock& clock, TvSettings settings)
    : system_(system),
      ports_(ports),
      clock_(clock),
      settings_(std::move(settings)),
      media_(system) {
  // Every connection and probe of this link carries the stop token in its socket limits.
  settings_.link.limits.stop = stop_.get_token();
}

// Takes no lock, so it can be called while another thread holds mu_ in a network wait. A requested
// stop cannot be taken back.
void TvLink::stop() { stop_.request_stop(); }

bool TvLink::stopping() const { return stop_.stop_requested(); }

// False means the link is stopping and the caller must give up. The stop is checked again after
// the sleep, for one that arrives just as the sleep ends.
bool TvLink::pause(Clock::Duration d) {
  return clock_.sleep_for(d, stop_.get_token()) && !stopping();
}

// The callback runs with mu_ held and gets null when there is no link. It must not keep the
// pointer, nor call a method that locks mu_ itself, such as status().
void TvLink::with_connection(const std::function<void(TvConnection*)>& fn) {
  MutexLock lock(mu_);
  fn(current_ ? &*current_ : nullptr);
}

void TvLink::drop() {
  MutexLock lock(mu_);
  current_.reset();
}

// Called with mu_ held; true means no connection is left. The port decides, not the page, so one
// failing script does not cost the whole link.
bool TvLink::drop_if_port_dead() {
  if (!current_) return true;
  if (port_answers(current_->port, settings_.link.limits)) return false;
  current_.reset();
  return true;
}

// May erase the page, so a TvPage reference or iterator for this id must not be used after the
// call.
void TvLink::check_page(const std::string& id) {
  if (!current_) return;
  const auto it = current_->pages.find(id);
  if (it == current_->pages.end()) return;
  if (!page_alive(*it->second)) {
    it->second->socket.close();
    current_->pages.erase(it);
  }
}

TvStatus TvLink::status() {
  MutexLock lock(mu_);
  return status_locked();
}

// Tries the cheapest proof first: the current link, then the saved port, then the installed
// program and its processes. A dead link is reset and falls through, so one call can both drop the
// old link and open a new one.
TvStatus TvLink::status_locked() {
  if (current_) {
    if (port_answers(current_->port, settings_.link.limits)) return linked_status(*current_);
    current_.reset();
  }
  const std::uint16_t saved = ports_.tv_port();
  // Zero means no port was saved. A failed connect is not an error here; it only leads on to the
  // unlinked states.
  if (saved != 0) {
    if (auto c = connect(saved, settings_.link)) {
      current_ = std::move(*c);
      return linked_status(*current_);
    }
  }
  if (!locate_exe(system_, settings_.install)) return {"not_installed", "", "", saved};
  if (is_running(system_, settings_.install)) return {"running_unlinked", "", "", saved};
  return {"not_running", "", "", saved};
}

Result<TvStatus> TvLink::launch(bool restart) {
  if (stopping()) return fail(std::string(kQuitting));
  // One launch at a time: a second caller waits here for the first and then answers from the
  // status the first one left (linked, usually), starting TradingView only if still needed.
  MutexLock one_launch(launch_mu_);
  // Checked again because the wait for launch_mu_ may have been long.
  if (stopping()) return fail(std::string(kQuitting));
  // status() locks mu_ and releases it before returning, which sets the lock order: launch_mu_
  // before mu_, never the reverse.
  TvStatus before = status();
  if (before.state == "linked") return before;

  const auto exe = locate_exe(system_, settings_.install);
  if (!exe) return fail("TradingView Desktop is not installed");

  if (is_running(system_, settings_.install)) {
    // Running but unlinked is returned as a status, not an error, so the caller can decide to ask
    // for a restart.
    if (!restart) return before;
    drop();
    system_.stop_processes(settings_.install.process_names, /*force=*/false);
    // The processes first get stop_wait to end by themselves; only those still running after it
    // are stopped by force.
    const auto stop_deadline = clock_.now() + settings_.stop_wait;
    while (is_running(system_, settings_.install) && clock_.now() < stop_deadline) {
      if (!pause(settings_.stop_poll)) return fail(std::string(kQuitting));
    }
    if (is_running(system_, settings_.install)) {
      system_.stop_processes(settings_.install.process_names, /*force=*/true);
      if (!pause(settings_.after_force_stop)) return fail(std::string(kQuitting));
    }
  }

  const std::uint16_t port = settings_.choose_port(system_);
  const std::string argument = "--remote-debugging-port=" + std::to_string(port);

  bool started = false;
  if (is_packaged_path(*exe)) {
    if (const auto identity = package_identity(system_.registry())) {
      const std::string aumid = identity->app_user_model_id();
      const auto activation = system_.activate_application(aumid, argument);
      if (activation.stage == system::Activation::Stage::Started) {
        started = true;
      } else {
        const std::string line =
            packaged_fallback_line(activation_failure_reason(activation, aumid)) + "\n";
        std::fputs(line.c_str(), stderr);
      }
    }
  }
  // Reached with started false for an unpackaged path, a package without a readable identity, or a
  // failed activation.
  if (!started) {
    if (auto pid = system_.spawn_detached(*exe, {argument}); !pid)
      return fail("could not start TradingView: " + pid.error());
  }

  // Saved before the wait, so that a tv_status meanwhile already probes the new port.
  ports_.save_tv_port(port);

  const auto deadline = clock_.now() + settings_.launch_wait;
  std::optional<std::string> last_error;
  while (clock_.now() < deadline) {
    if (!pause(settings_.launch_poll)) return fail(std::string(kQuitting));
    // The probe runs without the lock, so a tv_status meanwhile is not held up by a port that
    // does not answer yet.
    auto version = probe_version(port, settings_.link.limits);
    // Failures are expected while the program starts up. Only the latest is kept, to explain a
    // timeout.
    if (!version) {
      last_error = version.error();
      continue;
    }
    if (version->empty()) {
      last_error = "the port is not TradingView's";
      continue;
    }
    MutexLock lock(mu_);
    // A tv_status during the wait may have linked the new port already: that connection stays,
    // with whatever was drawn through it (a new one would clear its pages).
    if (current_ && current_->port == port) return linked_status(*current_);
    // Probes the port a second time, now under the lock, and replaces a link to any other port.
    auto connection = connect(port, settings_.link);
    if (connection) {
      current_ = std::move(*connection);
      return linked_status(*current_);
    }
    last_error = connection.error();
  }
  // A stop during the last probe ends the loop as an ordinary failure, so it is told apart here.
  // The fallback text below appears only if the loop never ran, since each unsuccessful round sets
  // last_error.
  if (stopping()) return fail(std::string(kQuitting));
  return fail(last_error.value_or("TradingView did not answer in time"));
}

Result<TvCharts> TvLink::charts() {
  MutexLock lock(mu_);
  if (stopping()) return fail(std::string(kQuitting));
  if (!current_) return fail(std::string(kNotLinked));
  if (auto refreshed = refresh_pages(*current_); !refreshed) {
    drop_if_port_dead();
    return fail(refreshed.error());
  }
  TvCharts out;
  out.user = current_->user;
  // The ids are a copy, so check_page can erase pages during the loop. Each id is looked up before
  // its own check, so at() finds it.
  for (const auto& id : sorted_page_ids(*current_)) {
    TvPage& page = *current_->pages.at(id);
    auto answer = evaluate(page, scripts::listing());
    std::string page_user;
    // A listing may fail after some charts were appended. With 3 charts collected and 2 added by a
    // failing page, the resize cuts the list back to 3.
    const std::size_t before = out.charts.size();
    if (!answer || !decode_listing(*answer, id, page_user, out.charts)) {
      out.charts.resize(before);
      // Not ready, threw or answered nonsense: skipped this time, kept while it answers "1".
      check_page(id);
      continue;
    }
    if (out.user.empty()) out.user = page_user;
  }
  // Remembered so that refresh_pages need not ask new pages for the name.
  if (current_->user.empty()) current_->user = out.user;
  return out;
}

std::string fill_levels_template(std::string_view script, std::string_view chart_id,
                                 const std::map<std::string, std::string>& existing,
                                 const json& wanted) {
  // Pairs, not an object: in a script's object literal the key "__proto__" is no key.
  json existing_json = json::array();
  for (const auto& [key, id] : existing) existing_json.push_back(json::array({key, id}));
  const std::string values[] = {vorna::json::script_literal(chart_id),
                                vorna::json::script_value(existing_json),
                                vorna::json::script_value(wanted)};
  // Same order as values: the index of the marker found picks the text to paste.
  constexpr std::string_view markers[] = {"%CHART%", "%EXISTING%", "%WANTED%"};
  // One pass over the template: a marker inside a value that was pasted in stays text.
  std::string out;
  out.reserve(script.size() + values[0].size() + values[1].size() + values[2].size());
  std::size_t i = 0;
  // For "f(%CHART%, 5%)" the first '%' is at 2: "f(" is copied, the value pasted and i becomes 9.
  // The '%' at 12 starts no marker, so it is copied as it is and i becomes 13; the final append
  // adds ")".
  while (i < script.size()) {
    const std::size_t pct = script.find('%', i);
    if (pct == std::string_view::npos) break;
    out.append(script.substr(i, pct - i));
    bool replaced = false;
    for (int m = 0; m < 3; ++m) {
      if (script.substr(pct).starts_with(markers[m])) {
        out += values[m];
        i = pct + markers[m].size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += '%';
      i = pct + 1;
    }
  }
  if (i < script.size()) out.append(script.substr(i));
  return out;
}

std::string levels_script(std::string_view chart_id,
                          const std::map<std::string, std::string>& existing, const json& wanted) {
  return fill_levels_template(scripts::levels(), chart_id, existing, wanted);
}

Status TvLink::set_levels(const SetLevelsArgs& args) {
  MutexLock lock(mu_);
  if (stopping()) return fail(std::string(kQuitting));
  if (!current_) return fail(std::string(kNotLinked));
  // Every refusal from here on also tests the port, so a dead connection is dropped along with the
  // error.
  const auto failed = [&](std::string text) REQUIRES(mu_) -> Status {
    drop_if_port_dead();
    return fail(std::move(text));
  };
  const auto it = current_->pages.find(args.tab);
  if (it == current_->pages.end()) return failed("that tab is gone");
  TvPage& page = *it->second;

  // All levels are checked before the script runs, so one bad level leaves the page's drawings
  // untouched. A band_half of zero is accepted.
  for (const auto& level : args.levels) {
    if (!std::isfinite(level.price) || !std::isfinite(level.band_half) || level.band_half < 0)
      return failed("level " + level.key + " has no price");
  }
  if (auto keys = check_level_keys(args.levels); !keys) return failed(keys.error());
  // Looked up with find, so a call that fails leaves no empty entry for the chart.
  const auto known = page.level_shapes.find(args.chart_id);
  const std::map<std::string, std::string> existing =
      known == page.level_shapes.end() ? std::map<std::string, std::string>{} : known->second;
  json wanted = json::array();
  for (const auto& level : args.levels) wanted.push_back(wanted_level(level));

  auto answer = evaluate(page, levels_script(args.chart_id, existing, wanted));
  if (!answer) {
    const std::string error = answer.error();
    // The page may be gone after this, so nothing below uses it.
    check_page(args.tab);
    return failed(error);
  }
  Record reply(*answer, "answer");
  if (auto error = reply.peek<std::string>("error")) return failed(std::move(*error));
  // The answer must be a map of texts (a create that failed answers null for its key).
  auto shapes = reply.members<std::string>();
  if (!reply.ok()) return failed(reply.error()->text);
  // Replaces the whole map, and only after a valid answer. If a and b were known and the answer
  // holds b and c, a is forgotten.
  page.level_shapes[args.chart_id] = std::move(shapes);
  return ok();
}

// Best effort: when the refresh fails, the pages already known are still cleared. A page that
// fails the reset but still evaluates "1" is kept.
void clear_all(TvConnection& connection) {
  (void)refresh_pages(connection);
  for (const auto& id : sorted_page_ids(connection)) {
    const auto it = connection.pages.find(id);
    if (reset_page(*it->second)) continue;
    if (!page_alive(*it->second)) {
      it->second->socket.close();
      connection.pages.erase(it);
    }
  }
}

Status TvLink::clear() {
  MutexLock lock(mu_);
  if (stopping()) return fail(std::string(kQuitting));
  if (!current_) return fail(std::string(kNotLinked));
  clear_all(*current_);
  return ok();
}

Status TvLink::set_skin(const std::optional<TvSkin>& skin) {
  // Read before locking, so other callers do not wait for it.
  const std::optional<TvMedia> media = media_.read();
  MutexLock lock(mu_);
  if (stopping()) return fail(std::string(kQuitting));
  if (!current_) return fail(std::string(kNotLinked));
  (void)refresh_pages(*current_);
  std::size_t took = 0;
  for (const auto& id : sorted_page_ids(*current_)) {
    if (apply_skin(*current_->pages.at(id), skin, media)) {
      ++took;
    } else {
      check_page(id);
    }
  }
  // One page that took the backdrop is enough for success. Turning it off (no skin) succeeds even
  // if no page responded.
  if (skin && took == 0) {
    drop_if_port_dead();
    return fail("no TradingView chart took the backdrop");
  }
  return ok();
}

void TvLink::exit_cleanup() {
  // If another thread holds the lock, cleanup is skipped rather than holding up the exit.
  if (!mu_.try_lock()) return;
  MutexLock lock(mu_, std::adopt_lock);
  if (!current_) return;
  // Covers sockets that clear_all may open while refreshing; the loop below covers those already
  // open. A limit of 5000 ms becomes 1500, one of 1000 stays.
  current_->options.limits.receive = std::min(current_->options.limits.receive, kExitReceiveLimit);
  for (auto& [id, page] : current_->pages) (void)page->socket.set_receive_limit(kExitReceiveLimit);
  for (const auto& id : sorted_page_ids(*current_))
    (void)apply_skin(*current_->pages.at(id), std::nullopt, std::nullopt);
  clear_all(*current_);
  current_.reset();
}

}  // namespace vorna::tv
