// A 1 GiB export from a local HTTP server into a file, side by side with `curl -o` from the same
// server in the same run. The export goes the whole way a page's save_export goes (the command
// table, the dialog answered at once, the HTTP client, the temporary file and its rename).
// Prints each round (the two run one after the other, in turns first), then the best throughputs,
// the median of the rounds' ratios (goal: at least 0.95 of curl's) and the export's worst
// resident-memory growth (goal: under 16 MiB).
//
//   export_bench [--rounds N] [--dir FOLDER]     (FOLDER: where the files go; default a temporary
//                                                 folder under $TMPDIR)
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/memory/memory_app.h"
#include "desktop/memory/registrars.h"
#include "measure.h"
#include "shell/context.h"
#include "shell/dispatcher.h"
#include "support/http_server.h"
#include "support/support.h"
#include "tv/link.h"

// Runs the HTTP server, the in-memory application and the clocks in one process; only curl is a
// child process. main sets up the route and the window first, because both downloads of a round
// depend on them. Each round then fetches the same URL once through run_curl and once through
// run_export, checks the size of the file and removes it before the other side starts. The times
// become rates and ratios, collected per round and summed up after the last one.
extern char** environ;

using namespace vorna;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

namespace {

using bench::median;
using bench::reset_peak;
using bench::status_kib;

// The announced length, the size checks and the rates all use this value. The route sends whole 1
// MiB blocks, so it has to stay a multiple of 1 MiB, or the body would run past the length in its
// header.
constexpr uint64_t kSize = 1ull << 30;

// Gives nullopt when curl cannot be started, is ended by a signal or exits with an error.
std::optional<Seconds> run_curl(const std::string& url, const std::string& out) {
  std::vector<std::string> args = {"curl", "-s", "-f", "-o", out, url};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn. The
  // list ends with a null pointer, as posix_spawnp requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The clock starts before the spawn, so curl's own start-up is part of its time.
  auto started = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  // With -f curl exits non-zero on an HTTP error status, so an error page does not pass for a
  // download.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return Seconds(std::chrono::steady_clock::now() - started);
}

// Member order matters: app comes first because deep_links and ctx are built from it, and ctx
// comes last because it takes nearly all the others.
struct Shell {
  desktop::MemoryApp app;
  desktop::MemoryAutostart autostart;
  desktop::MemoryDeepLinks deep_links{app};
  TaskPool async{"async", 2};
  TaskPool blocking{"blocking", 1};
  shell::Dispatcher commands = shell::application_commands();
  shell::Context ctx{
      app, RealClock::instance(), {"export_bench"}, autostart, deep_links, async, blocking, ""};
  // This body runs before any member is destroyed, so the pool closes and the app stops while
  // everything ctx was built from still exists.
  ~Shell() {
    async.close();
    app.stop();
  }
};

struct ExportRun {
  Seconds time;
  long rss_growth_kib;
};

// Needs the window "main" with its page loaded, since the call names that label and takes page as
// its origin.
std::optional<ExportRun> run_export(Shell& s, const std::string& page, const std::string& out) {
  // The path has to be set before the command is posted, or the save dialog would have no answer
  // waiting.
  s.app.answer_save_dialog(out);
  desktop::Invocation call{
      .command = "save_export",
      .window_label = "main",
      .origin = page,
      .page_url = page,
      .args = std::make_shared<nlohmann::json>(nlohmann::json{{"url", "/gib"},
                                                              {"bearer", "bench-token"},
                                                              {"name", "gib.bin"},
                                                              {"kind", "Binary"},
                                                              {"extensions", {"bin"}},
                                                              {"id", "bench"}})};
  std::promise<Result<nlohmann::ordered_json>> answer;
  // Growth is the peak during the export minus the resident size just before it. The reset keeps
  // an earlier round's peak out: 40960 KiB before and a peak of 49152 KiB give 8192 KiB, printed
  // as 8.0 MiB.
  long rss_before = status_kib("VmRSS");
  reset_peak();
  auto started = std::chrono::steady_clock::now();
  // The lambdas borrow call and answer from this stack frame, so the function must not return
  // before the answer is set; get() below waits for it.
  s.app.post([&] {
    s.commands.dispatch(s.ctx, call,
                        [&](Result<nlohmann::ordered_json> r) { answer.set_value(std::move(r)); });
  });
  auto result = answer.get_future().get();
  Seconds time = std::chrono::steady_clock::now() - started;
  long growth = status_kib("VmHWM") - rss_before;
  if (!result) {
    std::cerr << "export failed: " << result.error() << "\n";
    return std::nullopt;
  }
  return ExportRun{time, growth};
}

// 1 GiB is 1024 MiB, so 0.5 s gives 2048 MiB/s.
double mib_per_s(Seconds t) { return static_cast<double>(kSize) / (1 << 20) / t.count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::optional<std::string> dir_arg;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--dir") dir_arg = argv[i + 1];
  }
  std::optional<support::TempDir> temp;
  if (!dir_arg) temp.emplace("export-bench");
  std::filesystem::path dir = dir_arg ? std::filesystem::path(*dir_arg) : temp->path();

