// C++ callables as GLib callbacks: signal handlers, idle and timeout sources, D-Bus signal
// subscriptions, GAsyncReadyCallback. The callable is boxed once here and freed with what it was
// given to (the connection, the source, the subscription, or after its one call); it runs inside
// the callback firewall: what it throws is reported through the Diagnostics given ("<what> threw:
// <exception text>", what being "a GTK callback" unless told) and the C caller gets the
// value-initialised answer (FALSE: an event goes on to GTK's own handlers; a source is removed).
//
// Every function takes the C type of the callback GLib calls, as GLib documents it, its last
// parameter the user data (gpointer): connect<void (*)(GtkMenuItem*, gpointer)>(item, "activate",
// [](GtkMenuItem* item) {...}). The callable takes the parameters before the user data; one with a
// single, non-template call operator must take exactly those types (checked at compile time), a
// generic one must be callable with them. Called on the thread that runs the signal or source (the
// loop thread for everything the backend connects).
#pragma once

#include <gio/gio.h>
#include <glib-object.h>

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/diagnostics.h"
#include "base/error.h"

namespace vorna::desktop::gtk {

namespace callback_detail {

template <class... A>
struct Types {};

// R(*)(A..., gpointer) split into its answer and the parameters before the user data.
template <class Sig>
struct CSignature {
  static_assert(sizeof(Sig) == 0, "the callback type is a C function pointer type");
};
template <class R, class... P>
struct CSignature<R (*)(P...)> {
  static_assert(
      sizeof...(P) >= 1 &&
          std::is_same_v<std::tuple_element_t<sizeof...(P) - 1, std::tuple<P...>>, gpointer>,
      "the callback's last parameter is its user data (gpointer)");
  using Answer = R;
  using Args = decltype([]<std::size_t... I>(std::index_sequence<I...>) {
    return Types<std::tuple_element_t<I, std::tuple<P...>>...>{};
  }(std::make_index_sequence<sizeof...(P) - 1>{}));
};

// The parameters of a callable with one non-template call operator (or of a function pointer).
template <class F>
struct CallableArgs;
template <class R, class... A>
struct CallableArgs<R (*)(A...)> {
  using type = Types<A...>;
};
template <class R, class... A>
struct CallableArgs<R (*)(A...) noexcept> : CallableArgs<R (*)(A...)> {};
template <class C, class R, class... A>
struct CallableArgs<R (C::*)(A...)> : CallableArgs<R (*)(A...)> {};
template <class C, class R, class... A>
struct CallableArgs<R (C::*)(A...) const> : CallableArgs<R (*)(A...)> {};
template <class C, class R, class... A>
struct CallableArgs<R (C::*)(A...) noexcept> : CallableArgs<R (*)(A...)> {};
template <class C, class R, class... A>
struct CallableArgs<R (C::*)(A...) const noexcept> : CallableArgs<R (*)(A...)> {};

template <class F>
concept PlainCallable = std::is_pointer_v<F> || requires {
  &F::operator();
};

template <class F>
auto callable_args() {
  if constexpr (std::is_pointer_v<F>)
    return typename CallableArgs<F>::type{};
  else
    return typename CallableArgs<decltype(&F::operator())>::type{};
}

template <class F, class Args>
struct Invocable;
template <class F, class... A>
struct Invocable<F, Types<A...>> {
  using F_ = std::decay_t<F>;
  static constexpr bool callable = std::is_invocable_v<F_&, A...>;
  template <class R>
  static constexpr bool answers() {
    if constexpr (!callable)
      return false;
    else
      return std::is_void_v<R> || std::is_convertible_v<std::invoke_result_t<F_&, A...>, R>;
  }
};

template <class Sig, class F>
constexpr bool fits() {
  using D = std::decay_t<F>;
  using Args = typename CSignature<Sig>::Args;
  if constexpr (PlainCallable<D>) {
    if constexpr (!std::is_same_v<decltype(callable_args<D>()), Args>) return false;
  }
  return Invocable<D, Args>::template answers<typename CSignature<Sig>::Answer>();
}

template <class R, class F, class Args>
struct Box;

template <class R, class F, class... A>
struct Box<R, F, Types<A...>> {
  F callable;
  Diagnostics diag;
  std::string what;

