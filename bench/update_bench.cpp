// The update download: a 100 MiB release fetched from a local server and checked against its
// minisign signature as it streams (Updater::check + download), side by side with `curl -o`
// followed by `minisign -V` on the same file from the same server in the same run. Prints each
// round (the two sides take turns going first), the median of the rounds' ratios of throughput
// (goal: at least 0.9 of curl + minisign) and the updater's worst resident-memory growth (goal:
// under 16 MiB). A throwaway key pair is made with minisign for the run.
//
//   update_bench [--rounds N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "measure.h"
#include "support/http_server.h"
#include "support/support.h"
#include "update/updater.h"

extern char** environ;

using namespace vorna;
using Seconds = std::chrono::duration<double>;

namespace {

using bench::median;
using bench::reset_peak;
using bench::status_kib;

constexpr std::uint64_t kSize = std::uint64_t{100} << 20;

// Runs a program with its output discarded; true when it ended with 0.
bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

double mib_per_s(Seconds t) { return static_cast<double>(kSize) / (1 << 20) / t.count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  support::TempDir dir("update-bench");
  const auto pub = dir / "bench.pub", sec = dir / "bench.sec", release = dir / "release";
  {
    std::ofstream out(release, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (std::uint64_t n = 0; n < kSize; n += block.size()) out << block;
  }
  if (!run({"minisign", "-G", "-W", "-p", pub, "-s", sec}) ||
      !run({"minisign", "-S", "-s", sec, "-m", release, "-x", dir / "release.minisig", "-t",
            "version:9.9.9 platform:" + std::string(update::this_platform())})) {
    std::cerr << "minisign failed (scripts/bootstrap installs it)\n";
    return 1;
  }
  const std::string signature = slurp(dir / "release.minisig");

  // The file goes out in 1 MiB pieces, so the server's own memory stays out of the figures.
  support::HttpServer server;
  server.route("/release", [&](int fd, const support::HttpServer::Request&) {
    std::ifstream in(release, std::ios::binary);
    std::string block(1 << 20, '\0');
    if (!support::HttpServer::send_all(fd, support::HttpServer::head(200, kSize))) return;
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
      if (!support::HttpServer::send_all(fd, std::string_view(block.data(), in.gcount()))) return;
  });
  const nlohmann::json manifest{
      {"version", "9.9.9"},
      {"notes", ""},
      {"pub_date", "2026-12-14T12:00:00Z"},
      {"platforms",
       {{std::string(update::this_platform()),
         {{"url", server.origin() + "/release"}, {"signature", signature}, {"size", kSize}}}}}};
  server.route("/latest.json", support::HttpServer::answer(200, manifest.dump()));

  update::UpdaterSettings settings;
  settings.endpoint = server.origin() + "/latest.json";
  settings.key = *update::parse_public_key(slurp(pub));
  settings.running = *update::Version::parse("0.3.5");
  settings.download_folder = (dir / "downloads").string();

  std::vector<double> ratios;
  double best_curl = 0, best_update = 0;
  long worst_growth = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::optional<Seconds> curl_time, update_time;
    long growth = 0;
    for (int side : round % 2 ? std::vector<int>{0, 1} : std::vector<int>{1, 0}) {
      const auto started = std::chrono::steady_clock::now();
      if (side == 0) {
        const auto out = dir / "curl.bin";
        if (!run({"curl", "-s", "-f", "-o", out, server.origin() + "/release"}) ||
            !run({"minisign", "-V", "-p", pub, "-m", out, "-x", dir / "release.minisig"})) {
          std::cerr << "curl or minisign failed\n";
          return 1;
        }
        curl_time = std::chrono::steady_clock::now() - started;
        std::filesystem::remove(out);
      } else {
        const long before = status_kib("VmRSS");
        reset_peak();
        update::Updater updater(settings);
        auto offer = updater.check();
        if (!offer || !*offer) {
          std::cerr << "check failed: " << (offer ? "no offer" : offer.error().text) << "\n";
          return 1;
        }
        auto downloaded = updater.download(**offer, {});
        if (!downloaded) {
          std::cerr << "download failed: " << downloaded.error().text << "\n";
          return 1;
        }
        update_time = std::chrono::steady_clock::now() - started;
        growth = status_kib("VmHWM") - before;
        std::filesystem::remove(downloaded->path);
      }
    }
    const double c = mib_per_s(*curl_time), u = mib_per_s(*update_time);
    best_curl = std::max(best_curl, c);
    best_update = std::max(best_update, u);
    ratios.push_back(u / c);
    worst_growth = std::max(worst_growth, growth);
    std::printf(
        "round %d: curl -o + minisign -V %.2f s (%.0f MiB/s), updater %.2f s (%.0f MiB/s), ratio "
        "%.3f, RSS +%.1f MiB\n",
        round, curl_time->count(), c, update_time->count(), u, ratios.back(), growth / 1024.0);
  }
  const double ratio = median(ratios), growth_mib = worst_growth / 1024.0;
  std::printf("best: curl + minisign %.0f MiB/s, updater %.0f MiB/s\n", best_curl, best_update);
  std::printf("median of the rounds' ratios: %.3f (goal >= 0.9): %s\n", ratio,
              ratio >= 0.9 ? "met" : "missed");
  std::printf("updater RSS growth, worst round: %.1f MiB (goal < 16 MiB): %s\n", growth_mib,
              growth_mib < 16 ? "met" : "missed");
  return 0;
}
