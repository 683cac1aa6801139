#include "system/posix/posix_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "base/fd.h"
#include "base/text.h"

// POSIX leaves this declaration to the program; run_hidden hands it on so that the child inherits
// our environment.
extern char** environ;

namespace vorna::system {
namespace {

constexpr std::size_t kCommLength = 15;  // TASK_COMM_LEN - 1

struct ProcStat {
  pid_t pid;
  pid_t ppid;
  char state;
  std::string comm;
};

// The first `limit` bytes of /proc/PID/<file> (one read: the kernel makes these files whole),
// or nullopt when the process has gone or the file cannot be read.
std::optional<std::string> read_proc(pid_t pid, const char* file, std::size_t limit) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(limit, '\0');
  const ssize_t n = ::read(fd.get(), text.data(), limit);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::optional<ProcStat> read_stat(pid_t pid) {
  const std::optional<std::string> read = read_proc(pid, "stat", 511);
  if (!read) return std::nullopt;
  const std::string_view text = *read;
  // "pid (comm) S ppid ...": comm may itself hold ')' and blanks, so take the last ')'.
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 4 >= text.size())
    return std::nullopt;
  ProcStat st;
  st.pid = pid;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  st.state = text[close + 2];
  st.ppid = static_cast<pid_t>(std::strtol(text.data() + close + 4, nullptr, 10));
  return st;
}

std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  UniqueDir dir(::opendir("/proc"));
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto st = read_stat(static_cast<pid_t>(pid))) out.push_back(std::move(*st));
  }
  return out;
}

// The real user id of the process (the first figure of /proc/PID/status's "Uid:" line), or
// nullopt when it has gone or cannot be read.
std::optional<uid_t> real_user_of(pid_t pid) {
  // "Uid:" comes within the first dozen lines, well inside the first 4 KiB.
  const std::optional<std::string> status = read_proc(pid, "status", 4096);
  if (!status) return std::nullopt;
  const std::size_t at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  const char* figure = status->c_str() + at + 5;
  char* end = nullptr;
  const unsigned long uid = std::strtoul(figure, &end, 10);
  if (end == figure) return std::nullopt;
  return static_cast<uid_t>(uid);
}

bool name_matches(const std::string& comm, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // The kernel cuts comm to 15 bytes, so the wanted name is cut too: "media-controller" is
    // compared as "media-controlle". Names have to differ within those bytes to be told apart.
    if (comm == std::string_view(name).substr(0, kCommLength)) return true;
  }
  return false;
}

// PATH search done before fork, so that the child only calls async-signal-safe functions.
std::string resolve_program(const std::string& program) {
  // A name with a slash is a path already and is not searched for, as in a shell.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry stands for the current folder: "/bin::/usr/bin" has one in the middle.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return program;
}

// The result points into program and args, so both must stay alive and unchanged while it is used.
// The closing null is what exec needs to find the end.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Reads exactly sizeof(int) bytes unless the writer closed first; answers how many arrived.
std::size_t read_int(int fd, int& value) {
  std::size_t got = 0;
  auto* p = reinterpret_cast<char*>(&value);
  while (got < sizeof value) {
    const ssize_t n = ::read(fd, p + got, sizeof value - got);
    // A signal can interrupt the read before a byte has come; that is not the end of the data.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void write_int(int fd, int value) {
  // Async-signal-safe; a short write cannot happen for 4 bytes on a pipe.
  [[maybe_unused]] const ssize_t n = ::write(fd, &value, sizeof value);
}

}  // namespace

Result<PosixSystem::Options> PosixSystem::options_from(const std::optional<std::string>& value) {
  if (!value || value->empty()) return Options{};
  long pid = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), pid);
  if (error != std::errc() || end != value->data() + value->size() || pid <= 1 ||
      pid > std::numeric_limits<pid_t>::max())
    return fail(std::string(kOnlyDescendantsOfVariable) + " is not a process id: " + *value);
  return Options{.only_descendants_of = static_cast<pid_t>(pid)};
}

std::optional<std::string> PosixSystem::env(std::string_view name) { return text::env(name); }

std::optional<std::string> PosixSystem::local_app_data() {
  // A variable that is set but empty counts as unset, here and below, so the next choice is tried.
  if (auto v = env("LOCALAPPDATA"); v && !v->empty()) return v;
  if (auto v = env("XDG_DATA_HOME"); v && !v->empty()) return v;
  if (auto home = env("HOME"); home && !home->empty()) return *home + "/.local/share";
  return std::nullopt;
}

