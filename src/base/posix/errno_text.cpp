// errno_text with the GNU C library's message.
#include <cstring>

#include "base/error.h"

namespace vorna {

std::string errno_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return system_error_text(msg, code);
}

}  // namespace vorna
