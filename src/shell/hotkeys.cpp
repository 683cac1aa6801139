#include "shell/hotkeys.h"

#include <nlohmann/json.hpp>

#include "desktop/accelerator.h"

namespace vorna::shell {

void register_hotkeys(desktop::App& app, const Hotkeys& hotkeys, const Diagnostics& diag) {
  (void)app.unregister_all_shortcuts();
  const std::pair<const std::string*, const char*> rows[] = {
      {&hotkeys.tvLevels, "tv-levels-hotkey"},
      {&hotkeys.backdrop, "backdrop-hotkey"},
  };
  for (auto [accelerator, event] : rows) {
    if (accelerator->empty()) continue;
    std::string text = *accelerator;
    for (size_t at = text.find("Ctrl"); at != std::string::npos; at = text.find("Ctrl", at + 9))
      text.replace(at, 4, "CmdOrCtrl");
    auto shortcut = desktop::parse_accelerator(text);
    Status registered = shortcut ? app.register_shortcut(
                                       *shortcut,
                                       [&app, name = std::string(event)](
                                           const desktop::Shortcut&, desktop::ShortcutState state) {
                                         if (state == desktop::ShortcutState::Pressed)
                                           (void)app.emit(name, nullptr);
                                       })
                                 : Status(fail(shortcut.error()));
    if (!registered) diag("hotkey " + *accelerator + ": " + registered.error());
  }
}

}  // namespace vorna::shell
