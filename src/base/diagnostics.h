// Where lines of diagnostics go: failures nobody else sees, callbacks that threw, refused calls.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace vorna {

// A sink for diagnostics lines, one line (no newline) per call. Made from any callable that takes
// the line as `const std::string&` or `std::string_view`; a default-made or empty one writes each
// line to standard error, followed by a newline. Calling it never throws: a sink that throws loses
// nothing, the line goes to standard error instead. It is called on the threads that the
// component holding it names (the GTK backend's parts: the loop thread; the single-instance guard:
// its own threads), so a sink handed to several components takes lines from all their threads.
class Diagnostics {
 public:
  using Sink = std::function<void(const std::string& line)>;

  Diagnostics() = default;
  template <class F>
  requires std::is_constructible_v<Sink, F> &&
      (!std::is_same_v<std::remove_cvref_t<F>, Diagnostics>)Diagnostics(F&& sink)
      : sink_(std::forward<F>(sink)) {}  // NOLINT(google-explicit-constructor)

  void operator()(const std::string& line) const noexcept {
    if (sink_ && !catch_all([&] { sink_(line); })) return;
    std::fprintf(stderr, "%s\n", line.c_str());
  }

 private:
  Sink sink_;
};

}  // namespace vorna
