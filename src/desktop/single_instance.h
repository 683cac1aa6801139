// The single-instance guard: the first start of the app owns a Unix socket (in a folder only the
// user can enter); a second start hands its arguments and working directory to it and ends.
// A socket left by a crashed instance is recovered; a peer of another user is refused.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vorna::desktop {

class SingleInstance {
 public:
  using SecondStart = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // `socket_path`: where the first instance listens. Answers the guard when this process is the
  // first, nullptr when the arguments were handed to a running instance.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& socket_path,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd);
  // The socket of the profile whose state lives in `config_dir`: $XDG_RUNTIME_DIR (else a 0700
  // folder in /tmp) + a name derived from the folder, so separate profiles run side by side.
  static std::string socket_path_for(const std::string& app_id, const std::string& config_dir);

  ~SingleInstance();
  // Starts accepting second starts; `on_second_start` runs on the guard's own thread.
  void serve(SecondStart on_second_start);

 private:
  SingleInstance(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void accept_loop();
  int fd_;
  std::string path_;
  int wake_[2] = {-1, -1};
  SecondStart on_second_start_;
  std::thread thread_;
};

}  // namespace vorna::desktop
