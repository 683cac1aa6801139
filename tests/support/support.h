// What the tests share: a bounded wait for something another thread or process does, the error
// text of a result, a file's bytes and lines; on POSIX also a temporary folder, a case that needs a
// privilege, and a body run in a child process. Header-only; the first part builds for Windows
// too.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vorna::support {

// Polls `pred` every `step` until it holds or `limit` has passed (real time); answers whether it
// held, asking once more at the end.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(5),
                       std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

// Whether `pred` comes to hold and keeps holding, read every `step`, for `hold` on end within
// `limit`. For a state another party settles in more than one step: a window manager re-manages a
// window for a moment after it was shown or resized (re-parenting, focus, restacking, clamping),
// and reads in that moment can name a passing state.
inline bool steadily(const std::function<bool()>& pred, std::chrono::milliseconds hold,
                     std::chrono::milliseconds limit = std::chrono::seconds(10),
                     std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::optional<std::chrono::steady_clock::time_point> since;
  while (std::chrono::steady_clock::now() < end) {
    const auto now = std::chrono::steady_clock::now();
    if (!pred()) {
      since.reset();
    } else if (!since) {
      since = now;
    } else if (now - *since >= hold) {
      return true;
    }
    std::this_thread::sleep_for(step);
  }
  return false;
}

// Runs `f` on the loop of `app` (anything with post(std::function<void()>), a desktop::App) and
// waits for it; answers what it answered. Everything the loop had queued before runs first. Not
// from the loop thread.
template <class App, class F>
auto on_loop(App& app, F f) -> decltype(f()) {
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto result = task->get_future();
  app.post([task] { (*task)(); });
  return result.get();
}

// The error text of a result; the empty text when it holds a value.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string() : r.error();
}

// `text` as a parameterised case's name (what gtest accepts: letters, digits and '_'); every
// other character becomes '_'. For INSTANTIATE_TEST_SUITE_P's name generator.
inline std::string case_name(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')))
      ch = '_';
  return out;
}

// The bytes of the file at `path`; the empty text when it cannot be read (a missing file
// included). For what a test checks, where a missing file shows as a wrong text.
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The lines of the text file at `path`, without their ends; none when it cannot be read.
inline std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace vorna::support

#ifndef _WIN32

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace vorna::support {

// A folder of the test's own: made under the system's temporary folder with a unique name
// (vorna-<tag>-XXXXXX) when constructed, removed with everything in it when destroyed (folders the
// test made read-only included; removal errors are ignored). Throws when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("vorna-" + std::string(tag) + "-XXXXXX"))
            .string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "cannot make " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // Read-only folders cannot be emptied: open them up first.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path as text, for the APIs that take one.
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

// For a case whose fixture needs a privilege (a mount needs root or CAP_SYS_ADMIN): where the test
// runs as root, as the README's test command does, a set-up that still fails fails the case;
// elsewhere the case is skipped with `why`, and ctest names each skipped case in its summary.
// Use in a test body (it returns from it), with gtest included.
#define VORNA_NEEDS_PRIVILEGE(why)                                             \
  do {                                                                         \
    if (::geteuid() == 0) {                                                    \
      FAIL() << (why) << " (as root)";                                         \
    } else {                                                                   \
      GTEST_SKIP() << (why) << ": this case needs root (skipped, not passed)"; \
    }                                                                          \
  } while (0)

// Runs `body` in a forked child and answers the text it returned. With `uid`, the child first
// becomes that user (its group the same, no other groups): "could not become <uid>" when it
// cannot. A child that does not end well adds " (the child ended badly)". The child leaves with
// _exit: nothing of this process's tear-down runs twice.
inline std::string in_child(const std::function<std::string()>& body,
                            std::optional<uid_t> uid = std::nullopt) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "no child";
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
                ::setresuid(*uid, *uid, *uid) != 0))
      report = "could not become " + std::to_string(*uid);
    else
      report = body();
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (the child ended badly)";
  return report;
}

// Sets (a value) or unsets (nullopt) an environment variable for its lifetime; the old value comes
// back when it is destroyed. Not for tests that run threads reading the environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vorna::support

#endif  // _WIN32
