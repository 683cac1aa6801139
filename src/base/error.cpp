#include "base/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/thread_rule.h"

namespace vorna {

std::string system_error_text(std::string_view message, int code) {
  std::string text(message);
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return text;
}

std::string errno_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return system_error_text(msg, code);
}

void thread_rule_broken(const char* rule, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: thread rule broken: %s\n", file, line, rule);
  std::abort();
}

}  // namespace vorna
