// Finding TradingView Desktop, telling whether it runs, and the pieces of starting it with a
// remote-debugging port. The launch sequence itself is TvLink::launch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/system.h"

namespace vorna::tv {

// Where TradingView's packaged installs are registered (under the current user).
inline constexpr std::string_view kPackagesKey =
    "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\"
    "Repository\\Packages";
inline constexpr std::string_view kPackagePrefix = "TradingView.Desktop_";
inline constexpr std::string_view kExeName = "TradingView.exe";

// What differs between platforms in finding and stopping TradingView.
struct InstallSettings {
  // Executables tried after the Windows locations (on Linux: native packages).
  std::vector<std::string> native_exe_paths;
  // Process (image) names that count as TradingView running.
  std::vector<std::string> process_names;
};
// The settings of this platform.
InstallSettings default_install_settings();

// `folder` + `name`, with the folder's own separator style.
std::string join_path(std::string_view folder, std::string_view name);

// The packaged installs' TradingView.exe (registry), then LOCALAPPDATA/TradingView/TradingView.exe,
// then PROGRAMFILES/TradingView/TradingView.exe, then the native paths: the first existing file.
std::optional<std::string> locate_exe(system::System& system, const InstallSettings& settings);

bool is_running(system::System& system, const InstallSettings& settings);

// The port for a new launch: (sub-second nanoseconds of the wall clock XOR the process id)
// mod 40000 + 20000, so always in 20000..59999. A port that `taken` says another program holds
// would leave TradingView without its endpoint (and the launch waiting in vain): it is drawn
// again, up to 16 times in all (the last draw stands). launch_port asks local_port_taken().
std::uint16_t launch_port(system::System& system);
std::uint16_t launch_port_skipping(system::System& system,
                                   const std::function<bool(std::uint16_t)>& taken);
std::uint16_t launch_port_from(std::uint32_t subsecond_nanos, std::uint32_t process_id);

// Whether a component of the path is "WindowsApps" in any letter case (a packaged install).
bool is_packaged_path(std::string_view path);

// A packaged install's identity, from the first TradingView.Desktop_ key under kPackagesKey.
struct PackageIdentity {
  std::string package_name;  // the key name up to its first '_'
  std::string publisher_id;  // the text after the first "__"
  std::string app_id;        // the first subkey other than "Capabilities", else the package name
  // The application user model id: package name + "_" + publisher id + "!" + application id.
  std::string app_user_model_id() const;
};
// nullopt when there is no such key, its name has no "__", or it cannot be opened.
std::optional<PackageIdentity> package_identity(system::Registry& registry);

// The reason of a failed packaged start, as written before falling back to the direct start:
// "activation manager: HRESULT 0x........" or "activate <aumid>: HRESULT 0x........".
std::string activation_failure_reason(const system::Activation& activation,
                                      std::string_view app_user_model_id);

// The diagnostic line written to standard error for that fallback.
std::string packaged_fallback_line(std::string_view reason);

}  // namespace vorna::tv
