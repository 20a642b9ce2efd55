// Bytes through a whole server connection: the request reader with its limits, the router's path cleaning,
// keep-alive, pipelined requests, bodies read whole or streamed, chunked answers and early closes, against a
// fixed set of handlers. The connection runs on one io_context over a socket pair, so nothing leaves memory.
// The first input byte chooses how the rest is cut into writes; the same bytes are also sent in one write.
// Invariants: the answers are whole HTTP/1.1 messages with nothing after one that closes; every path a
// handler gets is clean and its own; and the answers do not depend on how the bytes were cut (see SameAnswers
// for the one case where they may).
#include "fuzz_input.hpp"

#include "http/connection.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace bx;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Small, so that the fuzzer reaches them with inputs of a few kilobytes.
constexpr std::size_t kHeaderBlock = 2048;
constexpr std::size_t kFieldSize = 512;
constexpr std::uint64_t kEchoBodyLimit = 300;
// What the harness keeps of the answers: far beyond what 64 KiB of requests can be answered with.
constexpr std::size_t kMaxOutput = 8 * 1024 * 1024;

void RequireOwnPath(const http::Request& req, std::string_view prefix) {
  fuzz::Require(http::IsCleanPath(req.path), "a handler gets a clean path");
  fuzz::Require(req.path.starts_with(prefix), "a handler gets a path of its own pattern");
}

const http::Router& Routes() {
  static const http::Router router = [] {
    http::Router r;
    // The body read whole by the core, under a small limit.
    r.Handle(
        "/e/",
        [](http::Request& req, http::Response& resp) -> asio::awaitable<void> {
          RequireOwnPath(req, "/e/");
          resp.set_status(bhttp::status::ok);
          resp.body = "path=" + req.path + "\nquery=" + req.query + "\nbody=" + std::to_string(req.body.size()) +
                      "\nmethod=" + std::string(req.header.method_string()) + "\n";
          co_return;
        },
        http::RouteOptions{kEchoBodyLimit, false});
    // The body streamed to the handler in small reads.
    r.Handle(
        "/s/",
        [](http::Request& req, http::Response& resp) -> asio::awaitable<void> {
          RequireOwnPath(req, "/s/");
          std::array<char, 5> piece;
          std::size_t total = 0;
          boost::system::error_code ec;
          for (;;) {
            const std::size_t n = co_await req.ReadBody(piece, ec);
            if (ec) {
              resp.Abort();
              co_return;
            }
            if (n == 0) break;
            total += n;
          }
          resp.set_status(bhttp::status::ok);
          resp.body = "streamed=" + std::to_string(total) + "\n";
        },
        http::RouteOptions{0, true});
    // A streamed answer: chunked under HTTP/1.1, until the close under HTTP/1.0.
    r.Handle("/c", [](http::Request& req, http::Response& resp) -> asio::awaitable<void> {
      RequireOwnPath(req, "/c");
      resp.set_status(bhttp::status::ok);
      boost::system::error_code ec;
      for (std::string_view part : {"chunk one;", "chunk two;"}) {
        co_await resp.WriteChunk(part, ec);
        if (ec) co_return;
      }
      co_await resp.FinishChunks(ec);
    });
    // A handler that fails: the connection ends without an answer.
    r.Handle("/x", [](http::Request&, http::Response&) -> asio::awaitable<void> {
      throw std::runtime_error("fails on purpose");
      co_return;
    });
    return r;
  }();
  return router;
}

http::Limits FuzzLimits() {
  http::Limits limits;
  limits.header_block = kHeaderBlock;
  limits.field_size = kFieldSize;
  limits.counted = false;
  return limits;
}

// Runs one connection over the input, cut into writes of the given sizes in turn (none: one write), and gives
// every byte the server wrote until it closed.
std::string Converse(std::string_view input, const std::vector<std::size_t>& pieces) {
  asio::io_context io(1);
  auto server = std::make_shared<http::detail::ServerState>(io, Routes(), nullptr, FuzzLimits(), nullptr);
  int fds[2];
  fuzz::Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0, "a socket pair");
  {
    http::ServerSocket socket(io);
    boost::system::error_code ec;
    socket.assign(tcp::v4(), fds[0], ec);
    fuzz::Require(!ec, "the socket is taken over");
    http::detail::StartConnection(server, std::move(socket));
  }
  const int client = fds[1];
  std::string output;
  std::size_t sent = 0;
  std::size_t next_piece = 0;
  bool shut = false;
  for (;;) {
    // Until the server waits for the socket, so that each write reaches it as one read.
    std::size_t ran = 0;
    while (std::size_t n = io.poll()) ran += n;
    bool moved = false;
    char buffer[65536];
    bool closed = false;
    for (;;) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n > 0) {
        if (output.size() < kMaxOutput) output.append(buffer, static_cast<std::size_t>(n));
        moved = true;
        continue;
      }
      closed = n == 0 || (errno != EAGAIN && errno != EINTR);
      break;
    }
    if (closed) break;
    if (sent < input.size()) {
      std::size_t want = input.size() - sent;
      if (!pieces.empty()) want = std::min(want, pieces[next_piece++ % pieces.size()]);
      const ssize_t n = ::send(client, input.data() + sent, want, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        moved = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        sent = input.size();  // the server stopped reading: the rest cannot go
      }
    } else if (!shut) {
      ::shutdown(client, SHUT_WR);
      shut = true;
      moved = true;
    }
    if (ran == 0 && !moved) {
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
    }
    if (io.stopped()) io.restart();
  }
  ::close(client);
  // The connection ends once its socket is closed; nothing of it may be left waiting.
  io.restart();
  io.run();
  return output;
}

