// The process entry: the browser-arguments variable, the configuration built on a thread with a
// large stack, and the choice of run mode.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorna::shell {

inline constexpr const char* kBrowserArgsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr const char* kAutoplayArg = "--autoplay-policy=no-user-gesture-required";

// The new value of the browser-arguments variable: the current one (empty when unset or not valid
// UTF-8), a blank and the autoplay argument, trimmed at both ends.
std::string rewrite_browser_args(const std::optional<std::string>& current);
// Reads and rewrites the variable of this process.
void apply_browser_args();

enum class RunMode { Uninstall, SilentInstall, Setup, Application };

// Every argument (the program path too) is compared whole and case-sensitively; the first rule
// that matches wins: "--uninstall"; "--silent" or "/S"; "--setup"; not the installed copy;
// otherwise the application.
RunMode choose_run_mode(const std::vector<std::string>& args, bool installed_copy);

// <local app data>/Programs/VORNA/vorna; local app data is $LOCALAPPDATA when set, else
// $XDG_DATA_HOME, else ~/.local/share.
std::string installed_exe_path();
// Both paths resolved to their canonical form and compared; false when either cannot be resolved.
bool is_installed_copy(const std::string& running_exe, const std::string& installed_exe);
// The running executable (/proc/self/exe).
std::string running_exe_path();
// The name to start this program by again, from what its link reads (`exe_link`, as
// running_exe_path() answers it): when its file was replaced while it ran (an update renamed a
// new copy over it), the link reads "<path> (deleted)" and the answer is <path>, where the new
// copy now is; otherwise the link as it reads.
std::string program_by_name(std::string_view exe_link);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. Returns 0, or the exit
// status: a thread that cannot be created fails the start ("unable to create thread with 8MiB
// stack"), an internal error while building is reported on standard error with status 101.
int build_on_large_stack(const std::function<void()>& build);

}  // namespace vorna::shell
