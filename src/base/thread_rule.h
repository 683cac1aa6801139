// The thread rules headers state ("loop thread only"), checked in debug builds. A broken rule is
// a programming error, not a condition to handle: it is reported with where it was broken and the
// process aborts, so the sanitizer and debug test runs stop at the first caller on the wrong
// thread. Release builds check nothing.
#pragma once

namespace vorna {

[[noreturn]] void thread_rule_broken(const char* rule, const char* file, int line);

}  // namespace vorna

#ifdef NDEBUG
#define VORNA_THREAD_RULE(holds, rule) ((void)0)
#else
#define VORNA_THREAD_RULE(holds, rule) \
  ((holds) ? (void)0 : ::vorna::thread_rule_broken(rule, __FILE__, __LINE__))
#endif
