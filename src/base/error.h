// Errors are plain texts: what a page sees when a command fails, what a dialog shows.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorna {

template <class T>
using Result = std::expected<T, std::string>;

// `Status` is a Result that carries no value.
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

inline Status ok() { return {}; }

// "<message> (os error N)": the text of a failed system call, the same on every platform.
std::string system_error_text(std::string_view message, int code);

// The system's message for an errno value followed by " (os error N)".
std::string errno_text(int code);

// Runs `f`, turning anything it throws into a text: nullopt when it returned normally, else the
// exception's what() ("an unknown exception" for one that is not a std::exception). Every place
// where our code is called back (pool tasks, the page channel, listeners, GLib signal handlers,
// the single-instance callback) runs the callback through this, so nothing a page or a peer sends
// ends the process.
template <class F>
std::optional<std::string> catch_all(F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("an unknown exception");
  }
}

}  // namespace vorna
