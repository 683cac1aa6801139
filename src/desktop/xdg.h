// The per-user desktop integration of this platform: the launch-at-login entry and the URL-scheme
// handler, both as XDG desktop entries.
#pragma once

#include <string>
#include <vector>

#include "desktop/desktop.h"

namespace vorna::desktop {

// $XDG_CONFIG_HOME (else ~/.config) and $XDG_DATA_HOME (else ~/.local/share).
std::string xdg_config_home();
std::string xdg_data_home();

// A desktop entry's Exec value quoting: the program quoted as the desktop entry format asks (", `, $
// and \ escaped), then the arguments.
std::string desktop_exec(const std::string& program, const std::vector<std::string>& args);

// ~/.config/autostart/<app id>.desktop starting `program --autostart`.
class XdgAutostart final : public AutostartRegistrar {
 public:
  XdgAutostart(std::string app_id, std::string program, std::string name);
  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;
  std::string entry_path() const;

 private:
  std::string app_id_, program_, name_;
};

// The scheme's handler entry in <data home>/applications and the default in mimeapps.list. Links
// are the arguments whose scheme is `scheme` (any letter case) and that parse as addresses.
class XdgDeepLinks final : public DeepLinkRegistrar {
 public:
  XdgDeepLinks(App& app, std::string scheme, std::string app_id, std::string program,
               std::vector<std::string> own_args);
  Status register_schemes() override;
  Result<std::vector<std::string>> current_links() override;
  void handle_second_start(const std::vector<std::string>& args) override;

 private:
  App& app_;
  std::string scheme_, app_id_, program_;
  std::vector<std::string> own_args_;
};

// The links among `args` (the first, the program path, is skipped), in argument order.
std::vector<std::string> pick_links(const std::vector<std::string>& args, const std::string& scheme);

// Sets `key=value` in the [Default Applications] group of a mimeapps.list text, keeping every
// other line.
std::string set_mime_default(const std::string& text, const std::string& key, const std::string& value);

}  // namespace vorna::desktop
