// Answers for a regular file: Last-Modified, conditional requests (304/412), byte ranges (206, several as
// multipart/byteranges, 416), HEAD. The decision is a pure function of the request's header and the file's
// size and time, so it is tested without files or sockets.
#pragma once

#include "http/message.hpp"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace bx::http {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

struct FileDecision {
  bhttp::status status = bhttp::status::ok;  // 200, 206, 304, 412 or 416
  std::vector<ByteRange> ranges;             // 206: one or more; 200: the whole file (one entry, possibly empty)
};

FileDecision DecideFileAnswer(const bhttp::request_header<>& request, std::uint64_t size, std::time_t modified);

// Parses "bytes=..." against the file size. False when the header is malformed (it is then ignored);
// true with an empty list when no range can be satisfied.
bool ParseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& ranges);

// Sends the open file (the answer takes fd and closes it) as the decision says, keeping the handler's headers
// (a 304 drops Content-Type). Content-Length is set to the body's length (the part's for one range, the whole
// multipart body's for several), so a handler that logs the header sees it. The handler returns right after.
asio::awaitable<void> ServeFile(Request& req, Response& resp, int fd, std::uint64_t size, std::time_t modified);

}  // namespace bx::http
