/*
 * Helpers for the start of the process: they extend the browser arguments in the environment, find
 * the running and the installed executable, pick the run mode, and run the configuration builder
 * on a thread of its own. is_installed_copy can supply the flag that choose_run_mode takes.
 */
#include "shell/entry.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "base/file.h"
#include "base/text.h"
#include "config/config.h"

namespace vorna::shell {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

using text::env_or;

}  // namespace

std::string rewrite_browser_args(const std::optional<std::string>& current) {
  std::string value = current && text::is_utf8(*current) ? *current : "";
  value += ' ';
  value += kAutoplayArg;
  // Trims the ends only: an unset variable gives the bare argument without the blank, while blanks
  // between arguments stay. A second call on the result appends the argument again.
  size_t b = 0, e = value.size();
  while (b < e && is_space(value[b])) ++b;
  while (e > b && is_space(value[e - 1])) --e;
  return value.substr(b, e - b);
}

void apply_browser_args() {
  std::string value = rewrite_browser_args(text::env(kBrowserArgsVariable));
  // setenv may race with other threads that read the environment, so this belongs before any are
  // started.
  setenv(kBrowserArgsVariable, value.c_str(), 1);
}

RunMode choose_run_mode(const std::vector<std::string>& args, bool installed_copy) {
  auto has = [&](std::string_view s) {
    return std::find(args.begin(), args.end(), s) != args.end();
  };
  if (has("--uninstall")) return RunMode::Uninstall;
  if (has("--silent") || has("/S")) return RunMode::SilentInstall;
  if (has("--setup")) return RunMode::Setup;
  if (!installed_copy) return RunMode::Setup;
  return RunMode::Application;
}

std::string installed_exe_path() {
  std::string local = env_or("LOCALAPPDATA", "");
  if (local.empty()) local = env_or("XDG_DATA_HOME", fs::join(env_or("HOME", "/"), ".local/share"));
  return fs::join(fs::join(fs::join(local, "Programs"), std::string(config::kProductName)),
                  "vorna");
}

bool is_installed_copy(const std::string& running_exe, const std::string& installed_exe) {
  char a[PATH_MAX], b[PATH_MAX];
  // realpath needs an existing file, so nothing counts as installed before the first install; a
  // symbolic link to the installed file does count.
  if (!realpath(running_exe.c_str(), a) || !realpath(installed_exe.c_str(), b)) return false;
  return std::string_view(a) == std::string_view(b);
}

std::string running_exe_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the length comes from n.
  return std::string(buf, static_cast<size_t>(n));
}

std::string program_by_name(std::string_view exe_link) {
  constexpr std::string_view kGone = " (deleted)";
  struct stat st {};
  // The suffix is removed only when no file has the full name, so a program really named "vorna
  // (deleted)" keeps its name.
  if (exe_link.ends_with(kGone) && ::lstat(std::string(exe_link).c_str(), &st) != 0)
    exe_link.remove_suffix(kGone.size());
  return std::string(exe_link);
}

int build_on_large_stack(const std::function<void()>& build) {
  struct Job {
    const std::function<void()>* build;
    int status = 0;
  } job{&build};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // std::thread offers no way to set a stack size, hence the pthread calls.
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        // An exception leaving the thread's function would end the process, so both handlers turn
        // it into a status.
        try {
          (*j->build)();
        } catch (const std::exception& e) {
          std::cerr << "building the configuration failed: " << e.what() << "\n";
          j->status = 101;
        } catch (...) {
          std::cerr << "building the configuration failed\n";
          j->status = 101;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    return 1;
  }
  // The job lives on this stack frame, so the thread must end before the return; joining also
  // makes its status visible here.
  pthread_join(thread, nullptr);
  return job.status;
}

}  // namespace vorna::shell
