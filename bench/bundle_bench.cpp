// Serving from the bundle against the floor it stands on: BrotliDecoderDecompress of the same
// streams into a ready buffer. The bundle is synthetic but shaped like the real one: 391 entries,
// about 7.8 MB stored, most of the entries script chunks and prefetch texts, most of the bytes
// incompressible pictures, videos and fonts. It is made deterministically at start.
//
//   build-<you>/bench/bundle_bench --benchmark_repetitions=5
//   VORNA_BENCH_QUALITY=5 build-<you>/bench/bundle_bench   (quicker start, other streams)
//
// At the end the reporter prints each serving figure as a fraction of the raw decoder's.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bundle/bundle.h"
#include "bundle/pack.h"

namespace {

using vorna::bundle::Bundle;
using vorna::bundle::Entry;
using vorna::bundle::SourceFile;

// splitmix64: the same numbers on every platform and standard library.
struct Rng {
  // The whole generator is this one counter, so the seed and the number of draws so far settle
  // what comes next.
  uint64_t state;
  // Each draw steps the state by a fixed odd constant and scrambles a copy of it. The sums and
  // products wrap modulo 2^64, which unsigned arithmetic defines, so overflow is part of the
  // method.
  uint64_t operator()() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. n must not be zero, since it is the divisor. below(1) is 0 but still uses up
  // a draw, which shifts all the numbers after it.
  size_t below(size_t n) { return static_cast<size_t>((*this)() % n); }
  // Small indices far more often than large ones, as names are in real code.
  size_t skewed(size_t n) { return below(1 + below(1 + below(n))); }
};

// Order matters: skewed() favours the front of the list, so moving, adding or removing a word
// changes the generated text and how well it compresses.
constexpr const char* kWords[] = {
    "prototype", "length",        "push",           "call",        "apply",    "default",
    "exports",   "createElement", "useState",       "useEffect",   "useMemo",  "useCallback",
    "children",  "className",     "props",          "value",       "onClick",  "style",
    "concat",    "map",           "filter",         "forEach",     "then",     "resolve",
    "reject",    "Object",        "defineProperty", "enumerable",  "get",      "set",
    "Symbol",    "iterator",      "Array",          "isArray",     "toString", "JSON",
    "stringify", "parse",         "document",       "window",      "current",  "ref",
    "key",       "type",          "payload",        "state",       "dispatch", "price",
    "volume",    "symbol",        "timestamp",      "bid",         "ask",      "orderbook",
    "chart",     "series",        "candle",         "open",        "high",     "low",
    "close",     "interval",      "theme",          "layout",      "width",    "height",
    "transform", "opacity",       "subscribe",      "unsubscribe", "message",  "socket",
    "position",  "exposure",      "heatmap",        "profile",     "strike",   "expiry",
    "gamma",     "delta",         "notional",       "flow",        "levels"};
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];
// name() draws from these with a literal 24, and expression() takes a parameter name from the
// first three. Shortening the list means changing those numbers too.
constexpr const char* kShort[] = {"e", "t", "n", "r", "o", "i", "a", "s", "l", "u", "c", "d",
                                  "f", "p", "h", "m", "g", "v", "y", "b", "x", "w", "k", "j"};

// A third of the names are one letter. Of the rest a quarter get a number from 0 to 99, so half of
// all names are plain words and a sixth are words with a number.
std::string name(Rng& rng) {
  if (rng.below(3) == 0) return kShort[rng.skewed(24)];
  std::string s = kWords[rng.skewed(kWordCount)];
  if (rng.below(4) == 0) s += std::to_string(rng.below(100));
  return s;
}

