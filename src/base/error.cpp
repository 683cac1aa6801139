/*
 * Formats system errors, aborts on a broken thread rule, and keeps the per-thread flag that
 * on_a_loop_thread() reads.
 */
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

void thread_rule_broken(const char* rule, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: thread rule broken: %s\n", file, line, rule);
  std::abort();
}

namespace {
thread_local bool loop_thread = false;
}  // namespace

bool on_a_loop_thread() noexcept { return loop_thread; }
LoopThreadMarker::LoopThreadMarker() noexcept { loop_thread = true; }
// The flag is thread-local, so a marker must be destroyed on the thread that made it.
LoopThreadMarker::~LoopThreadMarker() { loop_thread = false; }

}  // namespace vorna
