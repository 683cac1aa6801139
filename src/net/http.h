// HTTP downloads: a GET whose body goes to a receiver piece by piece as it arrives, so that a body
// of any size passes through a constant amount of memory. Built on libcurl, which stays inside
// this library: nothing here names a curl type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::net {

// What a GET hands over, in order: begin() once, then piece() for each piece of the body. Both
// run on the thread that called get(). What either throws ends the transfer as a receiver failure
// with the exception's text.
class BodyReceiver {
 public:
  virtual ~BodyReceiver() = default;
  // The final response (redirects followed) has begun: its status code and the body length it
  // announces (nullopt when it announces none). Called once before the first piece, and also when
  // the body is empty. A failure ends the transfer with that failure.
  virtual Status begin(int status, std::optional<std::uint64_t> length) = 0;
  // The next piece of the body, never empty, as the client received it. A failure ends the
  // transfer with that failure.
  virtual Status piece(std::string_view bytes) = 0;
};

struct GetRequest {
  std::string url;  // http or https; other schemes fail as the client's error
  // Sent as "Authorization: Bearer <token>" when not empty. The client does not log it, the copy
  // it makes for the request is wiped when the transfer ends, and a redirect to another host,
  // port or scheme is followed without it.
  std::string_view bearer;
  // Once a stop is requested the transfer ends with GetFailure::Stopped: at the next piece, or
  // within about a second while the server sends nothing.
  std::stop_token stop;
  // The certificate authorities (a PEM file) that https servers are checked against instead of
  // the system's; empty: the system's.
  std::string trust;
};

enum class GetFailure {
  Client,    // the client could not be built; the connection, the request or the body failed
  Receiver,  // begin() or piece() failed
  Stopped,   // the request's stop token asked for it
};

struct GetError {
  GetFailure kind;
  // Client: the client's own words ("Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't
  // connect to server", "transfer closed with 100 bytes remaining to read"), or "refused a
  // redirect from https to <scheme>" (see get()). Receiver: the receiver's text. Stopped: "the
  // transfer was stopped".
  std::string text;
};

// Blocks the calling thread until the whole body has been handed over or the transfer failed.
// Sets no time limit of its own. Follows up to 10 redirects, over http and https only, and never
// one that leaves https: once a request of the transfer went over https (the first, or one a
// redirect from http led to), a redirect to anything else fails the transfer with "refused a
// redirect from https to <scheme>" before anything is sent there. Asks for no content encoding,
// so the pieces are the body's bytes as the server sent them. Any thread; transfers on
// different threads are independent.
std::expected<void, GetError> get(const GetRequest& request, BodyReceiver& receiver);

}  // namespace vorna::net