// Builds a random script expression by calling itself for the operands, with depth + 1 at each
// level.
std::string expression(Rng& rng, int depth) {
  // Beyond depth 2 the draw is limited to the first four cases, which do not recurse, and that
  // ends the recursion. From depth 0 the widest result is three nested conditionals: 3 x 3 x 3 =
  // 27 leaves.
  switch (depth > 2 ? rng.below(4) : rng.below(9)) {
    case 0:
      return name(rng);
    case 1:
      return name(rng) + "." + kWords[rng.skewed(kWordCount)];
    case 2:
      // The inner draw picks the range: half the numbers have one digit, the others run up to
      // 99999.
      return std::to_string(rng.below(rng.below(2) ? 10 : 100000));
    case 3:
      // Words in string literals are drawn evenly, unlike the skewed ones used for names, so they
      // repeat less.
      return "\"" + std::string(kWords[rng.below(kWordCount)]) + "-" +
             kWords[rng.below(kWordCount)] + "\"";
    case 4:
      return name(rng) + "(" + expression(rng, depth + 1) + "," + expression(rng, depth + 1) + ")";
    case 5:
      return expression(rng, depth + 1) + "?" + expression(rng, depth + 1) + ":" +
             expression(rng, depth + 1);
    case 6:
      return "(0," + name(rng) + "." + kWords[rng.skewed(kWordCount)] + ")(" +
             expression(rng, depth + 1) + ")";
    case 7:
      return "{" + std::string(kWords[rng.skewed(kWordCount)]) + ":" + expression(rng, depth + 1) +
             "}";
    default:
      return "function(" + std::string(kShort[rng.below(3)]) + "){return " +
             expression(rng, depth + 1) + "}";
  }
}

// The text has to resemble script to the compressor, not parse: one case closes a brace and
// another opens one, each drawn independently, so braces need not balance.
std::string statement(Rng& rng) {
  switch (rng.below(6)) {
    case 0:
      return "var " + name(rng) + "=" + expression(rng, 0) + ";";
    case 1:
      // Starting at depth 1 leaves one level less for nesting, at most 9 leaves for each of the
      // two expressions.
      return "if(" + expression(rng, 1) + ")return " + expression(rng, 1) + ";";
    case 2:
      return name(rng) + "." + kWords[rng.skewed(kWordCount)] + "=" + expression(rng, 0) + ";";
    case 3:
      return "return " + expression(rng, 0) + "}";
    case 4:
      return "function " + name(rng) + "(e,t,n){";
    default:
      return expression(rng, 0) + ";";
  }
}

// size is a lower bound, not an exact length: the statement that crosses it is kept whole and the
// closing text is added after it. The other text generators below overshoot in the same way.
std::string script_chunk(Rng& rng, size_t size) {
  std::string s = "(self.webpackChunk_N_E=self.webpackChunk_N_E||[]).push([[" +
                  std::to_string(rng.below(9000)) + "],{";
  while (s.size() < size) {
    s += std::to_string(rng.below(99999)) + ":function(e,t,n){\"use strict\";";
    // A module gets 4 to 43 statements, fewer when the chunk reaches its size first. Without the
    // size test here the last module could run far past the target.
    for (size_t k = 4 + rng.below(40); k > 0 && s.size() < size; --k) s += statement(rng);
    s += "},";
  }
  return s + "}]);";
}

// Returns exactly size bytes of random data, which a compressor cannot shrink in any useful way.
std::string noise(Rng& rng, size_t size) {
  std::string s(size, '\0');
  // Fills whole groups of eight, so a remainder stays zero: with size 20 the loop writes bytes 0
  // to 15 and leaves the last 4.
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    // Shifting takes the low byte first whatever the machine's byte order, so the content does not
    // depend on it.
    for (int b = 0; b < 8; ++b) s[i + b] = static_cast<char>(v >> (8 * b));
  }
  return s;
}

std::string page(Rng& rng, size_t size) {
  std::string s =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" "
      "href=\"/_next/static/css/app.css\"></head><body>";
  while (s.size() < size) {
    s += "<div class=\"" + std::string(kWords[rng.below(kWordCount)]) + "\">" +
         kWords[rng.below(kWordCount)] + "</div>";
    // About one element in 40 is followed by an inline script, so the pages mix markup with
    // script-like text.
    if (rng.below(40) == 0)
      s += "<script>self.__next_f.push([1,\"" + expression(rng, 0) + "\"])</script>";
  }
  return s + "</body></html>";
}

// Colours are decimal numbers from 100000 to 899999, six digits that are also valid hexadecimal.
std::string css(Rng& rng, size_t size) {
  std::string s;
  while (s.size() < size)
    s += "." + std::string(kWords[rng.skewed(kWordCount)]) + "-" + std::to_string(rng.below(50)) +
         "{display:flex;margin:" + std::to_string(rng.below(32)) + "px;color:#" +
         std::to_string(100000 + rng.below(800000)) + "}";
  return s;
}

// Also stands in for the source map and the SVG files, where just the size and the compressible
// text matter.
std::string text(Rng& rng, size_t size) {
  std::string s;
  while (s.size() < size) s += std::to_string(rng.below(40)) + ":" + expression(rng, 0) + "\n";
  return s;
}

