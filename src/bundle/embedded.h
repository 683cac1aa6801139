// The bundle built into the executable from ui/ (library vorna_bundle_data).
#pragma once

#include <string_view>

#include "base/error.h"
#include "bundle/bundle.h"

namespace vorna::bundle {

// The blob as linked into the executable.
std::string_view embedded_blob();

// Opened once, at first use (thread-safe). The packer checked the blob at build time, so an
// error here means a broken build; it is kept and answered to every request.
const Result<Bundle>& embedded();

// `embedded()->serve(request_path)`.
Result<Response> serve(std::string_view request_path);

}  // namespace vorna::bundle
