// One owner for every resource that is closed or freed exactly once: descriptors, directory
// streams, GLib objects, libcurl and OpenSSL objects. A handle is move-only; the value it holds is
// closed when the handle goes, is reset or is assigned another; the invalid value is never closed.
#pragma once

#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace vorna {

// What a Handle needs to know of its resource:
//   using value_type = ...;                        the raw handle (int, DIR*, CURL*, ...)
//   static constexpr value_type invalid() noexcept;  the value that owns nothing
//   static void close(value_type v) noexcept;      frees `v` (never called with invalid())
template <class T>
concept HandleTraits = requires(typename T::value_type v) {
  { T::invalid() } -> std::convertible_to<typename T::value_type>;
  {T::close(v)};
};

template <HandleTraits Traits>
class Handle {
 public:
  using value_type = typename Traits::value_type;

  Handle() noexcept = default;
  // Takes ownership of `value` (the invalid value makes an empty handle).
  explicit Handle(value_type value) noexcept : value_(value) {}
  Handle(std::nullptr_t) noexcept  // NOLINT(google-explicit-constructor)
      requires std::is_pointer_v<value_type> {}
  Handle(Handle&& other) noexcept : value_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  value_type get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Traits::invalid(); }

  // Gives the value up without closing it; the handle is empty afterwards.
  value_type release() noexcept { return std::exchange(value_, Traits::invalid()); }
  // Closes the value held (if any) and takes `value`. Resetting to the value held already keeps
  // it open.
  void reset(value_type value = Traits::invalid()) noexcept {
    const value_type old = std::exchange(value_, value);
    if (old != Traits::invalid() && old != value) Traits::close(old);
  }

  // Closes the value held and answers where a C function that hands out a new value (through a
  // `value_type*` parameter: a GError**, an out-parameter of g_variant_get) may put it.
  [[nodiscard]] value_type* put() noexcept {
    reset();
    return &value_;
  }

  // For pointer handles: the object pointed to.
  auto operator->() const noexcept requires std::is_pointer_v<value_type> { return value_; }
  auto& operator*() const noexcept requires std::is_pointer_v<value_type> &&
      (!std::is_void_v<std::remove_pointer_t<value_type>>) {
    return *value_;
  }

  friend bool operator==(const Handle& h,
                         std::nullptr_t) noexcept requires std::is_pointer_v<value_type> {
    return h.value_ == nullptr;
  }

 private:
  value_type value_ = Traits::invalid();
};

// The traits of a C pointer freed by `Free` (any function taking a T*; its answer is ignored).
template <class T, auto Free>
struct PointerTraits {
  using value_type = T*;
  static constexpr value_type invalid() noexcept { return nullptr; }
  static void close(value_type p) noexcept { Free(p); }
};

// An owned C pointer: UniquePtr<CURL, curl_easy_cleanup>.
template <class T, auto Free>
using UniquePtr = Handle<PointerTraits<T, Free>>;

}  // namespace vorna
