// persist_loop <desktop.json>: starts as the app does (load, which removes what interrupted saves
// left), then persists one state after the other (persist_state.h), continuing after the step the
// file held, until it is killed. Prints "ready" once loaded, so a test can kill it while it writes.
#include <cstdio>

#include "persist_state.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: persist_loop <desktop.json>\n");
    return 2;
  }
  const std::string path = argv[1];
  const vorna::shell::Saved loaded = vorna::shell::load(path);
  std::uint64_t step = vorna::fault::persist_step(loaded).value_or(0);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    auto persisted = vorna::shell::persist(path, vorna::fault::persist_state(++step));
    if (!persisted) {
      std::fprintf(stderr, "persist_loop: %s\n", persisted.error().c_str());
      return 1;
    }
  }
}
