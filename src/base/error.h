// Errors are plain texts: what a page sees when a command fails, what a dialog shows.
#pragma once

#include <expected>
#include <string>
#include <string_view>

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

}  // namespace vorna
