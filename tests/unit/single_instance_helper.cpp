// A start of a program guarded by SingleInstance, for tests that race real processes.
//
//   single_instance_helper <socket> <record file> <expected hand-overs> <timeout ms> [args...]
//   single_instance_helper --for <app id> <config dir> <record file> ... (the same from there)
//
// With --for the socket is the one SingleInstance::socket_path_for chooses in this environment.
// The guard is acquired with [args...] (the first of them standing for the program path). A
// second start hands over and exits 0. The first serves until it has taken <expected hand-overs>
// argument lists or the timeout has passed, appending each list to <record file> as one JSON line,
// and exits 10 (11 when the timeout ended it). A failure to acquire exits 2 with the error text.
//
// With VORNA_SI_READY_FD and VORNA_SI_GATE_FD set (inherited descriptors), it writes one byte to
// the first once it is loaded and then waits until the second reads end of file, so that a test
// can release many starts into acquire() at the same moment.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "desktop/linux/single_instance.h"

int main(int argc, char** argv) {
  std::string socket;
  if (argc > 3 && std::string(argv[1]) == "--for") {
    auto chosen = vorna::desktop::SingleInstance::socket_path_for(argv[2], argv[3]);
    if (!chosen) {
      std::cerr << chosen.error() << "\n";
      return 2;
    }
    socket = *chosen;
    argv += 2;  // the config folder stands where the socket would
    argc -= 2;
  } else if (argc > 1) {
    socket = argv[1];
  }
  if (argc < 5) {
    std::cerr
        << "usage: single_instance_helper <socket> <record> <expected> <timeout ms> [args...]\n";
    return 64;
  }
  const std::string record = argv[2];
  const size_t expected = std::strtoul(argv[3], nullptr, 10);
  const auto timeout = std::chrono::milliseconds(std::strtol(argv[4], nullptr, 10));
  std::vector<std::string> args(argv + 5, argv + argc);

  const char* ready = std::getenv("VORNA_SI_READY_FD");
  const char* gate = std::getenv("VORNA_SI_GATE_FD");
  if (ready && gate) {
    char x = 1;
    (void)!::write(std::atoi(ready), &x, 1);
    ::close(std::atoi(ready));
    while (::read(std::atoi(gate), &x, 1) > 0) {
    }
    ::close(std::atoi(gate));
  }

  auto guard = vorna::desktop::SingleInstance::acquire(socket, args, "/");
  if (!guard) {
    std::cerr << guard.error() << "\n";
    return 2;
  }
  if (!*guard) return 0;

  std::mutex mu;
  std::condition_variable cv;
  size_t taken = 0;
  std::ofstream out(record, std::ios::app);
  (*guard)->serve([&](std::vector<std::string> handed, std::string) {
    std::lock_guard l(mu);
    out << nlohmann::json(handed).dump() << "\n" << std::flush;
    ++taken;
    cv.notify_all();
  });
  std::unique_lock l(mu);
  bool all = cv.wait_for(l, timeout, [&] { return taken >= expected; });
  l.unlock();
  guard->reset();
  return all ? 10 : 11;
}
