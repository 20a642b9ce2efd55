// A whole request body read under the caller's own limit, whether the route streams it or the core already
// buffered it, so each handler answers a body that is too large or broken off with its own error instead of
// the core's 413.
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace bx::http {

// The first read of a body without a length: a typical envelope or form fits.
inline constexpr std::size_t kBodyFirstRead = 4 * 1024;
// Reads of a streamed body go through at most this much room at a time (the core's chunks are about this
// size).
inline constexpr std::size_t kBodyReadPiece = 64 * 1024;

enum class BodyError {
  none,
  too_large,    // above the limit: announced, or counted as it arrived
  read_failed,  // the connection failed or timed out, or the body broke off
};

struct BodyRead {
  std::string body;
  BodyError error = BodyError::none;
  // For the log: "request body is larger than N bytes" with the caller's limit, or the read's failure.
  std::string error_text;

  bool ok() const { return error == BodyError::none; }
};

// Reads the body of one request, once. A Content-Length above the limit is refused before anything is read,
// and a body without a length is stopped one byte after the limit, so an endless body is never stored.
class BodyReader {
 public:
  BodyReader(Request& req, std::uint64_t limit);

  // The length the client announced for a body still to be read; none for a chunked body, or one the core
  // buffered.
  std::optional<std::uint64_t> announced() const { return announced_; }
  // The body is whole, or has failed (also at once, for an announced length above the limit).
  bool finished() const { return finished_; }

  // Reads on until the body is whole or fails; or, with pause_after, until more than that many bytes are
  // held, so the caller can act on a body that turns out large before reading the rest.
  asio::awaitable<void> Read(std::uint64_t pause_after = UINT64_MAX);

  BodyRead& result() { return read_; }

 private:
  void Fail(BodyError error, std::string text);

  Request& req_;
  const std::uint64_t limit_;
  std::optional<std::uint64_t> announced_;
  bool finished_ = false;
  BodyRead read_;
};

// The whole body, at most limit bytes.
asio::awaitable<BodyRead> ReadBody(Request& req, std::uint64_t limit);

}  // namespace bx::http
