// The splash minimum, in a translation unit of its own: the app's end-to-end builds (tests/app)
// link their own definition of this one function in place of this file, and the shipped
// executable is built from this one. Nothing else may be defined here, or those builds would pull
// this file in beside their own and fail to link.
#include "config/config.h"

namespace vorna::config {

std::chrono::milliseconds splash_minimum() { return std::chrono::milliseconds(5600); }

}  // namespace vorna::config
