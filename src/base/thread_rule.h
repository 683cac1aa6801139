// The thread rules headers state ("loop thread only"), checked in debug builds. A broken rule is
// a programming error, not a condition to handle: it is reported with where it was broken and the
// process aborts, so the sanitizer and debug test runs stop at the first caller on the wrong
// thread. Release builds check nothing.
#pragma once

namespace vorna {

[[noreturn]] void thread_rule_broken(const char* rule, const char* file, int line);

// Whether the calling thread runs an event loop now. Base cannot know the backends' loops: each
// backend marks its loop thread with a LoopThreadMarker for as long as its loop runs, and rules
// such as "the loop never waits on the disk" (file.h) check the mark.
bool on_a_loop_thread() noexcept;

// Marks the constructing thread as a loop thread until destroyed. One per loop run; not nested.
class LoopThreadMarker {
 public:
  LoopThreadMarker() noexcept;
  ~LoopThreadMarker();
  LoopThreadMarker(const LoopThreadMarker&) = delete;
  LoopThreadMarker& operator=(const LoopThreadMarker&) = delete;
};

}  // namespace vorna

#ifdef NDEBUG
#define VORNA_THREAD_RULE(holds, rule) ((void)0)
#else
#define VORNA_THREAD_RULE(holds, rule) \
  ((holds) ? (void)0 : ::vorna::thread_rule_broken(rule, __FILE__, __LINE__))
#endif
