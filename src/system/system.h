// The system seam: what the program asks of the operating system besides windows and sockets —
// the registry, known folders and the environment, files, and other processes. One implementation
// per platform — posix/ for Linux, windows/ for Windows (cross-built with mingw-w64 and tested
// under Wine, tests/win) — plus in-memory parts for unit tests.
//
// Every call may come from any thread; none of them keeps a lock of the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace vorna::system {

enum class RegistryRoot { CurrentUser, LocalMachine };

// Read-only access to registry keys. Paths use backslashes ("Software\\Classes\\..."); names
// compare ignoring ASCII case, as Windows does.
class Registry {
 public:
  virtual ~Registry() = default;
  // The names of the subkeys of `path`, in enumeration order; nullopt when the key cannot be
  // opened for reading.
  virtual std::optional<std::vector<std::string>> subkeys(RegistryRoot root,
                                                          std::string_view path) = 0;
  // A string value of the key; nullopt when the key or the value is missing or not a string.
  virtual std::optional<std::string> string_value(RegistryRoot root, std::string_view path,
                                                  std::string_view name) = 0;
};

// The registry of a system that has none (Linux): every key is missing.
class EmptyRegistry final : public Registry {
 public:
  std::optional<std::vector<std::string>> subkeys(RegistryRoot, std::string_view) override {
    return std::nullopt;
  }
  std::optional<std::string> string_value(RegistryRoot, std::string_view,
                                          std::string_view) override {
    return std::nullopt;
  }
};

// A registry in memory for tests (any thread). Subkeys enumerate in the order they were first
// created.
class MemoryRegistry final : public Registry {
 public:
  // Creates the key and its missing parents.
  void add_key(RegistryRoot root, std::string_view path) EXCLUDES(mu_);
  // Creates the key when needed and sets the string value.
  void set_string(RegistryRoot root, std::string_view path, std::string_view name,
                  std::string_view value) EXCLUDES(mu_);
  // Makes an existing key refuse to open (as a key without read access does).
  void deny(RegistryRoot root, std::string_view path) EXCLUDES(mu_);

  std::optional<std::vector<std::string>> subkeys(RegistryRoot root, std::string_view path) override
      EXCLUDES(mu_);
  std::optional<std::string> string_value(RegistryRoot root, std::string_view path,
                                          std::string_view name) override EXCLUDES(mu_);

 private:
  struct Key {
    std::string name;
    bool denied = false;
    std::vector<std::unique_ptr<Key>> children;  // in creation order
    std::vector<std::pair<std::string, std::string>> strings;
  };
  Key* find(RegistryRoot root, std::string_view path, bool create) REQUIRES(mu_);
  Mutex mu_;
  Key current_user_ GUARDED_BY(mu_);
  Key local_machine_ GUARDED_BY(mu_);
};

// The result of starting a packaged application through the application activation manager.
struct Activation {
  enum class Stage {
    Started,        // the application was activated
    CreateManager,  // the activation manager could not be created
    Activate,       // the manager refused the activation
  };
  Stage stage = Stage::Started;
  std::uint32_t hresult = 0;  // the failure code of that stage
};

// A program and its arguments, as handed to the operating system.
struct CommandLine {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

class System {
 public:
  virtual ~System() = default;

  virtual Registry& registry() = 0;

  // An environment variable; nullopt when it is not set.
  virtual std::optional<std::string> env(std::string_view name) = 0;
  // The per-user local application data folder (Windows: LOCALAPPDATA); nullopt when unknown.
  virtual std::optional<std::string> local_app_data() = 0;
  // The folder of installed programs (Windows: PROGRAMFILES); nullopt when there is none.
  virtual std::optional<std::string> program_files() = 0;
  // Whether `path` names an existing regular file (following links).
  virtual bool is_file(const std::string& path) = 0;

  virtual std::uint32_t process_id() = 0;

  // Whether a live process has one of these image names (Windows: "TradingView.exe"; on Linux the
  // process name). Processes that have ended but were not collected yet do not count. When the
  // list cannot be read the answer is false.
  virtual bool process_running(const std::vector<std::string>& names) = 0;
  // Asks every process with one of these names to end (politely: the program may clean up first),
  // or ends them at once with `force`. Failures are ignored: the caller checks process_running.
  virtual void stop_processes(const std::vector<std::string>& names, bool force) = 0;

  // Starts `program` with `args` on its own: no console window, standard streams connected to
  // nothing, not tied to this process's lifetime, no handle kept. It runs in `working_folder`,
  // or in this process's working folder when that is empty. Answers its process id. Errors carry
  // the system error text (a working folder that cannot be entered is one).
  virtual Result<std::uint32_t> spawn_detached(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::string& working_folder = {}) = 0;
  // Whether spawn_detached could start `program` as things are now: ok, or the system error text
  // such a start fails with (no such file, a folder, a file this user may not run; Windows: also
  // a file that is no program). It looks and starts nothing: the file may change before a start.
  virtual Status check_program(const std::string& program) = 0;
  // Runs `program` without a window and answers its standard output (invalid UTF-8 replaced by
  // U+FFFD). The empty text when it cannot be started. The wait is bounded: a program still
  // running after `limit` is ended and what it printed so far is the answer.
  virtual std::string run_hidden(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) = 0;

  // Starts a packaged application by its application user model id through the system's
  // application activation manager. Systems without one answer Stage::CreateManager with
  // REGDB_E_CLASSNOTREG.
  virtual Activation activate_application(std::string_view app_user_model_id,
                                          std::string_view arguments) = 0;
};

// The Windows command lines this system runs, as pure functions so that their exact text is
// tested on every platform.
// `tasklist /FI "IMAGENAME eq <image>" /NH`
CommandLine tasklist_command(std::string_view image);
// Whether tasklist's output names the image (compared in lower case).
bool tasklist_lists(std::string_view output, std::string_view image);
// `taskkill /IM <image>`, or with `force` `taskkill /F /IM <image>`.
CommandLine taskkill_command(std::string_view image, bool force);

// The code of an HRESULT as "0x" and eight lower-case hex digits.
std::string hresult_text(std::uint32_t hresult);

inline constexpr std::uint32_t kClassNotRegistered = 0x80040154;  // REGDB_E_CLASSNOTREG

}  // namespace vorna::system
