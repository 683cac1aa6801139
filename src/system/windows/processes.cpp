// Processes through the Win32 API: starts, the Toolhelp32 process list, ending.

#include <thread>
#include <vector>

#include "base/text.h"
#include "system/windows/win.h"
#include "system/windows/windows_system.h"

namespace vorna::system::windows {
namespace {

// The quoting rules of CommandLineToArgvW: backslashes are literal unless they precede a quote;
// an argument with a blank, a tab or a quote (or none at all) is enclosed in quotes, its quotes
// escaped and the backslashes before them and before the closing quote doubled.
void append_quoted(std::string& out, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    out += arg;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
}

bool name_matches(std::wstring_view image, const std::vector<std::wstring>& names) {
  for (const auto& name : names) {
    if (::CompareStringOrdinal(image.data(), static_cast<int>(image.size()), name.data(),
                               static_cast<int>(name.size()), TRUE) == CSTR_EQUAL)
      return true;
  }
  return false;
}

// The TOKEN_USER of a process (its user's SID), or nothing when the process is gone or its token
// is not ours to read (another user's, for a user who is no administrator).
std::vector<BYTE> token_user(HANDLE process) {
  HANDLE opened = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &opened)) return {};
  const UniqueHandle token(opened);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> user(size);
  if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return {};
  return user;
}

// Whether the process `id` runs as the user whose TOKEN_USER is `own`.
bool same_user(DWORD id, std::vector<BYTE>& own) {
  const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  if (!process) return false;
  std::vector<BYTE> theirs = token_user(process.get());
  return !theirs.empty() && ::EqualSid(reinterpret_cast<TOKEN_USER*>(theirs.data())->User.Sid,
                                       reinterpret_cast<TOKEN_USER*>(own.data())->User.Sid);
}

std::vector<std::wstring> widen_all(const std::vector<std::string>& names) {
  std::vector<std::wstring> out;
  for (const auto& n : names) out.push_back(widen(n));
  return out;
}

// A program named without a folder ("taskkill"), which is searched for as Windows searches a
// command line's first word.
bool bare_name(const std::string& program) {
  return program.find_first_of("\\/") == std::string::npos;
}

struct Started {
  UniqueHandle process;
  DWORD id = 0;
};

// CreateProcessW with `flags`; the thread handle is closed at once.
Result<Started> start(const std::string& program, const std::vector<std::string>& args, DWORD flags,
                      STARTUPINFOW& startup, bool inherit, const std::string& working_folder = {}) {
  std::wstring line = widen(command_line(program, args));
  // A bare name ("taskkill", "powershell") is searched for as the command line's first word
  // (the system folders and PATH, ".exe" added); a path is taken as it is.
  const bool bare = bare_name(program);
  const std::wstring application = bare ? std::wstring() : widen(program);
  const std::wstring folder = widen(working_folder);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(bare ? nullptr : application.c_str(), line.data(), nullptr, nullptr,
                        inherit, flags | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &info))
    return fail(win_error_text(::GetLastError()));
  UniqueHandle thread(info.hThread);
  return Started{UniqueHandle(info.hProcess), info.dwProcessId};
}

}  // namespace

std::string command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string out;
  // The program name is read up to the next quote by the C runtime, without escapes: quotes only.
  if (!program.empty() && program.find_first_of(" \t") == std::string::npos)
    out = program;
  else
    out = '"' + program + '"';
  for (const auto& arg : args) {
    out += ' ';
    append_quoted(out, arg);
  }
  return out;
}

std::optional<std::string> WindowsSystem::env(std::string_view name) {
  const std::wstring wname = widen(name);
  for (DWORD size = 256;;) {
    std::wstring value(size, L'\0');
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < size) {
      value.resize(n);
      return narrow(value);
    }
    size = n;  // too small: n is the size needed, terminator included
  }
}

