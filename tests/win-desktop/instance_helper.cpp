// A start of a program guarded by the Windows single-instance guard, for tests that race real
// processes under Wine:
//   instance_helper <app id> <config dir> <out file> <expected hand-overs> [args...]
//   instance_helper --links <out file> [args...]   (the links of this start, one a line)
// The hand-over carries [this program, args...] and the working folder. Handed over: exits 0, as
// the app does. First: writes "<out file>.ready" once it serves, appends one line per hand-over
// to the out file (the hand-over message) and one per diagnostics line ("diag: <line>"), and
// exits 3 after the expected number of hand-overs (0: serves until it is killed). An error: the
// line "error: <text>" in the out file, exit 2.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/windows/registrars.h"
#include "desktop/windows/single_instance.h"
#include "setup/windows_forms.h"

namespace {

std::mutex mu;
std::condition_variable cv;
int handed = 0;

void append(const std::string& path, const std::string& line) {
  std::lock_guard lock(mu);
  FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return;
  std::fputs((line + "\n").c_str(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  using vorna::desktop::windows::SingleInstance;
  if (argc >= 3 && std::string(argv[1]) == "--links") {
    auto own = vorna::desktop::windows::own_arguments();
    if (!own) return 2;
    for (const auto& link :
         vorna::desktop::pick_links(*own, std::string(vorna::setup::windows::kScheme)))
      append(argv[2], link);
    return 0;
  }
  if (argc < 5) {
    std::fputs("usage: instance_helper <app id> <config dir> <out> <expected> [args...]\n", stderr);
    return 64;
  }
  const std::string out = argv[3];
  const int expected = std::atoi(argv[4]);
  // As the app takes them: UTF-8 from the UTF-16 command line.
  auto own = vorna::desktop::windows::own_arguments();
  if (!own || own->size() != static_cast<size_t>(argc)) return 2;
  std::vector<std::string> args = {(*own)[0]};
  args.insert(args.end(), own->begin() + 5, own->end());
  auto names = SingleInstance::names_for(argv[1], argv[2]);
  if (!names) {
    append(out, "error: " + names.error());
    return 2;
  }
  auto guard = SingleInstance::acquire(*names, args, "C:\\work");
  if (!guard) {
    append(out, "error: " + guard.error());
    return 2;
  }
  if (!*guard) return 0;
  (*guard)->serve(
      [&](std::vector<std::string> got, std::string cwd) {
        append(out, vorna::desktop::encode_hand_over({std::move(got), std::move(cwd)}));
        std::lock_guard lock(mu);
        ++handed;
        cv.notify_all();
      },
      [&](const std::string& line) { append(out, "diag: " + line); });
  append(out + ".ready", "ready");
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return expected > 0 && handed >= expected; });
  return 3;
}
