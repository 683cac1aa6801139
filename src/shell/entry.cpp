#include "shell/entry.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "base/file.h"
#include "config/config.h"

namespace vorna::shell {
namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

std::string rewrite_browser_args(const std::optional<std::string>& current) {
  std::string value = current && valid_utf8(*current) ? *current : "";
  value += ' ';
  value += kAutoplayArg;
  size_t b = 0, e = value.size();
  while (b < e && is_space(value[b])) ++b;
  while (e > b && is_space(value[e - 1])) --e;
  return value.substr(b, e - b);
}

void apply_browser_args() {
  const char* v = std::getenv(kBrowserArgsVariable);
  std::string value = rewrite_browser_args(v ? std::optional<std::string>(v) : std::nullopt);
  setenv(kBrowserArgsVariable, value.c_str(), 1);
}

RunMode choose_run_mode(const std::vector<std::string>& args, bool installed_copy) {
  auto has = [&](std::string_view s) { return std::find(args.begin(), args.end(), s) != args.end(); };
  if (has("--uninstall")) return RunMode::Uninstall;
  if (has("--silent") || has("/S")) return RunMode::SilentInstall;
  if (has("--setup")) return RunMode::Setup;
  if (!installed_copy) return RunMode::Setup;
  return RunMode::Application;
}

std::string installed_exe_path() {
  std::string local = env_or("LOCALAPPDATA", "");
  if (local.empty()) local = env_or("XDG_DATA_HOME", fs::join(env_or("HOME", "/"), ".local/share"));
  return fs::join(fs::join(fs::join(local, "Programs"), std::string(config::kProductName)), "vorna");
}

bool is_installed_copy(const std::string& running_exe, const std::string& installed_exe) {
  char a[PATH_MAX], b[PATH_MAX];
  if (!realpath(running_exe.c_str(), a) || !realpath(installed_exe.c_str(), b)) return false;
  return std::string_view(a) == std::string_view(b);
}

std::string running_exe_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

int build_on_large_stack(const std::function<void()>& build) {
  struct Job {
    const std::function<void()>* build;
    int status = 0;
  } job{&build};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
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
  pthread_join(thread, nullptr);
  return job.status;
}

}  // namespace vorna::shell
