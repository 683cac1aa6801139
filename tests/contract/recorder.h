// The hooks the contract backends install (backend.h): a command handler that records each call
// and answers {"label", "origin", "args", "size"} (tv_launch throws "boom" instead), and a
// window-event handler that records every event (Resized with is_minimized() as the handler reads
// it) and prevents CloseRequested for the labels given. Any thread.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend.h"

namespace vorna::contract {

class Recorder {
 public:
  // Sets both hooks on `app`, which must not outlive this.
  void install(desktop::App& app) {
    app.set_command_handler([this](const desktop::Invocation& inv, desktop::Reply reply) {
      {
        std::lock_guard lock(mu_);
        calls_.push_back({inv.command, inv.window_label, inv.origin, *inv.args});
      }
      if (inv.command == "tv_launch") throw std::runtime_error("boom");
      reply(nlohmann::ordered_json{{"label", inv.window_label},
                                   {"origin", inv.origin},
                                   {"args", *inv.args},
                                   {"size", inv.body.size()}});
    });
    app.set_window_event_handler([this, &app](const std::string& label, desktop::WindowEvent& ev) {
      WindowRecord r{label, ev.kind, ev.focused, false};
      if (ev.kind == desktop::WindowEventKind::Resized)
        r.minimized = app.is_minimized(label).value_or(false);
      std::lock_guard lock(mu_);
      if (ev.kind == desktop::WindowEventKind::CloseRequested && prevented_.count(label))
        ev.prevent_close = true;
      events_.push_back(r);
    });
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<WindowRecord> window_events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void prevent_close(const std::string& label) {
    std::lock_guard lock(mu_);
    prevented_[label] = true;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<WindowRecord> events_;
  std::map<std::string, bool> prevented_;
};

}  // namespace vorna::contract
