// The tray icon: a StatusNotifierItem of our own on the session bus, with its menu exported
// through libdbusmenu. Loop thread only (the bus callbacks run on the loop's main context).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/diagnostics.h"
#include "base/error.h"
#include "desktop/desktop.h"

namespace vorna::desktop::gtk {

class Tray {
 public:
  // Fails when the icon is not a PNG image or there is no session bus.
  static Result<std::unique_ptr<Tray>> create(TrayOptions options, std::string title,
                                              Diagnostics diag);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  const std::string& bus_name() const;
  // Whether a tray host shows the item now: the StatusNotifierWatcher on the bus accepted it and
  // has a host registered. False while there is no watcher; it follows the watcher coming, going
  // and coming back (the item registers again with each new one), and hosts registering with it.
  bool shown() const;

  struct State;

 private:
  explicit Tray(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace vorna::desktop::gtk
