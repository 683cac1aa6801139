// What the local origin serves: the backends' asset callback (the bundle, in the application).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::desktop {

// One answer of the local origin.
struct Asset {
  std::string content_type;  // sent as the Content-Type header
  std::string body;
  std::optional<std::string> csp;  // sent as the Content-Security-Policy header when present
};

// Called on the event-loop thread with the request's path (percent-encoded as the page wrote it,
// without query or fragment, e.g. "/app/"). An error answers 404 with the error text.
using AssetServer = std::function<Result<Asset>(std::string_view path)>;

}  // namespace vorna::desktop
