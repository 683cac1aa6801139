// The updater's endpoint, the key it trusts and its stall limit, in a translation unit of their
// own: the end-to-end build of the updater (vorna-update-e2e, tests/app) links its own definitions
// of these three functions in place of this file, and the shipped executable is built from this
// one. Nothing else may be defined here, or that build would pull this file in beside its own and
// fail to link.
#include "config/config.h"

namespace vorna::config {
namespace {

// Base64 of:
//   untrusted comment: minisign public key 437E5F6A9EE33FB5
//   RWS1P+Oeal9+Q91tEL3kxHpm2zxVMpjCy4wyQORhb4XK4mcT1hhB2cTt
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDM3RTVGNkE5RUUzM0ZCNQpSV1MxUCtPZWFsOStROT"
    "F0"
    "RUwza3hIcG0yenhWTXBqQ3k0d3lRT1JoYjRYSzRtY1QxaGhCMmNUdAo=";

}  // namespace

std::string updater_endpoint() { return site_url() + "/desktop/latest.json"; }

std::string_view updater_pubkey() { return kUpdaterPubkey; }

std::chrono::milliseconds updater_stall_limit() { return std::chrono::seconds(30); }

}  // namespace vorna::config