// The answers without their Date fields, which name the second they were written in.
std::string WithoutDates(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t found = text.find("\r\nDate: ", at);
    if (found == std::string_view::npos) {
      kept.append(text.substr(at));
      break;
    }
    kept.append(text.substr(at, found - at));
    const std::size_t line_end = text.find("\r\n", found + 2);
    at = line_end == std::string_view::npos ? text.size() : line_end;
  }
  return kept;
}

// One answer of the core refusing a request head, or none.
bool HeadRefusalOrNone(std::string_view answer) {
  if (answer.empty()) return true;
  for (std::string_view text : {"400 Bad Request", "431 Request Header Fields Too Large"}) {
    const std::string status_line = "HTTP/1.1 " + std::string(text) + "\r\n";
    const std::string body = "\r\n\r\n" + std::string(text) + "\n";
    if (answer.starts_with(status_line) && answer.ends_with(body) &&
        answer.find("\r\nConnection: close\r\n") != std::string_view::npos &&
        answer.find("HTTP/1.1 ", 1) == std::string_view::npos)
      return true;
  }
  return false;
}

// The same answers, but for the refusal of a broken last head. Beast checks a head's bytes as they come when
// they come together, but once a read has ended inside the head only when the head is whole or at its limit:
// a head that breaks a rule and never ends, or runs past the limit, is refused as 400 when its bytes came in
// one read, and as 431 or with the close alone when they came in pieces. Either way nothing of it is served.
bool SameAnswers(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::size_t common =
      static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
  std::size_t start = common;
  if (common < a.size() && common < b.size()) {
    start = a.rfind("HTTP/1.1 ", common);
    if (start == std::string::npos) start = 0;
  }
  return HeadRefusalOrNone(std::string_view(a).substr(start)) && HeadRefusalOrNone(std::string_view(b).substr(start));
}

// The answers one after the other. A HEAD answer states a length without a body: where the length would reach
// into the next answer (none of the handlers' bodies starts as an answer does) or past the end, there is none.
void CheckAnswers(std::string_view output) {
  static constexpr unsigned kStatuses[] = {100, 200, 301, 400, 404, 413, 414, 431, 501, 505};
  while (!output.empty()) {
    boost::system::error_code ec;
    bool head = false;
    {
      bhttp::response_parser<bhttp::empty_body> probe;
      probe.header_limit(1 << 20);
      probe.eager(false);
      const std::size_t used = probe.put(asio::buffer(output.data(), output.size()), ec);
      fuzz::Require(!ec && probe.is_header_done(), "every answer has a whole header");
      const std::string_view after = output.substr(used);
      const auto length = probe.content_length();
      head = !probe.is_done() && length && *length > 0 && (after.empty() || after.starts_with("HTTP/1.1 "));
    }
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(kMaxOutput);
    parser.skip(head);
    parser.eager(true);
    std::size_t used = 0;
    while (!parser.is_done() && used < output.size()) {
      const std::size_t n = parser.put(asio::buffer(output.data() + used, output.size() - used), ec);
      used += n;
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (n == 0) break;
        continue;
      }
      fuzz::Require(!ec, "every answer parses");
    }
    if (!parser.is_done()) {
      // Only a body that runs until the close may end with the bytes.
      parser.put_eof(ec);
      fuzz::Require(!ec && parser.is_done(), "no answer is cut short");
    }
    const auto& answer = parser.get();
    fuzz::Require(answer.version() == 11, "answers are HTTP/1.1");
    fuzz::Require(std::find(std::begin(kStatuses), std::end(kStatuses), answer.result_int()) != std::end(kStatuses),
                  "the status is one the core or the handlers give");
    output.remove_prefix(used);
    if (answer.result_int() != 100 && !answer.keep_alive()) {
      fuzz::Require(output.empty(), "nothing follows an answer that closes the connection");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLogs();
  if (size == 0) return 0;
  const std::uint8_t cut = data[0];
  const std::string_view input = fuzz::Text(data + 1, size - 1);
  const std::string whole = Converse(input, {});
  CheckAnswers(whole);
  const std::vector<std::size_t> pieces = {1u + cut % 7u, 1u + cut / 7u % 5u * 11u, 1u};
  const std::string cut_up = Converse(input, pieces);
  if (!SameAnswers(WithoutDates(whole), WithoutDates(cut_up))) {
    std::fprintf(stderr, "answers to the bytes in one write:\n%s\nanswers to them in pieces:\n%s\n", whole.c_str(),
                 cut_up.c_str());
    fuzz::Require(false, "the answers do not depend on how the bytes were cut");
  }
  return 0;
}