// 391 files: 190 scripts, 3 manifests, a source map, 4 style sheets, 30 pages, 103 texts,
// 36 PNG, 12 SVG, 7 JPEG, 3 WOFF2, 2 WebM.
std::vector<SourceFile> synthetic_site() {
  // One generator with a fixed seed feeds all the files in turn. Adding, removing or reordering a
  // file changes the content of those after it, so figures from before and after such a change are
  // not comparable.
  Rng rng{20261214};
  std::vector<SourceFile> files;
  auto add = [&](std::string key, std::string content) {
    files.push_back({std::move(key), std::move(content)});
  };
  // The size has two humps: half the chunks are 2000 to 31999 bytes, the others can reach about
  // 182000. The running number keeps the keys distinct whatever the random part is.
  for (int i = 0; i < 189; ++i)
    add("/_next/static/chunks/" + std::to_string(1000 + i) + "-" + std::to_string(rng()) + ".js",
        script_chunk(rng, 2000 + rng.below(2) * rng.below(150000) + rng.below(30000)));
  add("/_next/static/media/worker.js", script_chunk(rng, 40000));
  for (const char* m : {"_buildManifest.js", "_ssgManifest.js", "_middlewareManifest.js"})
    add("/_next/static/build/" + std::string(m), script_chunk(rng, 3000));
  add("/_next/static/chunks/main.js.map", text(rng, 300000));
  for (int i = 0; i < 3; ++i)
    add("/_next/static/chunks/" + std::to_string(i) + ".css", css(rng, 40000));
  add("/splash/ident.css", css(rng, 6000));
  // Nine pages here, twelve views and nine legal pages make the 30. Most end in /index.html, which
  // the fixture cuts off to form requests; /404.html and /splash/setup.html are asked for by their
  // full names.
  std::vector<std::string> pages = {"/index.html",
                                    "/404.html",
                                    "/404/index.html",
                                    "/_not-found/index.html",
                                    "/app/index.html",
                                    "/app/solo/index.html",
                                    "/app/discord/index.html",
                                    "/splash/index.html",
                                    "/splash/setup.html"};
  for (const char* v :
       {"atlas", "exposure", "flow", "heatmap", "live-map", "main", "news", "oi-volume-inventory",
        "options-board", "orderflow", "profile", "volatility"})
    pages.push_back("/" + std::string(v) + "/index.html");
  for (const char* l : {"accessibility", "affiliate", "cookies", "disclaimer", "eula", "extensions",
                        "privacy", "refund", "terms"})
    pages.push_back("/legal/" + std::string(l) + "/index.html");
  for (const auto& p : pages) add(p, page(rng, 20000 + rng.below(40000)));
  for (size_t i = 0; i < 103; ++i)
    add("/data/" + std::to_string(i) + ".txt", text(rng, 1000 + rng.below(9000)));
  // Sizes run from 24500 to 139499 bytes after the four-byte prefix, about 82000 on average, so
  // the 36 pictures come to roughly 3 MB.
  for (int i = 0; i < 36; ++i)
    add("/img/" + std::to_string(i) + ".png", "\x89PNG" + noise(rng, 24500 + rng.below(115000)));
  for (int i = 0; i < 12; ++i) add("/logos/" + std::to_string(i) + ".svg", text(rng, 2000));
  // These three groups have fixed sizes: 7 x 90000 + 3 x 65000 + 2 x 450000 = 1725000 bytes of
  // noise.
  for (int i = 0; i < 7; ++i) add("/app/tour/" + std::to_string(i) + ".jpg", noise(rng, 90000));
  for (int i = 0; i < 3; ++i) add("/fonts/" + std::to_string(i) + ".woff2", noise(rng, 65000));
  for (int i = 0; i < 2; ++i) add("/video/" + std::to_string(i) + ".webm", noise(rng, 450000));
  return files;
}

// The data the benchmarks share, built once and then read through a const reference. A failure to
// pack or open ends the process, so the benchmarks use the bundle without checking that it is
// there.
struct Fixture {
  // Filled before the bundle is opened from it and, being declared first, destroyed after it. Keep
  // this order.
  std::string blob;
  std::optional<Bundle> bundle;
  std::vector<std::string>
      requests;  // what a web view asks for: "/legal/terms/", not ".../index.html"
  // Sum of the unpacked sizes. The throughput benchmarks all count these bytes, not the stored
  // ones, which is what lets their rates be divided by each other.
  size_t original_bytes = 0;
  // Size of the biggest unpacked entry, so one buffer of this length has room for any of them.
  size_t largest = 0;