std::optional<std::string> PosixSystem::program_files() {
  if (auto v = env("PROGRAMFILES"); v && !v->empty()) return v;
  return std::nullopt;
}

bool PosixSystem::is_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts; a folder or a missing path
  // does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint32_t PosixSystem::process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::vector<pid_t> PosixSystem::find_processes(const std::vector<std::string>& names) {
  const std::vector<ProcStat> procs = all_processes();
  std::unordered_map<pid_t, pid_t> parent;
  if (options_.only_descendants_of) {
    for (const auto& p : procs) parent[p.pid] = p.ppid;
  }
  const auto in_scope = [&](pid_t pid) {
    if (!options_.only_descendants_of) return true;
    const pid_t root = *options_.only_descendants_of;
    // Bounded walk: a table read while processes come and go may hold a cycle.
    for (std::size_t steps = 0; steps <= parent.size(); ++steps) {
      const auto it = parent.find(pid);
      if (it == parent.end()) return false;
      pid = it->second;
      if (pid == root) return true;
      if (pid <= 1) return false;
    }
    return false;
  };
  const uid_t user = ::getuid();
  std::vector<pid_t> out;
  for (const auto& p : procs) {
    if (p.state == 'Z' || p.state == 'X') continue;
    if (name_matches(p.comm, names) && in_scope(p.pid) && real_user_of(p.pid) == user)
      out.push_back(p.pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool PosixSystem::process_running(const std::vector<std::string>& names) {
  return !find_processes(names).empty();
}

void PosixSystem::stop_processes(const std::vector<std::string>& names, bool force) {
  // Signals are sent without waiting, so process_running may still answer true just afterwards. A
  // process that has ended meanwhile is passed over.
  for (pid_t pid : find_processes(names)) ::kill(pid, force ? SIGKILL : SIGTERM);
}

Result<std::uint32_t> PosixSystem::spawn_detached(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::string& working_folder) {
  const std::string path = resolve_program(program);
  std::vector<char*> argv = make_argv(path, args);
  int pid_pipe[2], err_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return fail(errno_text(errno));
  UniqueFd pid_read(pid_pipe[0]), pid_write(pid_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno_text(errno));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  const pid_t child = ::fork();
  if (child < 0) return fail(errno_text(errno));
  if (child == 0) {
    // Intermediate child: only async-signal-safe calls from here on.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      write_int(pid_pipe[1], -1);
      write_int(err_pipe[1], errno);
      ::_exit(0);
    }
    if (grandchild == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &dfl, nullptr);
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd < 0) {
        write_int(err_pipe[1], errno);
        ::_exit(127);
      }
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      // Descriptors of other threads (sockets, files) must not leak into the program; the error
      // pipe is already close-on-exec.
#ifdef SYS_close_range
      ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
      if (!working_folder.empty() && ::chdir(working_folder.c_str()) != 0) {
        write_int(err_pipe[1], errno);
        ::_exit(127);
      }
      ::execv(argv[0], argv.data());
      write_int(err_pipe[1], errno);
      ::_exit(127);
    }
    write_int(pid_pipe[1], static_cast<int>(grandchild));
    ::_exit(0);
  }
  pid_write.reset();
  err_write.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int grandchild = -1;
  if (read_int(pid_read.get(), grandchild) != sizeof grandchild) grandchild = -1;
  // The error pipe closes without data when exec succeeded (close-on-exec) and carries errno
  // when it failed.
  int code = 0;
  if (read_int(err_read.get(), code) == sizeof code) return fail(errno_text(code));
  if (grandchild <= 0) return fail(errno_text(ECHILD));
  return static_cast<std::uint32_t>(grandchild);
}

Status PosixSystem::check_program(const std::string& program) {
  const std::string path = resolve_program(program);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(errno_text(EACCES));  // as execv answers a folder
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return fail(errno_text(errno));
  return ok();
}

std::string PosixSystem::run_hidden(const std::string& program,
                                    const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = make_argv(program, args);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  out_write.reset();

  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{out_read.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(out_read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  // A program may close its output and go on running: the wait for its end is bounded too.
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    ::usleep(2000);
  }
  return text::replace_invalid_utf8(output);
}

}  // namespace vorna::system
