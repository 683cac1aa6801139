// errno_text with the C runtime's message (the C runtime's errno values, not Win32 codes).
#include <cstring>

#include "base/error.h"

namespace vorna {

std::string errno_text(int code) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, code) != 0) return system_error_text("error", code);
  return system_error_text(buf, code);
}

}  // namespace vorna
