/*
 * Registers the link scheme and the launch at login by passing entries built by the setup forms to
 * the registry, and feeds command-line links to the app. The classes cache nothing from the
 * registry, so each call works on what is there now.
 */
#include "desktop/windows/registrars.h"

#include <memory>

#include "desktop/second_start.h"
#include "setup/windows/windows_setup.h"
#include "setup/windows_forms.h"
#include "system/windows/win.h"

namespace vorna::desktop::windows {
namespace {

namespace forms = setup::windows;
using system::windows::narrow;

// For results taken straight from the registry; those of write_registry() are returned as they
// come.
Status registry_failure(const Status& status) {
  if (status) return status;
  return fail("registry: " + status.error());
}

}  // namespace

Result<std::vector<std::string>> own_arguments() {
  int count = 0;
  // The array and its strings are one block, freed by a single LocalFree; narrow() copies each
  // string out before that.
  std::unique_ptr<LPWSTR, decltype(&::LocalFree)> argv(
      ::CommandLineToArgvW(::GetCommandLineW(), &count), &::LocalFree);
  if (!argv) return fail(system::windows::win_error_text(::GetLastError()));
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(argv.get()[i]));
  return args;
}

// `app` and `registry` are kept as references and must outlive this object.
WindowsDeepLinks::WindowsDeepLinks(App& app, system::windows::WindowsRegistry& registry,
                                   std::string program, std::string app_identifier)
    : app_(app),
      registry_(registry),
      program_(std::move(program)),
      app_identifier_(std::move(app_identifier)) {}

Status register_scheme(system::windows::WindowsRegistry& registry, const std::string& program,
                       const std::string& app_identifier) {
  return forms::write_registry(registry, forms::scheme_registry(program, app_identifier));
}

Status WindowsDeepLinks::register_schemes() {
  return register_scheme(registry_, program_, app_identifier_);
}

Result<std::vector<std::string>> WindowsDeepLinks::current_links() {
  auto args = own_arguments();
  if (!args) return fail(args.error());
  return pick_links(*args, std::string(forms::kScheme));
}

void WindowsDeepLinks::handle_second_start(const std::vector<std::string>& args) {
  announce_links(app_, args, std::string(forms::kScheme));
}

WindowsAutostart::WindowsAutostart(system::windows::WindowsRegistry& registry, std::string program)
    : registry_(registry), program_(std::move(program)) {}

Status WindowsAutostart::enable() {
  // The Run value comes first: if it cannot be written, the startup manager's record stays as it
  // was.
  if (auto written = forms::write_registry(registry_, {forms::autostart_registry(program_)});
      !written)
    return written;
  return registry_failure(registry_.delete_value(forms::kStartupApprovedKey, forms::kRunValue));
}

Status WindowsAutostart::disable() {
  // A failure here ends the call with the startup manager's record still in place.
  if (auto removed = registry_failure(registry_.delete_value(forms::kRunKey, forms::kRunValue));
      !removed)
    return removed;
  return registry_failure(registry_.delete_value(forms::kStartupApprovedKey, forms::kRunValue));
}

Result<bool> WindowsAutostart::is_enabled() {
  const auto want = forms::autostart_registry(program_);
  auto got = registry_.string_value(system::RegistryRoot::CurrentUser, want.key, want.name);
  // A value that cannot be read gives false, not an error. The text must match exactly, so the
  // same program with other arguments also counts as off.
  return got && *got == want.text;
}

}  // namespace vorna::desktop::windows
