// catch_all (base/error.h) for GLib callbacks: nothing thrown crosses GLib's C frames.
#pragma once

#include <cstdio>
#include <string>
#include <type_traits>

#include "base/error.h"

namespace vorna::desktop::gtk {

// catch_all_callback<handler> is `handler` run through catch_all: what it throws is reported on
// standard error ("a GTK callback threw: <what>") and the signal or source gets the
// value-initialised answer (FALSE: an event goes on to GTK's own handlers; a source is removed).
// Connected as G_CALLBACK(catch_all_callback<handler>), and disconnected by that same pointer. A
// handler declared noexcept needs none. Called on the thread that runs the signal, as the handler
// itself.
template <auto F>
struct CatchAllCallback;

template <class R, class... A, R (*F)(A...)>
struct CatchAllCallback<F> {
  static R call(A... args) noexcept {
    if constexpr (std::is_void_v<R>) {
      if (auto thrown = catch_all([&] { F(args...); })) report(*thrown);
    } else {
      R answer{};
      if (auto thrown = catch_all([&] { answer = F(args...); })) report(*thrown);
      return answer;
    }
  }

 private:
  static void report(const std::string& thrown) noexcept {
    std::fprintf(stderr, "a GTK callback threw: %s\n", thrown.c_str());
  }
};

template <auto F>
constexpr auto catch_all_callback = &CatchAllCallback<F>::call;

}  // namespace vorna::desktop::gtk
