// The Windows forms of file.h's reads and atomic replacement, for what the desktop backend keeps
// (the window-state store): paths are UTF-8 and take either slash; a replacement is a temporary
// file beside the target, flushed, then moved over it with MoveFileExW (write-through). What only
// POSIX has (private_folder's owner check, link_target, write_all on a descriptor) is not here.
#include "base/file.h"

#include <windows.h>

#include <charconv>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "base/thread_rule.h"

namespace vorna::fs {

namespace {

constexpr const char* kOffTheLoop = "files are read, written and flushed off the loop thread";

// The char8_t string tells std::filesystem that the bytes are UTF-8. A plain std::string would be
// read in the process's ANSI code page, and names outside ASCII would come out wrong.
std::filesystem::path native(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// The system's message for a Win32 code, as UTF-8 and without the full stop and line end such
// messages carry.
std::string win_text(DWORD code) {
  wchar_t* raw = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  // On failure `raw` stays null and `n` is 0, so the text is empty and "error" stands in for it
  // below. Otherwise the buffer belongs to us and goes back through LocalFree.
  std::wstring text(raw ? raw : L"", n);
  if (raw) ::LocalFree(raw);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.'))
    text.pop_back();
  // The first call only measures; the second fills a string of exactly that size.
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr,
                                   nullptr);
  std::string out(size_t(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr,
                        nullptr);
  if (out.empty()) out = "error";
  return system_error_text(out, int(code));
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// While the handle is open others may open the file for reading, but not for writing or deletion.
UniqueHandle open(const std::string& path, DWORD access, DWORD disposition) {
  HANDLE h = ::CreateFileW(native(path).c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null; turning it into null
  // lets callers test with `!f`.
  return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// The whole file, or the Win32 error of the call that failed (ERROR_FILE_TOO_LARGE past
// `max_bytes`).
std::expected<std::string, DWORD> read_whole(const std::string& path,
                                             std::uint64_t max_bytes = UINT64_MAX) {
  UniqueHandle f = open(path, GENERIC_READ, OPEN_EXISTING);
  if (!f) return std::unexpected(::GetLastError());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(f.get(), &size)) return std::unexpected(::GetLastError());
  // Refuses an oversized file before reading any of it.
  if (std::uint64_t(size.QuadPart) > max_bytes) return std::unexpected(DWORD(ERROR_FILE_TOO_LARGE));
  std::string out;
  char chunk[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), chunk, sizeof chunk, &n, nullptr))
      return std::unexpected(::GetLastError());
    if (n == 0) return out;
    out.append(chunk, n);
    // Checked again on what was really read, since the file can grow after its size was taken. The
    // excess held is at most one chunk.
    if (out.size() > max_bytes) return std::unexpected(DWORD(ERROR_FILE_TOO_LARGE));
  }
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Cuts at the last slash of either kind: "d/e\f" gives "d/e", a bare name gives ".", and "/a"
// keeps its root slash.
std::string parent_path(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

// An empty `a` returns `b` unchanged; adding a slash there would turn a relative path into one
// from the root.
std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (is_slash(a.back())) return a + b;
  return a + "/" + b;
}

Result<std::string> read_file(const std::string& path) {
  VORNA_THREAD_RULE(!on_a_loop_thread(), kOffTheLoop);
  auto r = read_whole(path);
  if (!r) return fail(win_text(r.error()));
  return std::move(*r);
}

Result<std::string> read_file(const std::string& path, std::uint64_t max_bytes) {
  VORNA_THREAD_RULE(!on_a_loop_thread(), kOffTheLoop);
  auto r = read_whole(path, max_bytes);
  if (!r) return fail(win_text(r.error()));
  return std::move(*r);
}

Result<std::optional<std::string>> read_file_if_exists(const std::string& path) {
  VORNA_THREAD_RULE(!on_a_loop_thread(), kOffTheLoop);
  auto r = read_whole(path);
  // A missing file and a missing folder on the way to it both mean "not there". Other errors, such
  // as denied access, stay errors, so they are not mistaken for a file never written.
  if (!r && (r.error() == ERROR_FILE_NOT_FOUND || r.error() == ERROR_PATH_NOT_FOUND))
    return std::nullopt;
  if (!r) return fail(win_text(r.error()));
  return std::optional<std::string>(std::move(*r));
}

Status create_directories(const std::string& path) {
  if (path.empty()) return ok();
  std::error_code ec;
  std::filesystem::create_directories(native(path), ec);
  if (ec) return fail(system_error_text(ec.message(), ec.value()));
  // A path already taken by something other than a folder ends as a failure here.
  if (!std::filesystem::is_directory(native(path), ec))
    return fail(system_error_text("not a folder: " + path, ERROR_DIRECTORY));
  return ok();
}

// The target is untouched until the final move, so a failure before it leaves the old content in
// place. The folder must already exist, and empty `bytes` produce an empty file.
Status write_file_atomic(const std::string& path, std::string_view bytes) {
  VORNA_THREAD_RULE(!on_a_loop_thread(), kOffTheLoop);
  std::random_device rd;
  // remove_stale_temporaries recognizes leftovers by this form, "<path>.tmp-<pid>-<n>"; change
  // both together.
  const std::string tmp =
      path + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(rd());
  // CREATE_NEW fails if the name exists, so two writers cannot share one temporary.
  UniqueHandle f = open(tmp, GENERIC_WRITE, CREATE_NEW);
  if (!f) return fail(win_text(::GetLastError()));
  // The error code arrives as an argument, read before the calls here can overwrite it. The handle
  // is closed first, because the file cannot be deleted while it is open without delete sharing.
  auto cleanup = [&](DWORD code) -> Status {
    f.reset();
    ::DeleteFileW(native(tmp).c_str());
    return fail(win_text(code));
  };
  while (!bytes.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB.
    DWORD ask = DWORD(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(f.get(), bytes.data(), ask, &n, nullptr)) return cleanup(::GetLastError());
    bytes.remove_prefix(n);
  }
  // Flushed before the move, so that the target's name does not come to stand for data that has
  // not reached the disk.
  if (!::FlushFileBuffers(f.get())) return cleanup(::GetLastError());
  // The move needs the temporary closed, as its handle does not share deletion.
  f.reset();
  if (!::MoveFileExW(native(tmp).c_str(), native(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return cleanup(::GetLastError());
  return ok();
}

// The move is written through: nothing more to flush.
void sync_folder(const std::string&) {}

// Deletes temporaries of `path` left by writers that have ended, and returns how many were
// removed. This process counts as running, so its own are kept.
std::size_t remove_stale_temporaries(const std::string& path) {
  const std::string dir = parent_path(path);
  // For "d/state" the prefix is "state.tmp-". Without a slash, npos + 1 wraps to 0 and the whole
  // path is the name.
  const std::string prefix = path.substr(path.find_last_of("/\\") + 1) + ".tmp-";
  std::error_code ec;
  // Gathered first and deleted afterwards, so the folder is not changed while it is being listed.
  std::vector<std::filesystem::path> stale;
  for (const auto& entry : std::filesystem::directory_iterator(native(dir), ec)) {
    const std::u8string u8 = entry.path().filename().u8string();
    const std::string name(u8.begin(), u8.end());
    if (!name.starts_with(prefix)) continue;
    // "<pid>-<n>": the writer's process id first.
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    unsigned long pid = 0;
    const auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // At least one digit and then "-" are required: "12-7" passes, while "12", "-7" and "x-7" are
    // left alone.
    if (err != std::errc{} || end == rest.data() || end == rest.data() + rest.size() || *end != '-')
      continue;
    if (HANDLE p = ::OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid))) {
      // An ended process can still be opened while someone holds a handle to it, so opening it
      // proves nothing. The zero wait times out only if it is still running.
      const bool running = ::WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
      ::CloseHandle(p);
      if (running) continue;
    }
    stale.push_back(entry.path());
  }
  std::size_t removed = 0;
  // remove() answers false when nothing was deleted, so only real deletions are counted, and a
  // failure does not stop the rest.
  for (const auto& p : stale) removed += std::filesystem::remove(p, ec);
  return removed;
}

}  // namespace vorna::fs
