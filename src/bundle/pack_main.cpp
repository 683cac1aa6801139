// vorna_pack: packs a folder of page files into a bundle blob at build time.
//
//   vorna_pack [--quality N] [--cache DIR] [--digest-header FILE] FOLDER OUTPUT
//
// The blob (and the digest header, a one-line C header naming the blob's SHA-256 so that a
// compiler cache notices a new blob) is written only when its content changed, so that an
// unchanged bundle relinks nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/text.h"
#include "bundle/pack.h"

namespace {

using vorna::Status;

Status write_if_changed(const std::string& path, std::string_view bytes) {
  if (auto old = vorna::fs::read_file(path); old && *old == bytes) return vorna::ok();
  return vorna::fs::write_file_atomic(path, bytes);
}

int usage() {
  std::fputs("usage: vorna_pack [--quality N] [--cache DIR] [--digest-header FILE] FOLDER OUTPUT\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vorna::bundle::PackOptions options;
  std::string digest_header, folder, output;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--quality" && has_value) {
      char* end = nullptr;
      long q = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || q < 0 || q > 11) return usage();
      options.quality = static_cast<int>(q);
    } else if (arg == "--cache" && has_value) {
      options.cache_dir = argv[++i];
    } else if (arg == "--digest-header" && has_value) {
      digest_header = argv[++i];
    } else if (arg.starts_with("--")) {
      return usage();
    } else if (folder.empty()) {
      folder = arg;
    } else if (output.empty()) {
      output = arg;
    } else {
      return usage();
    }
  }
  if (folder.empty() || output.empty()) return usage();

  auto started = std::chrono::steady_clock::now();
  auto files = vorna::bundle::read_tree(folder);
  if (!files) {
    std::fprintf(stderr, "vorna_pack: %s\n", files.error().c_str());
    return 1;
  }
  vorna::bundle::PackStats stats;
  auto blob = vorna::bundle::pack(*files, options, &stats);
  if (!blob) {
    std::fprintf(stderr, "vorna_pack: %s\n", blob.error().c_str());
    return 1;
  }
  if (auto w = write_if_changed(output, *blob); !w) {
    std::fprintf(stderr, "vorna_pack: cannot write %s: %s\n", output.c_str(), w.error().c_str());
    return 1;
  }
  if (!digest_header.empty()) {
    std::string text = "#define VORNA_UI_BUNDLE_DIGEST \"" +
                       vorna::text::hex(vorna::bundle::sha256(*blob)) + "\"\n";
    if (auto w = write_if_changed(digest_header, text); !w) {
      std::fprintf(stderr, "vorna_pack: cannot write %s: %s\n", digest_header.c_str(),
                   w.error().c_str());
      return 1;
    }
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "vorna_pack: %zu entries, %zu bytes stored of %zu (%zu kept uncompressed, %zu from the "
      "cache, quality %d) in %.2f s\n",
      stats.entries, stats.stored_bytes, stats.original_bytes, stats.stored_uncompressed,
      stats.cache_hits, options.quality, seconds);
  return 0;
}
