/*
 * Wraps a kind and its text so any Expected<T> can return it.
 */
#include "update/failure.h"

#include <utility>

namespace vorna::update {

std::unexpected<Error> failure(Failure kind, std::string text) {
  return std::unexpected<Error>(Error{kind, std::move(text)});
}

}  // namespace vorna::update
