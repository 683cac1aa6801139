// desktop.json with 20 remembered windows: reading it at start-up and saving it after a change
// (the save flushes to disk, so it is dominated by fsync).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>

#include "base/file.h"
#include "shell/prefs.h"

namespace {

// Times four steps on one made-up state: loading it from a file, parsing its text, turning it into
// text and persisting it. This function builds an equal state at each call, so the benchmarks all
// work on the same data. Those that need a file make their own TempFile, whose folder goes away
// when the benchmark function returns.
vorna::shell::Saved twenty_windows() {
  vorna::shell::Saved s;
  s.prefs.hotkeys = {"Ctrl+Shift+H", "Alt+Shift+B"};
  s.theme = "dark";
  s.tv_port = 41234;
  for (int i = 0; i < 20; ++i) {
    s.windows.push_back({"vorna-chart-" + std::to_string(i),
                         "app://localhost/app/solo/?layout=" + std::to_string(i * 7919),
                         "Chart " + std::to_string(i), 320.0 + i, 200.5});
  }
  return s;
}

struct TempFile {
  std::string dir, path;
  TempFile() {
    char tmpl[] = "/tmp/vorna-prefs-bench-XXXXXX";
    // mkdtemp writes the final name over the X characters, so tmpl must be a writable array.
    dir = mkdtemp(tmpl);
    path = dir + "/desktop.json";
  }
  ~TempFile() { std::system(("rm -rf " + dir).c_str()); }
};

void BM_Load(benchmark::State& state) {
  TempFile f;
  (void)vorna::shell::persist(f.path, twenty_windows());
  for (auto _ : state) benchmark::DoNotOptimize(vorna::shell::load(f.path));
  // File size times iterations lets the library report bytes per second.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(vorna::fs::read_file(f.path)->size()));
}
BENCHMARK(BM_Load);

void BM_Parse(benchmark::State& state) {
  // The text is made before the loop, so only parsing is timed.
  std::string text = vorna::shell::serialize(twenty_windows());
  for (auto _ : state) benchmark::DoNotOptimize(vorna::shell::parse_saved(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Parse);

void BM_Serialize(benchmark::State& state) {
  auto s = twenty_windows();
  for (auto _ : state) benchmark::DoNotOptimize(vorna::shell::serialize(s));
}
BENCHMARK(BM_Serialize);

void BM_Persist(benchmark::State& state) {
  TempFile f;
  auto s = twenty_windows();
  // Each pass writes the same state to the same path.
  for (auto _ : state) benchmark::DoNotOptimize(vorna::shell::persist(f.path, s));
}
BENCHMARK(BM_Persist)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
