// Round trips of page commands through the real channel (WebKitGTK custom scheme, fetch POST,
// the gate, the command handler, the answer) beside its floor in the same run: bare_channel, a
// WebKitGTK program with no shell code whose scheme handler reads the body and answers a fixed
// one. Both pages make the same calls one after the other, small JSON calls and then calls with a
// 1 MiB byte body, and each side's handler notes when each call arrives (the page's clock is too
// coarse): the time between two arrivals is one whole round trip. The floor runs before and after
// the channel, so a machine that changes speed meanwhile weighs on both sides. Needs a display:
//   tests/gui/with-display build/bench/channel_roundtrip [calls] [big-calls]
// (3000 JSON calls and 300 calls of 1 MiB unless given: the 1 MiB p99 wants a few hundred.)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/gtk/gtk_app.h"

using namespace vorna;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kWarmUp = 100, kBigWarmUp = 5;

struct Stats {
  double median = 0, p99 = 0;
};

Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// The page times from `skip` on.
std::vector<double> times(const nlohmann::json& list, size_t skip) {
  std::vector<double> out;
  for (size_t i = skip; i < list.size(); ++i) out.push_back(list[i].get<double>());
  return out;
}

struct Side {
  std::vector<double> json, big;
  void add(const nlohmann::json& report) {
    for (double t : times(report.at("json"), kWarmUp)) json.push_back(t);
    for (double t : times(report.at("big"), kBigWarmUp)) big.push_back(t);
  }
};

// One run of bare_channel (next to this program): its report, or null when it failed.
nlohmann::json run_floor(const std::filesystem::path& dir, int calls, int big_calls) {
  std::string command = (dir / "bare_channel").string() + " " + std::to_string(calls) + " " +
                        std::to_string(big_calls) + " 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return nullptr;
  std::string text;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  if (::pclose(out) != 0) return nullptr;
  auto report = nlohmann::json::parse(text, nullptr, false);
  return report.is_object() && report.contains("json") ? report : nlohmann::json();
}

void row(const char* what, const char* side, size_t n, Stats s) {
  std::printf("%-11s %-26s %6zu calls  median %7.3f ms  p99 %7.3f ms\n", what, side, n, s.median,
              s.p99);
}

void compare(const char* what, const std::vector<double>& floor, const std::vector<double>& ours) {
  Stats f = stats(floor), o = stats(ours);
  row(what, "bare WebKitGTK echo", floor.size(), f);
  row(what, "VORNA channel", ours.size(), o);
  std::printf("%-11s %-26s %12s  median %6.2fx     p99 %6.2fx     (goal <= 1.20x)\n", what,
              "ratio VORNA / bare", "", o.median / f.median, o.p99 / f.p99);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(200, std::atoi(argv[1])) : 3000;
  const int big_calls = argc > 2 ? std::max(20, std::atoi(argv[2])) : 300;
  const std::filesystem::path dir = std::filesystem::absolute(argv[0]).parent_path();
  Side floor, ours;

  // The floor first...
  nlohmann::json before = run_floor(dir, calls, big_calls);
  if (before.is_null()) {
    std::fprintf(stderr, "bare_channel did not report (is it built next to this program?)\n");
    return 1;
  }
  floor.add(before);

  desktop::GtkApp::Options o;
  o.app_id = "vorna-bench";
  o.assets = [](std::string_view) -> Result<desktop::Asset> {
    return desktop::Asset{"text/html", "<!doctype html><title>bench</title>",
                          "default-src 'self'; connect-src ipc://localhost"};
  };
  auto created = desktop::GtkApp::create(std::move(o));
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  desktop::GtkApp& app = **created;
  app.set_command_names([](std::string_view name) -> desktop::CommandInfo {
    if (name == "tv_skin_file") return desktop::CommandInfo::taking(size_t{200} << 20);
    return name == "take_link" || name == "tv_status";
  });

  std::vector<Clock::time_point> json_arrivals, big_arrivals;
  json_arrivals.reserve(size_t(calls));
  app.set_command_handler([&](desktop::Invocation inv, desktop::Reply reply) {
    if (inv.command == "take_link") {
      json_arrivals.push_back(Clock::now());
      return reply(*inv.args);
    }
    if (inv.command == "tv_skin_file") {
      big_arrivals.push_back(Clock::now());
      return reply(nlohmann::json{{"size", inv.body.size()}});
    }
    reply(nullptr);  // tv_status: the run is over
    app.exit(0);
  });
  bool started = false;
  app.set_page_load_handler([&](const std::string& label, const std::string&) {
    if (started) return;
    started = true;
    std::string script =
        "(async () => { const api = window.__VORNA__;"
        " for (let i = 0; i < " +
        std::to_string(calls) +
        "; i++) await api.invoke('take_link', {i, s: 'payload'});"
        " const bytes = new Uint8Array(1 << 20);"
        " for (let i = 0; i < " +
        std::to_string(big_calls) +
        "; i++) await api.invoke('tv_skin_file', bytes);"
        " await api.invoke('tv_status', {}); })();";
    (void)app.evaluate(label, script);
  });
  desktop::WindowOptions w;
  w.label = "main";
  w.url = "app://localhost/";
  w.inner_size = {300, 200};
  if (auto r = app.create_window(w); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  auto start = Clock::now();
  app.run();
  double total = std::chrono::duration<double>(Clock::now() - start).count();
  if (json_arrivals.size() < size_t(calls) || big_arrivals.size() < size_t(big_calls)) {
    std::fprintf(stderr, "the page did not finish its calls\n");
    return 1;
  }
  auto intervals = [](const std::vector<Clock::time_point>& t) {
    nlohmann::json out = nlohmann::json::array();
    for (size_t i = 1; i < t.size(); ++i)
      out.push_back(std::chrono::duration<double, std::milli>(t[i] - t[i - 1]).count());
    return out;
  };
  ours.add({{"json", intervals(json_arrivals)}, {"big", intervals(big_arrivals)}});

  // ...and again after.
  nlohmann::json after = run_floor(dir, calls, big_calls);
  if (after.is_null()) {
    std::fprintf(stderr, "bare_channel did not report the second time\n");
    return 1;
  }
  floor.add(after);

  std::printf(
      "Page channel round trips, arrival to arrival at the handler; warm-up calls left "
      "out; the floor ran before and after\n");
  compare("JSON call", floor.json, ours.json);
  compare("1 MiB body", floor.big, ours.big);
  std::printf("VORNA run %.2f s\n", total);
  return 0;
}
