/*
 * Searches the registry and then fixed folders for an installed executable, and derives what a
 * start needs: a port, a package identity and the texts of a failed activation. The functions keep
 * no state between calls. TvLink::launch strings them together: locate_exe gives the path,
 * is_packaged_path decides whether package_identity is asked, and the resulting id goes to the
 * activation, whose failure is worded here before the direct spawn.
 */
#include "tv/launch.h"

#include <chrono>

#include "base/text.h"
#include "tv/socket.h"

namespace vorna::tv {

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty()) return std::string(name);
  // A folder that already ends in a separator gets no second one. Otherwise a backslash is used
  // only if the folder has backslashes and no slash: "C:\Apps" continues with '\', while "/opt",
  // "C:/a\b" and a bare "Apps" continue with '/'.
  if (out.back() != '/' && out.back() != '\\')
    out += out.find('\\') != std::string::npos && out.find('/') == std::string::npos ? '\\' : '/';
  out += name;
  return out;
}

std::optional<std::string> locate_exe(system::System& system, const InstallSettings& settings) {
  auto& registry = system.registry();
  const auto root = system::RegistryRoot::CurrentUser;
  if (auto keys = registry.subkeys(root, kPackagesKey)) {
    for (const auto& key : *keys) {
      if (!key.starts_with(kPackagePrefix)) continue;
      const auto folder =
          registry.string_value(root, std::string(kPackagesKey) + "\\" + key, "PackageRootFolder");
      // A package without this value, or whose folder lacks the executable, is passed over, so it
      // cannot hide a later package or the fixed folders.
      if (!folder) continue;
      std::string exe = join_path(*folder, kExeName);
      if (system.is_file(exe)) return exe;
    }
  }
  for (const auto& folder : {system.local_app_data(), system.program_files()}) {
    if (!folder) continue;
    std::string exe = join_path(join_path(*folder, "TradingView"), kExeName);
    if (system.is_file(exe)) return exe;
  }
  for (const auto& exe : settings.native_exe_paths) {
    if (system.is_file(exe)) return exe;
  }
  return std::nullopt;
}

bool is_running(system::System& system, const InstallSettings& settings) {
  return system.process_running(settings.process_names);
}

std::uint16_t launch_port_from(std::uint32_t subsecond_nanos, std::uint32_t process_id) {
  const std::uint32_t r = subsecond_nanos ^ process_id;
  // The remainder is at most 39999, so the sum fits 16 bits: 5 XOR 3 is 6 and gives 20006, and an
  // XOR of 79999 gives 59999.
  return static_cast<std::uint16_t>(r % 40000 + 20000);
}

std::uint16_t launch_port_skipping(system::System& system,
                                   const std::function<bool(std::uint16_t)>& taken) {
  std::uint16_t port = 0;
  for (int draw = 0; draw < 16; ++draw) {
    std::uint32_t nanos = 0;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock at or before the epoch leaves nanos at 0, since a negative remainder would wrap in
    // the unsigned cast.
    if (since_epoch.count() > 0) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
      nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
    }
    port = launch_port_from(nanos, system.process_id());
    if (!taken(port)) break;
  }
  return port;
}

std::uint16_t launch_port(system::System& system) {
  return launch_port_skipping(system, local_port_taken);
}

bool is_packaged_path(std::string_view path) {
  std::size_t i = 0;
  // The bound is inclusive: an empty path or a trailing separator yields one empty last component,
  // for which substr at size() is still valid. Whole components are compared, so "WindowsAppsOld"
  // does not match.
  while (i <= path.size()) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    if (text::iequals_ascii(path.substr(i, j - i), "WindowsApps")) return true;
    i = j + 1;
  }
  return false;
}

std::string PackageIdentity::app_user_model_id() const {
  return package_name + "_" + publisher_id + "!" + app_id;
}

std::optional<PackageIdentity> package_identity(system::Registry& registry) {
  const auto root = system::RegistryRoot::CurrentUser;
  const auto keys = registry.subkeys(root, kPackagesKey);
  if (!keys) return std::nullopt;
  for (const auto& key : *keys) {
    if (!key.starts_with(kPackagePrefix)) continue;
    // Only the first such key is considered.
    const std::size_t dunder = key.find("__");
    if (dunder == std::string::npos) return std::nullopt;
    const auto apps = registry.subkeys(root, std::string(kPackagesKey) + "\\" + key);
    if (!apps) return std::nullopt;
    PackageIdentity id;
    // "TradingView.Desktop_1.0_x64__abc" gives the name "TradingView.Desktop" and the publisher
    // "abc"; with no usable subkey the model id becomes
    // "TradingView.Desktop_abc!TradingView.Desktop".
    id.package_name = key.substr(0, key.find('_'));
    id.publisher_id = key.substr(dunder + 2);
    for (const auto& app : *apps) {
      if (app != "Capabilities") {
        id.app_id = app;
        break;
      }
    }
    if (id.app_id.empty()) id.app_id = id.package_name;
    return id;
  }
  return std::nullopt;
}

std::string activation_failure_reason(const system::Activation& activation,
                                      std::string_view app_user_model_id) {
  const std::string code = system::hresult_text(activation.hresult);
  // Any stage other than CreateManager is worded as a failed activate, so callers pass only
  // activations that did not start.
  if (activation.stage == system::Activation::Stage::CreateManager)
    return "activation manager: HRESULT " + code;
  return "activate " + std::string(app_user_model_id) + ": HRESULT " + code;
}

std::string packaged_fallback_line(std::string_view reason) {
  return "[tv] " + std::string(reason) + "; spawning the exe directly";
}

}  // namespace vorna::tv
