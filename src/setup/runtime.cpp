/*
 * Gets the WebView2 runtime onto the machine when the registry shows none. ensure_runtime deals
 * with the user and hands the work to install_runtime, which drives the caller's steps in a fixed
 * order: download, verify, run, remove. The registry is read again after a run that answered with
 * an error code, so the outcome does not rest on that code alone.
 */
#include "setup/runtime.h"

#include <cstdio>

namespace vorna::setup {

const std::vector<std::string>& bootstrapper_args() {
  static const std::vector<std::string> args{"/silent", "/install"};
  return args;
}

bool runtime_present(system::Registry& registry) {
  using system::RegistryRoot;
  const std::string key(kRuntimeClientKey);
  const std::pair<RegistryRoot, std::string> places[] = {
      {RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\" + key},
      {RegistryRoot::LocalMachine, "SOFTWARE\\" + key},
      {RegistryRoot::CurrentUser, "Software\\" + key},
  };
  for (const auto& [root, path] : places) {
    const auto version = registry.string_value(root, path, "pv");
    if (version && !version->empty() && *version != "0.0.0.0") return true;
  }
  return false;
}

std::string exit_code_text(std::uint32_t code) {
  if (code & 0x80000000u) {
    // "0x", eight digits and the terminator take 11 of the 16 bytes.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", code);
    return std::string("exit code: ") + hex;
  }
  return "exit code: " + std::to_string(code);
}

std::string runtime_prompt_text() {
  return "VORNA needs the Microsoft WebView2 runtime, which Windows uses to draw the app. Setup "
         "will install it now \u2014 about a minute \u2014 and then continue.";
}

std::string runtime_failed_text(std::string_view error, std::string_view download_page) {
  return "The WebView2 runtime could not be installed (" + std::string(error) +
         "). Install it from " + std::string(download_page) + " and run VORNA Setup again.";
}

Status install_runtime(system::Registry& registry, const RuntimeSteps& steps) {
  std::string path = steps.temp_folder;
  // "C:\Temp" gets a separator and "C:\Temp\" does not; an empty folder leaves the bare file name,
  // relative to the current folder.
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += kBootstrapperFile;
  if (auto got = steps.download(path); !got) return got;
  if (auto trusted = steps.verify(path); !trusted) {
    steps.remove(path);
    return trusted;
  }
  auto code = steps.run(path, bootstrapper_args());
  if (!code) return fail(code.error());  // the file stays, as a start that failed leaves it
  steps.remove(path);
  // A nonzero code still counts as success if the runtime is there now, whoever installed it.
  if (*code == 0 || runtime_present(registry)) return ok();
  return fail("the runtime installer answered " + exit_code_text(*code));
}

bool ensure_runtime(system::Registry& registry, const RuntimeSteps& steps) {
  if (runtime_present(registry)) return true;
  if (!steps.ask(runtime_prompt_text())) return false;
  auto installed = install_runtime(registry, steps);
  if (installed) return true;
  steps.show_error(runtime_failed_text(installed.error(), steps.download_page));
  return false;
}

}  // namespace vorna::setup