bool WindowsSystem::is_file(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::uint32_t WindowsSystem::process_id() { return ::GetCurrentProcessId(); }

std::vector<std::uint32_t> WindowsSystem::find_processes(const std::vector<std::string>& names) {
  std::vector<std::uint32_t> ids;
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return ids;
  std::vector<BYTE> own = token_user(::GetCurrentProcess());
  if (own.empty()) return ids;
  const auto wide = widen_all(names);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (name_matches(entry.szExeFile, wide) && same_user(entry.th32ProcessID, own))
      ids.push_back(entry.th32ProcessID);
  }
  return ids;
}

bool WindowsSystem::process_running(const std::vector<std::string>& names) {
  if (options_.processes == ProcessQuery::Toolhelp) return !find_processes(names).empty();
  for (const auto& name : names) {
    const CommandLine list = tasklist_command(name);
    if (tasklist_lists(run_hidden(list.program, list.args, std::chrono::seconds(10)), name))
      return true;
  }
  return false;
}

void WindowsSystem::stop_processes(const std::vector<std::string>& names, bool force) {
  if (force && options_.processes == ProcessQuery::Toolhelp) {
    for (const std::uint32_t id : find_processes(names)) {
      UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, id));
      if (process) ::TerminateProcess(process.get(), 1);
    }
    return;
  }
  for (const auto& name : names) {
    const CommandLine kill = taskkill_command(name, force);
    (void)run_hidden(kill.program, kill.args, std::chrono::seconds(10));
  }
}

Result<std::uint32_t> WindowsSystem::spawn_detached(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const std::string& working_folder) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  auto started = start(program, args, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, startup, false,
                       working_folder);
  if (!started) return fail(started.error());
  return static_cast<std::uint32_t>(started->id);
}

Status WindowsSystem::check_program(const std::string& program) {
  std::wstring path = widen(program);
  if (bare_name(program)) {
    std::wstring found(MAX_PATH, L'\0');
    const DWORD n = ::SearchPathW(nullptr, path.c_str(), L".exe", MAX_PATH, found.data(), nullptr);
    if (n == 0) return fail(win_error_text(::GetLastError()));
    if (n >= MAX_PATH) return fail(win_error_text(ERROR_FILENAME_EXCED_RANGE));
    path.assign(found.data(), n);
  }
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(win_error_text(::GetLastError()));
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail(win_error_text(ERROR_ACCESS_DENIED));
  // A running program's file may be read and run by others: nothing is locked out by this.
  UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_DATA | FILE_EXECUTE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(win_error_text(::GetLastError()));
  char magic[2] = {};
  DWORD got = 0;
  if (!::ReadFile(file.get(), magic, sizeof magic, &got, nullptr) || got != sizeof magic ||
      magic[0] != 'M' || magic[1] != 'Z')
    return fail(win_error_text(ERROR_BAD_EXE_FORMAT));
  return ok();
}

std::string WindowsSystem::run_hidden(const std::string& program,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return {};
  UniqueHandle reader(read_end);
  UniqueHandle writer(write_end);
  ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);  // only the child's end goes
  UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                                 nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul.get();
  startup.hStdOutput = writer.get();
  startup.hStdError = nul.get();
  auto started = start(program, args, CREATE_NO_WINDOW, startup, true);
  writer.reset();  // the child's copy is the only writer now: its end is our end of file
  nul.reset();
  if (!started) return {};

  // Polled, not read blocking: a grandchild that inherited the pipe cannot hold us past the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[4096];
  auto drain = [&] {
    for (;;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr)) return false;
      if (available == 0) return true;
      DWORD got = 0;
      if (!::ReadFile(reader.get(), buf, std::min<DWORD>(available, sizeof buf), &got, nullptr) ||
          got == 0)
        return false;
      out.append(buf, got);
    }
  };
  for (;;) {
    const bool open = drain();
    const bool ended = ::WaitForSingleObject(started->process.get(), 0) == WAIT_OBJECT_0;
    if (ended || !open) {
      if (open) drain();  // what it wrote just before it ended
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::TerminateProcess(started->process.get(), 1);
      ::WaitForSingleObject(started->process.get(), 1000);
      drain();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return text::replace_invalid_utf8(out);
}

}  // namespace vorna::system::windows