  R run(A... args) noexcept {
    if constexpr (std::is_void_v<R>) {
      if (auto thrown = catch_all([&] { callable(args...); })) diag(what + " threw: " + *thrown);
    } else {
      R answer{};
      if (auto thrown = catch_all([&] { answer = callable(args...); }))
        diag(what + " threw: " + *thrown);
      return answer;
    }
  }
  static R call(A... args, gpointer data) noexcept { return static_cast<Box*>(data)->run(args...); }
  static R call_once(A... args, gpointer data) noexcept {
    std::unique_ptr<Box> box(static_cast<Box*>(data));
    return box->run(args...);
  }
  static void destroy(gpointer data) noexcept { delete static_cast<Box*>(data); }
  static void closure_notify(gpointer data, GClosure*) noexcept { destroy(data); }
};

template <class Sig, class F>
using BoxFor =
    Box<typename CSignature<Sig>::Answer, std::decay_t<F>, typename CSignature<Sig>::Args>;

template <class Sig, class F>
BoxFor<Sig, F>* make_box(F&& f, Diagnostics diag, std::string what) {
  static_assert(fits<Sig, F>(),
                "the callable's parameters or answer are not those of the callback type");
  return new BoxFor<Sig, F>{std::forward<F>(f), std::move(diag), std::move(what)};
}

}  // namespace callback_detail

// Whether `F` may serve as a callback of type Sig (what every function below checks).
template <class Sig, class F>
inline constexpr bool fits = callback_detail::fits<Sig, F>();

inline constexpr const char* kCallbackWhat = "a GTK callback";

// A callable as a C callback of type Sig that GLib may call any number of times: pass `function`
// and `data`, and `destroy` where GLib takes a GDestroyNotify for the data (the box lives until
// GLib calls it). Made on any thread.
template <class Sig>
struct Callback {
  Sig function;
  gpointer data;
  GDestroyNotify destroy;
};

template <class Sig, class F>
Callback<Sig> callback(F&& f, Diagnostics diag = {}, std::string what = kCallbackWhat) {
  using B = callback_detail::BoxFor<Sig, F>;
  return {&B::call,
          callback_detail::make_box<Sig>(std::forward<F>(f), std::move(diag), std::move(what)),
          &B::destroy};
}

// A callable as a C callback of type Sig that GLib calls exactly once (a GAsyncReadyCallback: GIO
// calls it once, also when the call is cancelled): the box is freed after that call. Pass both
// `function` and `data` to one call.
template <class Sig>
struct OneShot {
  Sig function;
  gpointer data;
};

template <class Sig, class F>
OneShot<Sig> once(F&& f, Diagnostics diag = {}, std::string what = kCallbackWhat) {
  return {&callback_detail::BoxFor<Sig, F>::call_once,
          callback_detail::make_box<Sig>(std::forward<F>(f), std::move(diag), std::move(what))};
}

// once<GAsyncReadyCallback>: the callable takes (GObject* source, GAsyncResult* result).
template <class F>
OneShot<GAsyncReadyCallback> on_ready(F&& f, Diagnostics diag = {},
                                      std::string what = kCallbackWhat) {
  return once<GAsyncReadyCallback>(std::forward<F>(f), std::move(diag), std::move(what));
}

// A callable as a GClosure (floating) for GLib's *_with_closures functions; the box is freed
// with the closure.
template <class Sig, class F>
GClosure* closure(F&& f, Diagnostics diag = {}, std::string what = kCallbackWhat) {
  using B = callback_detail::BoxFor<Sig, F>;
  return g_cclosure_new(
      reinterpret_cast<GCallback>(&B::call),
      callback_detail::make_box<Sig>(std::forward<F>(f), std::move(diag), std::move(what)),
      &B::closure_notify);
}

// Connects `f` to `signal` of `instance` (a GObject); the box is freed when the handler is
// disconnected or the instance is finalised. Answers the handler id (0 when `instance` has no
// such signal: GLib then logs a warning and the box is freed at once).
template <class Sig, class F>
gulong connect(gpointer instance, const char* signal, F&& f, Diagnostics diag = {},
               std::string what = kCallbackWhat, GConnectFlags flags = GConnectFlags(0)) {
  static_assert(!(std::is_same_v<F, GCallback>), "give connect a callable, not a GCallback");
  using B = callback_detail::BoxFor<Sig, F>;
  B* box = callback_detail::make_box<Sig>(std::forward<F>(f), std::move(diag), std::move(what));
  return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(&B::call), box,
                               &B::closure_notify, flags);
}

// Runs `f` (answering whether the source goes on: G_SOURCE_CONTINUE or G_SOURCE_REMOVE) from the
// default main context when it is idle, or every `interval_ms`; the box goes with the source.
// Answers the source id. Any thread may add one.
template <class F>
guint add_idle(F&& f, Diagnostics diag = {}, std::string what = kCallbackWhat,
               int priority = G_PRIORITY_DEFAULT_IDLE) {
  auto cb = callback<GSourceFunc>(std::forward<F>(f), std::move(diag), std::move(what));
  return g_idle_add_full(priority, cb.function, cb.data, cb.destroy);
}

template <class F>
guint add_timeout(guint interval_ms, F&& f, Diagnostics diag = {}, std::string what = kCallbackWhat,
                  int priority = G_PRIORITY_DEFAULT) {
  auto cb = callback<GSourceFunc>(std::forward<F>(f), std::move(diag), std::move(what));
  return g_timeout_add_full(priority, interval_ms, cb.function, cb.data, cb.destroy);
}

}  // namespace vorna::desktop::gtk
