// The blob that vorna_pack made from ui/, linked in by the assembler's .incbin: no array literal
// and no header to compile, so a new bundle of many megabytes rebuilds in a fraction of a second.
#include "ui_bundle_digest.h"  // generated with the blob: a new blob changes this file's text

#ifndef VORNA_UI_BUNDLE_PATH
#error "VORNA_UI_BUNDLE_PATH names the packed blob"
#endif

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
