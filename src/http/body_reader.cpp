#include "http/body_reader.hpp"

#include <algorithm>
#include <charconv>
#include <span>
#include <utility>

namespace bx::http {

BodyReader::BodyReader(Request& req, std::uint64_t limit) : req_(req), limit_(limit) {
  if (!req.exchange || req.exchange->BodyDone()) {
    // The core buffered the body (a route without streaming), or there is none.
    finished_ = true;
    if (req.body.size() > limit_)
      Fail(BodyError::too_large, {});
    else
      read_.body = std::move(req.body);
    return;
  }
  auto length = req.header.find(bhttp::field::content_length);
  if (length != req.header.end()) {
    std::string_view text = length->value();
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) announced_ = value;
  }
  if (announced_ && *announced_ > limit_) Fail(BodyError::too_large, {});
}

void BodyReader::Fail(BodyError error, std::string text) {
  finished_ = true;
  read_.body = std::string();
  read_.error = error;
  read_.error_text = error == BodyError::too_large
                         ? "request body is larger than " + std::to_string(limit_) + " bytes"
                         : std::move(text);
}

asio::awaitable<void> BodyReader::Read(std::uint64_t pause_after) {
  std::string& body = read_.body;
  // Only now: a caller may wait between making the reader and reading (for memory of its own, say).
  if (!finished_ && announced_ && body.capacity() < *announced_) body.reserve(static_cast<std::size_t>(*announced_));
  while (!finished_ && body.size() <= pause_after) {
    // Room for the announced rest (or a doubling of what came so far), so a small body does not clear a whole
    // read piece; at most one byte beyond the limit, so an endless body is noticed without being stored.
    const std::uint64_t wanted = announced_ && *announced_ > body.size()
                                     ? *announced_ - body.size()
                                     : std::max<std::uint64_t>(kBodyFirstRead, body.size());
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, kBodyReadPiece));
    if (limit_ - body.size() < room) room = static_cast<std::size_t>(limit_ - body.size()) + 1;
    const std::size_t old = body.size();
    body.resize(old + room);
    boost::system::error_code ec;
    const std::size_t n = co_await req_.ReadBody(std::span<char>(body.data() + old, room), ec);
    body.resize(old + n);
    if (ec) {
      Fail(BodyError::read_failed, ec.message());
    } else if (body.size() > limit_) {
      Fail(BodyError::too_large, {});
    } else if (n == 0 || req_.exchange->BodyDone()) {
      finished_ = true;
    }
  }
}

asio::awaitable<BodyRead> ReadBody(Request& req, std::uint64_t limit) {
  BodyReader reader(req, limit);
  co_await reader.Read();
  co_return std::move(reader.result());
}

}  // namespace bx::http
