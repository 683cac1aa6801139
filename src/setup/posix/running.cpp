// Running copies on Linux: /proc/<pid>/exe names each process's program file.
#include "setup/running.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/fd.h"

namespace vorna::setup {

bool executable_in_use(const std::string& exe) {
  // This process's own program is busy because of this process: only others count then.
  struct stat file {
  }, self{};
  if (::stat(exe.c_str(), &file) == 0 && ::stat("/proc/self/exe", &self) == 0 &&
      file.st_dev == self.st_dev && file.st_ino == self.st_ino)
    return !processes_running(exe).empty();
  UniqueFd fd(::open(exe.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  return !fd && errno == ETXTBSY;
}

std::vector<int> processes_running(const std::string& exe) {
  std::vector<int> out;
  struct stat want {};
  if (::stat(exe.c_str(), &want) != 0) return out;
  UniqueDir dir(::opendir("/proc"));
  if (!dir) return out;
  const int self = ::getpid();
  while (const dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    // The link's target is the very file the process runs, even after a rename.
    struct stat running {};
    const std::string link = "/proc/" + std::string(entry->d_name) + "/exe";
    if (::stat(link.c_str(), &running) != 0) continue;  // gone, or not ours to look at
    if (running.st_dev == want.st_dev && running.st_ino == want.st_ino)
      out.push_back(static_cast<int>(pid));
  }
  return out;
}

Status stop_running_copies(const std::string& exe) {
  return stop_running_copies(StopSteps{
      [&] { return executable_in_use(exe); },
      [&] {
        for (int pid : processes_running(exe)) ::kill(pid, SIGKILL);
      },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  });
}

}  // namespace vorna::setup
