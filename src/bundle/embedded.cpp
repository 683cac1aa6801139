// The bundle made from ui/ (its bytes are in embedded_blob.cpp).
#include "bundle/embedded.h"

// Defined by embedded_blob.cpp.
extern "C" {
extern const char vorna_ui_bundle_begin[];
extern const char vorna_ui_bundle_end[];
}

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
