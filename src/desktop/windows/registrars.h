// The per-user desktop integration on Windows: the URL scheme's handler under
// HKEY_CURRENT_USER\Software\Classes and the launch-at-login value in the user's Run list. The
// values are setup/windows_forms.h's, the same the install writes.
//
// Threads: any; each call blocks its caller until the registry answered.
#pragma once

#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "system/windows/windows_system.h"

namespace vorna::desktop::windows {

// This process's own arguments, as the C runtime reads them (CommandLineToArgvW of the command
// line), UTF-8. Error: the system error text.
Result<std::vector<std::string>> own_arguments();

// Writes setup::windows::scheme_registry(program, app_identifier) in order; the first failure
// ends it with "registry: <system error text>" (the values before it stay).
Status register_scheme(system::windows::WindowsRegistry& registry, const std::string& program,
                       const std::string& app_identifier);

// The scheme's handler, starting `program` with the link ("<program>" "%1"). register_schemes()
// is register_scheme(). The links of this start come from this
// process's command line (own_arguments), those of a second start from its hand-over, both picked
// by pick_links with the forms' scheme; handle_second_start is announce_links through `app`.
class WindowsDeepLinks final : public DeepLinkRegistrar {
 public:
  WindowsDeepLinks(App& app, system::windows::WindowsRegistry& registry, std::string program,
                   std::string app_identifier);
  Status register_schemes() override;
  Result<std::vector<std::string>> current_links() override;
  void handle_second_start(const std::vector<std::string>& args) override;

 private:
  App& app_;
  system::windows::WindowsRegistry& registry_;
  std::string program_, app_identifier_;
};

// The value "VORNA" in HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run starting
// "<program>" --autostart (setup::windows::autostart_registry). enable() writes it (a second
// enable writes the same) and removes what the startup manager keeps for a value the user
// switched off there, so the entry starts again; disable() removes both and is no error when they
// are not there. is_enabled() answers whether the Run value is there as enable() writes it (one
// starting another program is not ours). Errors: "registry: <system error text>".
class WindowsAutostart final : public AutostartRegistrar {
 public:
  WindowsAutostart(system::windows::WindowsRegistry& registry, std::string program);
  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;

 private:
  system::windows::WindowsRegistry& registry_;
  std::string program_;
};

}  // namespace vorna::desktop::windows
