// The updater's endpoint, key and stall limit of vorna-update-e2e, the build the updater's
// end-to-end test installs: the same objects as vorna, with these three definitions linked in
// place of src/config/updater.cpp. The stall limit is 3 s, so that the stalled download the test
// serves ends soon. The build makes a key pair of its own (minisign, in the build folder)
// and names a port on this machine; both arrive here as compile definitions. This build is never
// installed or shipped.
#include "config/config.h"

#if !defined(VORNA_E2E_UPDATER_ENDPOINT) || !defined(VORNA_E2E_UPDATER_PUBKEY)
#error "the end-to-end build needs VORNA_E2E_UPDATER_ENDPOINT and VORNA_E2E_UPDATER_PUBKEY"
#endif

namespace vorna::config {

std::string updater_endpoint() { return VORNA_E2E_UPDATER_ENDPOINT; }

std::string_view updater_pubkey() { return VORNA_E2E_UPDATER_PUBKEY; }

std::chrono::milliseconds updater_stall_limit() { return std::chrono::seconds(3); }

}  // namespace vorna::config
