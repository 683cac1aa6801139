#include "tv/http_head.h"

#include <charconv>
#include <optional>

#include "base/text.h"

namespace vorna::tv {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An unsigned decimal with an optional leading '+', nothing else.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

HttpHeadReader::State HttpHeadReader::received(std::size_t n) {
  if (state_ != State::More) return state_;
  // The blank line may straddle two receives: look a little before the new bytes.
  const std::size_t from = buf_.size() - n >= 3 ? buf_.size() - n - 3 : 0;
  const std::size_t end = buf_.find("\r\n\r\n", from);
  if (end != std::string::npos) {
    if (end + 4 > cap_) return state_ = State::TooLong;
    head_size_ = end + 4;
    return state_ = State::Complete;
  }
  // No blank line in the first `cap` bytes: whatever comes later ends past them.
  if (buf_.size() >= cap_) return state_ = State::TooLong;
  if (n == 0) return state_ = State::Closed;
  return State::More;
}

Result<std::uint64_t> http_body_length(std::string_view head_bytes) {
  const std::string head = text::replace_invalid_utf8(head_bytes);
  const std::string_view first_line = std::string_view(head).substr(0, head.find("\r\n"));
  if (head_bytes.size() < 12 ||
      (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.0 200")))
    return fail("the port answered " + std::string(first_line));

  std::optional<std::uint64_t> length;
  std::string_view lines = std::string_view(head).substr(first_line.size());
  while (!lines.empty()) {
    const std::size_t eol = lines.find("\r\n");
    const std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!text::iequals_ascii(trim(line.substr(0, colon)), "content-length")) continue;
    length = parse_length(trim(line.substr(colon + 1)));
    break;  // the first such line decides, usable or not
  }
  if (!length) return fail("the port answered without a length");
  if (*length > kMaxHttpBody) return fail("the port answered more than 16 MiB");
  return *length;
}

}  // namespace vorna::tv
