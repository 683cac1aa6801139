/*
 * Reads, writes and replaces whole files, and prepares the folders around them, on plain system
 * calls whose errno becomes the error text. Both forms of read_file and read_file_if_exists share
 * one read loop and differ in the size limit and in how they treat a missing file. A replacement
 * is written beside its target and renamed over it; the temporary name carries the writer's
 * process id, by which remove_stale_temporaries later tells leftovers from writes in progress.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "base/fd.h"
#include "base/thread_rule.h"

namespace vorna::fs {
namespace {
[[maybe_unused]] constexpr const char* kOffTheLoop =
    "files are read, written and flushed off the loop thread (the loop never waits on the disk)";
}  // namespace

// If write() takes 4 of 10 bytes, the next round offers the remaining 6. Empty input succeeds
// without a call.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// Works on the text alone: "a/b" gives "a", "/x" gives "/", "x" gives ".". A trailing slash counts
// as a separator, so "a/b/" gives "a/b".
std::string parent_path(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::string> link_target(std::string path) {
  for (int links = 0; links < 40; ++links) {
    struct stat st {};
    // A failed lstat ends the walk as a success, which is how a link to a file not made yet yields
    // that file's name.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string to(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
    if (n < 0) return fail(errno_text(errno));
    // readlink adds no terminating zero; its count is the length of the target.
    to.resize(static_cast<size_t>(n));
    // A link /a/b that holds "c" leads to /a/c, while one that holds "/c" leads to /c.
    path = to.starts_with('/') ? to : join(parent_path(path), to);
  }
  return fail(errno_text(ELOOP));
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

namespace {

// The whole file, or the errno of the call that failed (EFBIG past `max_bytes`).
std::expected<std::string, int> read_whole(const std::string& path,
                                           std::uint64_t max_bytes = UINT64_MAX) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return std::unexpected(errno);
  struct stat st {};
  std::string out;
  // The size serves for an early refusal and to reserve memory. The loop below reads to the end
  // whatever it says, since some files, such as those in /proc, report 0.
  if (::fstat(f.get(), &st) == 0 && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(EFBIG);
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    // Checked before the append, so `out` stays within the limit even when the file grows during
    // the read.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return std::unexpected(EFBIG);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  VORNA_THREAD_RULE(!on_a_loop_thread(), kOffTheLoop);
  auto r = read_whole(path);
  if (!r) return fail(errno_text(r.error()));
  return std::move(*r);
}

Result<std::string> read_file(const std::string& path, std::uint64_t max_bytes) {
  VORNA_THREAD_RULE(!on_a_loop_thread(), kOffTheLoop);
  auto r = read_whole(path, max_bytes);
  if (!r) return fail(errno_text(r.error()));
  return std::move(*r);
}

Result<std::optional<std::string>> read_file_if_exists(const std::string& path) {
  VORNA_THREAD_RULE(!on_a_loop_thread(), kOffTheLoop);
  auto r = read_whole(path);
  if (!r && r.error() == ENOENT) return std::nullopt;
  if (!r) return fail(errno_text(r.error()));
  return std::optional<std::string>(std::move(*r));
}

Status create_directories(const std::string& path) {
  if (path.empty()) return ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(system_error_text("not a folder: " + path, ENOTDIR));
  }
  std::string parent = parent_path(path);
  // The recursion ends at the nearest existing folder, or at a path that is its own parent, such
  // as "/". With just /a present, "/a/b/c" makes /a/b first, then /a/b/c.
  if (parent != path) {
    if (auto r = create_directories(parent); !r) return r;
  }
  // EEXIST is no error here: another process may have made the folder since the stat above.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  return ok();
}

Status private_folder(const std::string& path) {
  if (auto made = create_directories(path); !made) return made;
  struct stat st {};
  // lstat looks at the link itself; stat would report the folder behind it and the next check
  // could not fire.
  if (::lstat(path.c_str(), &st) != 0) return fail(errno_text(errno));
  if (S_ISLNK(st.st_mode)) return fail(path + " is a link");
  if (!S_ISDIR(st.st_mode)) return fail(system_error_text("not a folder: " + path, ENOTDIR));
  if (st.st_uid != ::geteuid()) return fail(path + " belongs to another user");
  // Mode 0750 leaves 050 under this mask and is refused; 0700 leaves 0 and passes.
  if ((st.st_mode & 077) != 0) return fail(path + " is open to others");
  return ok();
}

std::string cache_home() {
  const char* set = std::getenv("XDG_CACHE_HOME");
  if (set && *set == '/') return set;
  const char* home = std::getenv("HOME");
  // With HOME unset or empty the answer is "/.cache".
  return join(home && *home ? home : "/", ".cache");
}

Status write_file_atomic(const std::string& path, std::string_view bytes) {
  VORNA_THREAD_RULE(!on_a_loop_thread(), kOffTheLoop);
  const std::string dir = parent_path(path);
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::random_device rd;
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  // O_EXCL makes a name already taken an error, so no existing file is overwritten.
  UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!f) return fail(errno_text(errno));
  // The error text is built as the argument, before unlink can change errno.
  auto cleanup = [&](Status s) {
    ::unlink(tmp.c_str());
    return s;
  };
  if (auto r = write_all(f.get(), bytes); !r) return cleanup(r);
  // Flushed before the rename; otherwise a crash could leave the new name on a file whose data
  // never reached the disk.
  if (::fsync(f.get()) != 0) return cleanup(fail(errno_text(errno)));
  // release() gives up ownership first, so the descriptor is not closed a second time, and a
  // failure of close can still be reported.
  if (::close(f.release()) != 0) return cleanup(fail(errno_text(errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(fail(errno_text(errno)));
  sync_folder(dir);  // the rename is durable only once the folder is flushed
  return ok();
}

void sync_folder(const std::string& dir) {
  VORNA_THREAD_RULE(!on_a_loop_thread(), kOffTheLoop);
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
}

std::size_t remove_stale_temporaries(const std::string& path) {
  const std::string dir = parent_path(path);
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  const std::string prefix = path.substr(path.find_last_of('/') + 1) + ".tmp-";
  UniqueDir folder(::opendir(dir.c_str()));
  if (!folder) return 0;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(folder.get())) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    // "<pid>-<n>": the writer's process id first.
    const std::string_view rest = name.substr(prefix.size());
    long pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc{} || end == rest.data() || end == rest.data() + rest.size() || *end != '-')
      continue;
    // Signal 0 sends nothing and just tests whether the process exists; EPERM means it does but
    // belongs to another user. Zero and negative ids are kept from kill, where they address
    // process groups.
    if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
    stale.emplace_back(name);
  }
  std::size_t removed = 0;
  // Unlinked after the listing is complete, so the folder does not change under readdir.
  for (const auto& name : stale) removed += ::unlink(join(dir, name).c_str()) == 0;
  return removed;
}

}  // namespace vorna::fs