  Fixture() {
    const char* q = std::getenv("VORNA_BENCH_QUALITY");
    vorna::bundle::PackOptions options;
    // Text that atoi cannot read as a number gives quality 0, not the default.
    options.quality = q ? std::atoi(q) : 11;
    // Started before the files are generated, so the time printed below covers generating and
    // opening as well as packing.
    auto started = std::chrono::steady_clock::now();
    auto files = synthetic_site();
    vorna::bundle::PackStats stats;
    auto packed = vorna::bundle::pack(files, options, &stats);
    if (!packed) {
      std::fprintf(stderr, "pack: %s\n", packed.error().c_str());
      std::exit(1);
    }
    blob = std::move(*packed);
    auto opened = Bundle::open(blob);
    if (!opened) std::exit(1);
    bundle.emplace(std::move(*opened));
    for (const Entry& e : bundle->entries()) {
      std::string key(e.key);
      // Cuts the ten characters of index.html and keeps the slash: "/legal/terms/index.html"
      // becomes "/legal/terms/", and "/index.html" becomes "/".
      if (key.ends_with("/index.html")) key.resize(key.size() - 10);
      requests.push_back(key);
      original_bytes += e.original_size;
      largest = std::max<size_t>(largest, e.original_size);
    }
    // Goes to standard error, which keeps standard output for the benchmark results.
    std::fprintf(stderr,
                 "synthetic bundle: %zu entries, %zu bytes stored of %zu, %zu kept uncompressed, "
                 "quality %d, packed in %.1f s\n",
                 stats.entries, stats.stored_bytes, stats.original_bytes, stats.stored_uncompressed,
                 options.quality,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
};

const Fixture& fixture() {
  // Built at the first call and kept until the program ends, so references into it stay valid
  // across benchmarks.
  static const Fixture f;
  return f;
}

void BM_RawBrotliDecode(benchmark::State& state) {
  const Fixture& f = fixture();
  // Allocated and touched once, before timing starts, so the floor has no allocation cost in it.
  std::string out(f.largest, '\0');
  for (auto _ : state) {
    for (const Entry& e : f.bundle->entries()) {
      // The decoder reads this as the room available and overwrites it with the length produced.
      // It must be reset for each entry, or a small file would leave too little room for the next.
      size_t size = out.size();
      BrotliDecoderDecompress(e.stored.size(), reinterpret_cast<const uint8_t*>(e.stored.data()),
                              &size, reinterpret_cast<uint8_t*>(out.data()));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.original_bytes));
}
BENCHMARK(BM_RawBrotliDecode)->Unit(benchmark::kMillisecond);

// The whole request: path handling, fallbacks, lookup, a fresh body, content type, page policy.
void BM_Serve(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    for (const std::string& request : f.requests) {
      // The result is destroyed at the end of each pass, so releasing the body is timed along with
      // making it.
      auto r = f.bundle->serve(request);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.original_bytes));
}
BENCHMARK(BM_Serve)->Unit(benchmark::kMillisecond);

// Lookup and decoding without the rest of a request. What BM_Serve takes beyond this is the cost
// of its path handling, content type and page policy.
void BM_FindAndDecode(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    for (const Entry& e : f.bundle->entries()) {
      // The keys come from the bundle's own entries, so the result of find is used without a check
      // for a miss.
      auto body = vorna::bundle::decode(*f.bundle->find(e.key));
      benchmark::DoNotOptimize(body);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.original_bytes));
}
BENCHMARK(BM_FindAndDecode)->Unit(benchmark::kMillisecond);

