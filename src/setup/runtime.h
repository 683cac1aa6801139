// The web engine's runtime on Windows: whether it is installed (three registry places, in order)
// and the steps that install it when it is not. The steps that touch the network, the disk and
// other processes are given by the caller, so the flow is the same under test and for real.
//
// Threads: any; ensure_runtime blocks its caller until the steps are done.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "system/system.h"

namespace vorna::setup {

// The runtime's client key, under which its updater records the installed version ("pv").
inline constexpr std::string_view kRuntimeClientKey =
    "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// The bootstrapper's file name in the temporary folder, and its arguments.
inline constexpr std::string_view kBootstrapperFile = "MicrosoftEdgeWebview2Setup.exe";
const std::vector<std::string>& bootstrapper_args();  // "/silent", "/install"

// Present when one of the three places (machine 32-bit view, machine, user) has a "pv" that is
// neither empty nor "0.0.0.0"; the search stops at the first such place.
bool runtime_present(system::Registry& registry);

// "exit code: 5"; a code with its highest bit set in eight lower-case hex digits
// ("exit code: 0x80070005").
std::string exit_code_text(std::uint32_t code);

// The question before the install (with em dashes), and the box after a failed one.
std::string runtime_prompt_text();
std::string runtime_failed_text(std::string_view error, std::string_view download_page);

// What installing the runtime needs of the system.
struct RuntimeSteps {
  // The prompt: true when the user chose OK.
  std::function<bool(const std::string& text)> ask;
  // The error box.
  std::function<void(const std::string& text)> show_error;
  // GET of the bootstrapper into `path` (replacing a file there). Errors: the client's text; a
  // status outside 200-299 is "the download answered <status>" (an error page is not a program).
  std::function<Status(const std::string& path)> download;
  // Whether the downloaded file is the runtime maker's signed program (the text says why not).
  std::function<Status(const std::string& path)> verify;
  // Runs the file with its arguments and waits: its exit code, or why it could not start.
  std::function<Result<std::uint32_t>(const std::string& path,
                                      const std::vector<std::string>& args)>
      run;
  std::function<void(const std::string& path)> remove;  // failures ignored
  std::string temp_folder;
  std::string download_page;  // named in the failure box
};

// The download-and-install task: download, verify, run, remove the file; success when the exit
// code is 0 or the runtime is present afterwards, else "the runtime installer answered exit
// code: <code>". A file that fails to verify is removed and never run.
Status install_runtime(system::Registry& registry, const RuntimeSteps& steps);

// True at once when the runtime is present; else asks, installs, and on failure shows the box.
// False when the user declines or the install fails.
bool ensure_runtime(system::Registry& registry, const RuntimeSteps& steps);

}  // namespace vorna::setup
