// The TradingView link's DevTools client against puppeteer-core, side by side on one Chromium
// (the project's stand-in, tests/tv-substitute) and one chart page:
//   - Runtime.evaluate("1") round trip: median and p99;
//   - a 2 MiB Base64 chunk evaluated into the page: MiB/s (from the median time per chunk).
// Rounds alternate between the two clients so that load on the machine hits both alike.
//
//   tv_devtools_bench [rounds=3] [round trips per round=1000] [chunks per round=10]
//
// puppeteer-core comes from bench/node (scripts/bootstrap --bench installs it; it never downloads a
// browser). Without it only our figures are printed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "substitute.h"
#include "system/posix/posix_system.h"
#include "tv/devtools.h"
#include "tv/socket.h"

namespace {

using namespace vorna;
using bench::die;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Keeps one microsecond sample per request and works out the figures only at the end, over all
// rounds together. main starts the page, builds one chunk expression and also puts it in a file
// for the peer. measure_ours then uses the already connected page, while the peer runs as a node
// process that gets the same port and page and prints its samples as JSON. percentile sorts a copy
// and takes the sample nearest to p * (n - 1): for 1000 samples and 0.99 that is 989.01, so index
// 989. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// Both lists grow from round to round and are never cleared, so the p99 covers the whole run.
struct Samples {
  std::vector<double> round_trip_us;
  std::vector<double> chunk_us;
};

// Sends one request at a time and waits for its answer, so a sample is a full round trip. A wrong
// answer ends the benchmark, so no failed call gets into the figures.
void measure_ours(tv::TvPage& page, const std::string& chunk_expression, int round_trips,
                  int chunks, Samples& out) {
  for (int i = 0; i < round_trips; ++i) {
    const auto t0 = Clock::now();
    auto v = tv::evaluate(page, "1");
    const auto t1 = Clock::now();
    // The second clock reading is already taken, so this check costs no measured time.
    if (!v || *v != 1) die("evaluate(1) failed: " + (v ? v->dump() : v.error()));
    out.round_trip_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  for (int i = 0; i < chunks; ++i) {
    const auto t0 = Clock::now();
    auto v = tv::evaluate(page, chunk_expression);
    const auto t1 = Clock::now();
    // The chunk expression returns the length of its text, so anything but a number means that it
    // did not run through.
    if (!v || !v->is_number()) die("chunk failed: " + (v ? v->dump() : v.error()));
    out.chunk_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int round_trips = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int chunks = argc > 3 ? std::atoi(argv[3]) : 10;
  const std::string source = VORNA_SOURCE_DIR;
  const std::string peer_script = source + "/bench/node/tv_peer_bench.mjs";
  const bool have_peer =
      std::filesystem::exists(source + "/bench/node/node_modules/puppeteer-core");

  system::PosixSystem sys;
  auto substitute = bench::Substitute::start(sys);
  tv::TvPage& page = substitute.page;

  // 2 MiB of Base64 text (from 1.5 MiB of random bytes), passed as a string literal.
  std::string raw(3 << 19, '\0');
  std::mt19937_64 rng(42);
  for (auto& c : raw) c = static_cast<char>(rng());
  const std::string b64 = base64::encode(raw);
  const std::string chunk_expression =
      "(function (s) { window.__received = (window.__received || 0) + s.length; return s.length; "
      "})(\"" +
      b64 + "\")";
  const double chunk_mib = static_cast<double>(b64.size()) / (1 << 20);
  char chunk_file[] = "/tmp/tv-bench-chunk-XXXXXX";
  const int fd = ::mkstemp(chunk_file);
  if (fd < 0 || ::write(fd, chunk_expression.data(), chunk_expression.size()) !=
                    static_cast<ssize_t>(chunk_expression.size()))
    die("cannot write the chunk file");
  ::close(fd);

  Samples ours;
  std::vector<double> session_rt, page_rt, session_chunk, page_chunk;
  Samples warmup;
  measure_ours(page, chunk_expression, 200, 2, warmup);
  for (int r = 0; r < rounds; ++r) {
    measure_ours(page, chunk_expression, round_trips, chunks, ours);
    if (!have_peer) continue;
    const std::string out =
        sys.run_hidden("node",
                       {peer_script, std::to_string(substitute.port), bench::kBenchPage,
                        std::to_string(round_trips), std::to_string(chunks), chunk_file},
                       std::chrono::minutes(5));
    const json peer = json::parse(out, nullptr, false);
    if (!peer.is_object()) die("the puppeteer-core peer failed: " + out);
    for (double v : peer["session_round_trip_us"]) session_rt.push_back(v);
    for (double v : peer["page_round_trip_us"]) page_rt.push_back(v);
    for (double v : peer["session_chunk_us"]) session_chunk.push_back(v);
    for (double v : peer["page_chunk_us"]) page_chunk.push_back(v);
  }
  ::unlink(chunk_file);
  substitute.stop();

  std::string peer_version = "-";
  if (have_peer) {
    std::ifstream in(source + "/bench/node/node_modules/puppeteer-core/package.json");
    peer_version = json::parse(in, nullptr, false).value("version", "?");
  }
  std::printf("TradingView link vs puppeteer-core %s on %s, one page, %d rounds (alternating)\n",
              peer_version.c_str(), substitute.chromium.c_str(), rounds);
  std::printf("\nRuntime.evaluate(\"1\") round trip, %d per round      median      p99\n",
              round_trips);
  const auto row = [](const char* name, const std::vector<double>& v) {
    if (v.empty()) return;
    std::printf("  %-46s %7.1f us %7.1f us\n", name, percentile(v, 0.5), percentile(v, 0.99));
  };
  row("vorna (tv::evaluate on the page's WebSocket)", ours.round_trip_us);
  row("puppeteer-core CDPSession.send", session_rt);
  row("puppeteer-core page.evaluate", page_rt);
  std::printf(
      "\n%.0f MiB Base64 chunk evaluated into the page, %d per round   median time   MiB/s\n",
      chunk_mib, chunks);
  const auto chunk_row = [&](const char* name, const std::vector<double>& v) {
    if (v.empty()) return;
    const double median = percentile(v, 0.5);
    std::printf("  %-46s %8.2f ms %8.1f\n", name, median / 1000, chunk_mib / (median / 1e6));
  };
  chunk_row("vorna", ours.chunk_us);
  chunk_row("puppeteer-core CDPSession.send", session_chunk);
  chunk_row("puppeteer-core page.evaluate", page_chunk);
  if (have_peer) {
    const double ours_rt = percentile(ours.round_trip_us, 0.5);
    const double ours_mibs = chunk_mib / (percentile(ours.chunk_us, 0.5) / 1e6);
    std::printf("\nratios (goal: round trip <= 0.6x, chunk >= 1.0x)\n");
    std::printf("  round trip  vorna / CDPSession.send  %.2fx   vorna / page.evaluate  %.2fx\n",
                ours_rt / percentile(session_rt, 0.5), ours_rt / percentile(page_rt, 0.5));
    std::printf("  chunk MiB/s vorna / CDPSession.send  %.2fx   vorna / page.evaluate  %.2fx\n",
                ours_mibs / (chunk_mib / (percentile(session_chunk, 0.5) / 1e6)),
                ours_mibs / (chunk_mib / (percentile(page_chunk, 0.5) / 1e6)));
  } else {
    std::printf(
        "\n(no puppeteer-core in bench/node: run scripts/bootstrap --bench for the comparison)\n");
  }
  return 0;
}
