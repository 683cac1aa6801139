// Round trips of page commands through the real channel (WebKitGTK custom scheme, fetch POST,
// the gate, the command handler, the answer): a local page calls one command after the other, so
// the time between two arrivals at the handler is one whole round trip. Needs a display:
//   tests/gui/with-display build/bench/channel_roundtrip [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "desktop/gtk/gtk_app.h"

using namespace vorna;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double median, p99, mean;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], sum / double(v.size())};
}

void print(const char* what, size_t n, Stats s) {
  std::printf("%-44s %6zu calls  median %7.3f ms  p99 %7.3f ms  mean %7.3f ms\n", what, n, s.median,
              s.p99, s.mean);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(200, std::atoi(argv[1])) : 3000;
  const int big_calls = 100;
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

  std::vector<Clock::time_point> small, big;
  small.reserve(size_t(calls));
  nlohmann::json page_times;
  app.set_command_handler([&](const desktop::Invocation& inv, desktop::Reply reply) {
    if (inv.command == "take_link") {
      small.push_back(Clock::now());
      return reply(*inv.args);
    }
    if (inv.command == "tv_skin_file") {
      big.push_back(Clock::now());
      return reply(nlohmann::json{{"size", inv.body.size()}});
    }
    page_times = *inv.args;  // tv_status: the page's own measurements; the run is over
    reply(nullptr);
    app.exit(0);
  });
  bool started = false;
  app.set_page_load_handler([&](const std::string& label, const std::string&) {
    if (started) return;
    started = true;
    std::string script =
        "(async () => { const api = window.__VORNA__; const t = [];"
        " for (let i = 0; i < " +
        std::to_string(calls) +
        "; i++) {"
        "  const s = performance.now(); await api.invoke('take_link', {i, s: 'payload'}); "
        "t.push(performance.now() - s); }"
        " const bytes = new Uint8Array(1 << 20);"
        " for (let i = 0; i < " +
        std::to_string(big_calls) +
        "; i++) await api.invoke('tv_skin_file', bytes, {'X-Part': String(i)});"
        " await api.invoke('tv_status', {t}); })();";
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

  auto intervals = [](const std::vector<Clock::time_point>& t, size_t skip) {
    std::vector<double> out;
    for (size_t i = skip + 1; i < t.size(); ++i)
      out.push_back(std::chrono::duration<double, std::milli>(t[i] - t[i - 1]).count());
    return out;
  };
  if (small.size() < size_t(calls) || big.size() < size_t(big_calls) || !page_times.contains("t")) {
    std::fprintf(stderr, "the page did not finish its calls (%zu of %d)\n", small.size(), calls);
    return 1;
  }
  std::printf("WebKitGTK channel round trip (%d warm-up calls left out)\n", 100);
  auto native = intervals(small, 100);
  print("JSON call, arrival to arrival (native clock)", native.size(), stats(native));
  std::vector<double> page;
  for (size_t i = 100; i < page_times["t"].size(); ++i)
    page.push_back(page_times["t"][i].get<double>());
  print("JSON call, invoke to answer (page clock)", page.size(), stats(page));
  auto mib = intervals(big, 5);
  print("1 MiB byte body, arrival to arrival", mib.size(), stats(mib));
  std::printf("whole run %.2f s\n", total);
  return 0;
}
