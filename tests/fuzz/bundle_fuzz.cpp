// The bundle's lookup and its table reader. Input: a request path for a small bundle packed here,
// and also a blob to open. Oracle: a request is answered by the entry its path names (the query
// and fragment dropped, percent-escapes decoded as the address helpers decode them, then the
// ".html", "/index.html" and root-page fallbacks), with exactly that file's bytes and type; a blob
// that opens finds each of its entries by its key, and an entry that decodes has its recorded size.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/url.h"
#include "bundle/bundle.h"
#include "bundle/pack.h"
#include "fuzz.h"

namespace {

using namespace vorna::bundle;

const std::map<std::string, std::string>& files() {
  static const std::map<std::string, std::string> kFiles = {
      {"/index.html", "<!doctype html><title>root</title><script>1</script>"},
      {"/app.js", "console.log('app');"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/docs/page.html", "<p>page</p>"},
      {"/docs/page", "no extension"},
      {"/a b.txt", "blank in the name"},
      {"/%41.css", "a percent sign in the name"},
      {"/empty.json", ""},
  };
  return kFiles;
}

const Bundle& bundle() {
  static const Bundle kBundle = [] {
    std::vector<SourceFile> sources;
    for (const auto& [key, content] : files()) sources.push_back({key, content});
    auto blob = pack(sources, PackOptions{.quality = 1, .cache_dir = ""});
    FUZZ_CHECK(blob.has_value());
    auto opened = Bundle::open_owned(std::move(*blob));
    FUZZ_CHECK(opened.has_value());
    return std::move(*opened);
  }();
  return kBundle;
}

// The entry a request names, by the rules of Bundle::serve.
std::string expected_key(std::string_view request) {
  std::string_view path = request.substr(0, request.find_first_of("?#"));
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return "/index.html";
  const std::string key = "/" + vorna::percent_decode(path);
  const auto& all = files();
  if (all.contains(key)) return key;
  if (all.contains(key + ".html")) return key + ".html";
  const std::string index = key + (key.ends_with('/') ? "index.html" : "/index.html");
  if (all.contains(index)) return index;
  return "/index.html";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vorna::fuzz::as_text(data, size);

  const auto response = bundle().serve(input);
  FUZZ_CHECK(response.has_value());
  const std::string key = expected_key(input);
  if (response->key != key)
    std::fprintf(stderr, "fuzz: answered by %s, not %s\n", response->key.c_str(), key.c_str());
  FUZZ_CHECK(response->key == key);
  FUZZ_CHECK(response->body == files().at(key));
  FUZZ_CHECK(response->content_type == content_type(key));
  FUZZ_CHECK(response->csp.has_value() == (response->content_type == "text/html"));

  if (const auto opened = Bundle::open(input)) {
    std::size_t stored = 0;
    for (const Entry& entry : opened->entries()) {
      const Entry* found = opened->find(entry.key);
      FUZZ_CHECK(found == &entry);
      FUZZ_CHECK(entry.key.data() >= input.data() &&
                 entry.key.data() + entry.key.size() <= input.data() + input.size());
      FUZZ_CHECK(entry.stored.data() >= input.data() &&
                 entry.stored.data() + entry.stored.size() <= input.data() + input.size());
      stored += entry.stored.size();
      if (entry.original_size <= (1u << 20)) {
        if (const auto body = decode(entry)) FUZZ_CHECK(body->size() == entry.original_size);
      }
    }
    FUZZ_CHECK(opened->stored_bytes() == stored);
  }
  return 0;
}