  support::HttpServer server;
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
  server.route("/gib", [&](int fd, const support::HttpServer::Request&) {
    if (!support::HttpServer::send_all(fd, support::HttpServer::head(200, kSize))) return;
    for (uint64_t sent = 0; sent < kSize; sent += block.size())
      if (!support::HttpServer::send_all(fd, block)) return;
  });
  const std::string page = server.origin() + "/app/";
  const std::string url = server.origin() + "/gib";

  Shell shell;
  shell.ctx.maker_origins = {server.origin()};  // the token goes with the request, as to the maker
  if (!shell.app.create_window({.label = "main", .url = page}) ||
      !shell.app.page_loaded("main", page)) {
    std::cerr << "no window\n";
    return 1;
  }

  std::vector<double> curl_rates, export_rates, ratios;
  long worst_growth = 0;
  for (int round = 1; round <= rounds; ++round) {
    auto curl_file = dir / "curl.bin";
    auto export_file = dir / "export.bin";
    std::optional<Seconds> curl_time;
    std::optional<ExportRun> run;
    // Alternating who goes first keeps a slow start of either side out of the comparison.
    for (int side : round % 2 ? std::vector<int>{0, 1} : std::vector<int>{1, 0}) {
      if (side == 0) {
        curl_time = run_curl(url, curl_file.string());
        if (!curl_time || std::filesystem::file_size(curl_file) != kSize) {
          std::cerr << "curl failed\n";
          return 1;
        }
        std::filesystem::remove(curl_file);
      } else {
        run = run_export(shell, page, export_file.string());
        if (!run || std::filesystem::file_size(export_file) != kSize) return 1;
        std::filesystem::remove(export_file);
      }
    }
    curl_rates.push_back(mib_per_s(*curl_time));
    export_rates.push_back(mib_per_s(run->time));
    ratios.push_back(export_rates.back() / curl_rates.back());
    worst_growth = std::max(worst_growth, run->rss_growth_kib);
    std::printf(
        "round %d: curl -o %.2f s (%.0f MiB/s), export %.2f s (%.0f MiB/s), ratio %.3f, RSS "
        "+%.1f MiB\n",
        round, curl_time->count(), curl_rates.back(), run->time.count(), export_rates.back(),
        ratios.back(), run->rss_growth_kib / 1024.0);
  }
  double best_curl = *std::max_element(curl_rates.begin(), curl_rates.end());
  double best_export = *std::max_element(export_rates.begin(), export_rates.end());
  double ratio = median(ratios);
  double growth_mib = worst_growth / 1024.0;
  std::printf("best: curl -o %.0f MiB/s, export %.0f MiB/s, ratio %.3f\n", best_curl, best_export,
              best_export / best_curl);
  std::printf("median of the rounds' ratios: %.3f (goal >= 0.95): %s\n", ratio,
              ratio >= 0.95 ? "met" : "missed");
  std::printf("export RSS growth, worst round: %.1f MiB (goal < 16 MiB): %s\n", growth_mib,
              growth_mib < 16 ? "met" : "missed");
  return 0;
}
