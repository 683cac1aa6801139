// The blob that vorna_pack made from ui/, linked in by the assembler: no array literal to compile,
// so a bundle of many megabytes costs the build a fraction of a second.
#include "bundle/embedded.h"

#include "ui_bundle_digest.h"  // generated with the blob: a new blob changes this file's text

#ifndef VORNA_UI_BUNDLE_PATH
#error "VORNA_UI_BUNDLE_PATH names the packed blob"
#endif

extern "C" {
extern const char vorna_ui_bundle_begin[];
extern const char vorna_ui_bundle_end[];
}

#if defined(_WIN32)
#define VORNA_RODATA ".section .rdata,\"dr\"\n"
#define VORNA_LOCAL(sym) ""
#define VORNA_RESTORE ".text\n"
#else
#define VORNA_RODATA ".section .rodata\n"
#define VORNA_LOCAL(sym) ".hidden " sym "\n"
#define VORNA_RESTORE ".previous\n"
#endif

// clang-format off
asm("# ui bundle " VORNA_UI_BUNDLE_DIGEST "\n"
    VORNA_RODATA
    ".balign 16\n"
    ".globl vorna_ui_bundle_begin\n"
    VORNA_LOCAL("vorna_ui_bundle_begin")
    "vorna_ui_bundle_begin:\n"
    ".incbin \"" VORNA_UI_BUNDLE_PATH "\"\n"
    ".globl vorna_ui_bundle_end\n"
    VORNA_LOCAL("vorna_ui_bundle_end")
    "vorna_ui_bundle_end:\n"
    VORNA_RESTORE);
// clang-format on

namespace vorna::bundle {

std::string_view embedded_blob() {
  return {vorna_ui_bundle_begin, static_cast<size_t>(vorna_ui_bundle_end - vorna_ui_bundle_begin)};
}

const Result<Bundle>& embedded() {
  static const Result<Bundle> bundle = Bundle::open(embedded_blob());
  return bundle;
}

Result<Response> serve(std::string_view request_path) {
  const Result<Bundle>& bundle = embedded();
  if (!bundle) return fail(bundle.error());
  return bundle->serve(request_path);
}

}  // namespace vorna::bundle
