// The system seam on Windows: the registry, known folders, processes through the Win32 API, and
// the other Windows facilities the setup and the shell need (the sharing-violation test of a
// running executable, the build number, the message box, shortcuts, the compositor calls).
//
// Threads: any, unless a function says otherwise. Texts are UTF-8 on our side; the conversion to
// and from UTF-16 happens inside this layer only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "system/system.h"

namespace vorna::system::windows {

// A registry value as stored.
struct RegistryData {
  enum class Type { Sz, ExpandSz, MultiSz, Dword, Other };
  Type type = Type::Other;
  std::string text;                  // Sz as stored; ExpandSz with its variables expanded
  std::vector<std::string> strings;  // MultiSz
  std::uint32_t dword = 0;           // Dword
};

// The registry of this machine. HKEY_LOCAL_MACHINE is only read; writes go to HKEY_CURRENT_USER.
class WindowsRegistry final : public Registry {
 public:
  std::optional<std::vector<std::string>> subkeys(RegistryRoot root,
                                                  std::string_view path) override;
  // REG_SZ as stored, REG_EXPAND_SZ with its %VARIABLES% expanded; any other type is no string.
  std::optional<std::string> string_value(RegistryRoot root, std::string_view path,
                                          std::string_view name) override;

  // A value of any type; nullopt when the key or the value is missing.
  std::optional<RegistryData> value(RegistryRoot root, std::string_view path,
                                    std::string_view name);
  // The value names of a key in enumeration order (the default value as ""); nullopt when the key
  // cannot be opened.
  std::optional<std::vector<std::string>> value_names(RegistryRoot root, std::string_view path);

  // Sets a value under HKEY_CURRENT_USER, creating the key and its parents. Errors: the system
  // error text.
  Status set_string(std::string_view path, std::string_view name, std::string_view text);
  Status set_dword(std::string_view path, std::string_view name, std::uint32_t value);
  // Deletes a key under HKEY_CURRENT_USER with all its subkeys and values. A missing key is done.
  Status delete_tree(std::string_view path);
  // Deletes one value of a key under HKEY_CURRENT_USER; a missing key or value is done.
  Status delete_value(std::string_view path, std::string_view name);
};

// The folders the program asks the shell for.
enum class KnownFolder { LocalAppData, RoamingAppData, Desktop, ProgramFiles, Temp };
// The folder without a trailing separator (Temp comes from GetTempPathW, the others from
// SHGetKnownFolderPath); nullopt when the system has none.
std::optional<std::string> known_folder(KnownFolder folder);

// One command line from a program and its arguments, quoted so that CommandLineToArgvW and the C
// runtime read back exactly these arguments.
std::string command_line(const std::string& program, const std::vector<std::string>& args);

class WindowsSystem final : public System {
 public:
  // How processes are listed and ended by image name.
  enum class ProcessQuery {
    // The system programs, as the product runs them: `tasklist` read for the image name, `taskkill`
    // to end (with /F when forced). A tasklist that cannot run (or prints nothing, as Wine's stub
    // does) means not running.
    Commands,
    // A Toolhelp32 snapshot, and TerminateProcess for the forced end (the polite one still asks
    // through taskkill). Needs no program of the system.
    Toolhelp,
  };
  struct Options {
    ProcessQuery processes = ProcessQuery::Commands;
  };
  WindowsSystem() : WindowsSystem(Options{}) {}
  explicit WindowsSystem(Options options) : options_(options) {}

  Registry& registry() override { return registry_; }
  WindowsRegistry& windows_registry() { return registry_; }
  std::optional<std::string> env(std::string_view name) override;
  // The shell's Local AppData folder.
  std::optional<std::string> local_app_data() override;
  std::optional<std::string> program_files() override;
  bool is_file(const std::string& path) override;
  std::uint32_t process_id() override;

  // Image names compare ignoring case ("tradingview.exe" finds TradingView.exe); listed as
  // Options::processes says.
  bool process_running(const std::vector<std::string>& names) override;
  // Polite: `taskkill /IM <name>` for each name (a close request). Forced: `taskkill /F /IM` for
  // each name, or with ProcessQuery::Toolhelp TerminateProcess on every process find_processes
  // answers.
  void stop_processes(const std::vector<std::string>& names, bool force) override;
  // Programs named without a folder ("taskkill") are searched for as Windows searches a command
  // line's first word; others are taken as the path they are.
  // CreateProcessW with DETACHED_PROCESS and a new process group, no handles inherited, in the
  // working folder when one is given.
  Result<std::uint32_t> spawn_detached(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::string& working_folder = {}) override;
  // What CreateProcessW would refuse: the program (a bare name searched for with SearchPathW and
  // ".exe") missing, a folder (ERROR_ACCESS_DENIED), a file this user may not read and run, or a
  // file that does not begin as a program image does (ERROR_BAD_EXE_FORMAT).
  Status check_program(const std::string& program) override;
  // CreateProcessW with CREATE_NO_WINDOW; standard output through a pipe, standard input and
  // error on NUL.
  std::string run_hidden(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) override;
  // IApplicationActivationManager::ActivateApplication.
  Activation activate_application(std::string_view app_user_model_id,
                                  std::string_view arguments) override;

  // Process ids of live processes of this user (their token's user is this process's) with one of
  // the image names, from a Toolhelp32 snapshot: an administrator's forced stop never ends another
  // user's copy.
  std::vector<std::uint32_t> find_processes(const std::vector<std::string>& names);

 private:
  Options options_;
  WindowsRegistry registry_;
};

// Whether opening `path` for writing fails with a sharing violation (error 32), as it does for
// the file of a running program. A missing file, or any other failure, is not in use.
bool sharing_violation(const std::string& path);

// The Windows build number from RtlGetVersion (not subject to the compatibility shims of
// GetVersionEx); 0 when it cannot be read.
std::uint32_t build_number();

// The system's modal message box without owner, caption "VORNA Setup". Blocks the caller until
// it is closed; answers whether the user chose OK.
enum class BoxKind { Error, Information, Question };  // Question: OK and Cancel
bool message_box(const std::string& text, BoxKind kind);

// A shortcut file (.lnk) and what it points to.
struct Shortcut {
  std::string path;  // the .lnk file
  std::string target;
  std::string working_folder;
  std::string icon;  // the icon's file; index 0
  std::string description;
};
// Writes the shortcut through IShellLinkW and IPersistFile (replacing a file there). Errors:
// "<the call> failed: HRESULT 0x........".
Status write_shortcut(const Shortcut& shortcut);
// The target path a shortcut file names. Errors as write_shortcut's.
Result<std::string> shortcut_target(const std::string& lnk);

// The compositor calls of the window material, on a real window handle.
// DwmSetWindowAttribute with a 32-bit value: its HRESULT.
std::int32_t dwm_set_window_attribute(std::uint64_t hwnd, std::uint32_t attribute,
                                      std::int32_t value);
// SetWindowCompositionAttribute (looked up in user32.dll) with the acrylic blur-behind accent
// policy; false when the function is missing or refuses.
bool set_acrylic_accent(std::uint64_t hwnd);

}  // namespace vorna::system::windows