// Processor time of the calling thread, which stands still while the thread is not running. Only
// the difference between two readings has a meaning.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Both of the above in every iteration, one pass after the other, so that a busy machine slows
// both alike: the ratio counter is serving's speed over the raw decoder's (thread CPU time).
void BM_ServeOverRaw(benchmark::State& state) {
  const Fixture& f = fixture();
  std::string out(f.largest, '\0');
  // Times are summed over all iterations and divided once at the end, so a single odd pass weighs
  // no more than its length.
  double raw = 0, served = 0;
  for (auto _ : state) {
    double t0 = thread_seconds();
    for (const Entry& e : f.bundle->entries()) {
      size_t size = out.size();
      BrotliDecoderDecompress(e.stored.size(), reinterpret_cast<const uint8_t*>(e.stored.data()),
                              &size, reinterpret_cast<uint8_t*>(out.data()));
      benchmark::DoNotOptimize(out.data());
    }
    // Ends the raw pass and begins the serving pass, so no time falls between the two.
    double t1 = thread_seconds();
    for (const std::string& request : f.requests) {
      auto r = f.bundle->serve(request);
      benchmark::DoNotOptimize(r);
    }
    double t2 = thread_seconds();
    raw += t1 - t0;
    served += t2 - t1;
  }
  double bytes = static_cast<double>(state.iterations()) * static_cast<double>(f.original_bytes);
  state.counters["raw_MBps"] = bytes / raw / 1e6;
  state.counters["serve_MBps"] = bytes / served / 1e6;
  // Both passes cover the same bytes, so the ratio of speeds is the inverse ratio of times: 10 ms
  // raw against 12.5 ms served gives 0.8.
  state.counters["ratio"] = raw / served;
}
BENCHMARK(BM_ServeOverRaw)->Unit(benchmark::kMillisecond);

// Copies the keys into strings of their own, so the lookups compare text held apart from the
// bundle's.
std::vector<std::string> lookup_keys() {
  std::vector<std::string> keys;
  for (const Entry& e : fixture().bundle->entries()) keys.emplace_back(e.key);
  return keys;
}

void BM_Find(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto keys = lookup_keys();
  for (auto _ : state)
    for (const auto& k : keys) benchmark::DoNotOptimize(f.bundle->find(k));
  // One item is one lookup, and each is a hit; the cost of a missing key is not measured.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_Find);

// The alternative the table replaced: a standard hash map built at first use.
void BM_FindUnorderedMap(benchmark::State& state) {
  const Fixture& f = fixture();
  std::unordered_map<std::string_view, const Entry*> map;
  // Filled before the timed loop, so the comparison with BM_Find covers lookups and leaves out the
  // cost of building the map.
  for (const Entry& e : f.bundle->entries()) map.emplace(e.key, &e);
  const auto keys = lookup_keys();
  for (auto _ : state)
    for (const auto& k : keys) benchmark::DoNotOptimize(map.find(k));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_FindUnorderedMap);

// Opening the table: what the first request pays once.
void BM_Open(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(Bundle::open(f.blob));
}
BENCHMARK(BM_Open)->Unit(benchmark::kMicrosecond);

// The console output, then each serving figure as a fraction of the raw decoder's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints as usual first, then keeps the byte rates for Finalize. Benchmarks that set no byte
  // count, such as the lookups and BM_ServeOverRaw, have no such counter and are passed over.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      // These two describe scatter, not speed, so dividing them by the raw decoder's would mean
      // nothing.
      bool spread = r.aggregate_name == "stddev" || r.aggregate_name == "cv";
      // Single repetitions share an empty aggregate name, so each overwrites the one before and
      // the last remains; mean and median have entries of their own.
      if (it != r.counters.end() && !spread)
        rates_[{r.aggregate_name, r.run_name.function_name}] = it->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [key, rate] : rates_) {
      const auto& [aggregate, function] = key;
      // Compares like with like: the mean with the raw mean, the median with the raw median.
      // Serving at 400 MB/s against 500 raw prints 0.800.
      auto raw = rates_.find({aggregate, "BM_RawBrotliDecode"});
      // A filter on the command line can leave the raw benchmark out; then there is nothing to
      // divide by and no line is printed.
      if (function == "BM_RawBrotliDecode" || raw == rates_.end() || raw->second <= 0) continue;
      std::printf("%-18s %-7s %8.1f MB/s = %.3f x raw decode (%.1f MB/s)\n", function.c_str(),
                  aggregate.c_str(), rate / 1e6, rate / raw->second, raw->second / 1e6);
    }
  }

 private:
  // Sorted by aggregate first, so the closing lines come out grouped, those without an aggregate
  // at the top.
  std::map<std::pair<std::string, std::string>, double> rates_;  // (aggregate, function)
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so whatever is left counts as unrecognized and
  // stops the program before the slow packing.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Builds the bundle now; otherwise the first benchmark to run would pay for it.
  fixture();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
