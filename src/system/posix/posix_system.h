// The system seam on Linux and other POSIX systems (the Windows stand-ins of the design notes):
// no registry, known folders from the environment and XDG, processes from /proc and signals.
#pragma once

#include <sys/types.h>

#include <optional>

#include "system/system.h"

namespace vorna::system {

class PosixSystem final : public System {
 public:
  struct Options {
    // When set, only processes descending from this one are seen by process_running,
    // stop_processes and find_processes. For tests that share the machine with other instances of
    // the same program; such a test makes itself a child subreaper so that processes orphaned
    // under it stay its descendants.
    std::optional<pid_t> only_descendants_of;
  };
  // The environment variable through which a test that starts the app gives only_descendants_of.
  static constexpr const char* kOnlyDescendantsOfVariable = "VORNA_ONLY_DESCENDANTS_OF";
  // The options `value` (that variable's value, or nullopt when it is not set) gives: no scope
  // when unset or empty, else a process id above 1. Error: "VORNA_ONLY_DESCENDANTS_OF is not a
  // process id: <value>".
  static Result<Options> options_from(const std::optional<std::string>& value);

  PosixSystem() : PosixSystem(Options{}) {}
  explicit PosixSystem(Options options) : options_(options) {}

  Registry& registry() override { return registry_; }
  std::optional<std::string> env(std::string_view name) override;
  // LOCALAPPDATA when set, else $XDG_DATA_HOME, else ~/.local/share.
  std::optional<std::string> local_app_data() override;
  // PROGRAMFILES when set; Linux has no such folder otherwise.
  std::optional<std::string> program_files() override;
  bool is_file(const std::string& path) override;
  std::uint32_t process_id() override;

  // Names are process names (/proc/PID/comm, at most 15 bytes: longer names compare by their
  // first 15). Only this user's processes (their real user id is this process's) are seen, also
  // by root: a user's app never stops another user's TradingView. Processes in state Z (ended,
  // waiting to be collected) are skipped.
  bool process_running(const std::vector<std::string>& names) override;
  // SIGTERM, or SIGKILL with `force`, to every live process with one of the names.
  void stop_processes(const std::vector<std::string>& names, bool force) override;
  // Runs the program in a new session made by an intermediate child that ends at once: the
  // program is not a session leader (it never gets a controlling terminal), is not our child, and
  // leaves no zombie of ours when it ends. Standard streams on /dev/null, signal mask and SIGPIPE
  // reset, other descriptors closed.
  Result<std::uint32_t> spawn_detached(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::string& working_folder = {}) override;
  // What execv would refuse: the program (searched on PATH when it has no '/') missing, not a
  // regular file (EACCES), or not executable for this process's effective user.
  Status check_program(const std::string& program) override;
  std::string run_hidden(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) override;
  Activation activate_application(std::string_view, std::string_view) override {
    return {Activation::Stage::CreateManager, kClassNotRegistered};
  }

  // Live processes of this user with one of the names, in ascending id order.
  std::vector<pid_t> find_processes(const std::vector<std::string>& names);

 private:
  Options options_;
  EmptyRegistry registry_;
};

}  // namespace vorna::system
