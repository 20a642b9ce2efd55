// Request and Response as handlers see them: the parsed header, the clean path, a buffered or streamed body,
// and an answer that is either sent whole when the handler returns or streamed in chunks while it runs.
#pragma once

#include "http/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace bx::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The connection behind a request; the core implements it for plain TCP and for TLS.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Reads the next bytes of a streamed request body; 0 with no error at the end of the body. The first read
  // answers a client's "Expect: 100-continue".
  virtual asio::awaitable<std::size_t> ReadBody(std::span<char> into, boost::system::error_code& ec) = 0;
  virtual bool BodyDone() const = 0;
  // Sends the answer's header with chunked transfer encoding (once), then one chunk.
  virtual asio::awaitable<void> WriteChunk(bhttp::response_header<>& header, std::string_view data,
                                           boost::system::error_code& ec) = 0;
  // Sends the final chunk (and the header first if no chunk went out).
  virtual asio::awaitable<void> FinishChunks(bhttp::response_header<>& header, boost::system::error_code& ec) = 0;
  virtual bool HeaderSent() const = 0;
};

struct Request {
  bhttp::request_header<> header;
  std::string path;   // percent-decoded and clean
  std::string query;  // the raw query text, without "?"
  std::string body;   // the whole body, unless the route streams it
  asio::ip::address remote_address;  // IPv4 clients arrive unmapped from ::ffff:a.b.c.d
  std::uint16_t remote_port = 0;
  bool tls = false;
  Exchange* exchange = nullptr;
  // The state of the start that made the server; alive at least until the request ends.
  const AppState* app = nullptr;

  bhttp::verb method() const { return header.method(); }
  // Streamed bodies only (RouteOptions::stream_body).
  asio::awaitable<std::size_t> ReadBody(std::span<char> into, boost::system::error_code& ec) {
    return exchange->ReadBody(into, ec);
  }
};

class Response {
 public:
  // The core writes Content-Length, Transfer-Encoding and Connection itself; a handler's own values for
  // them are not sent (a "Connection: close" still closes, a HEAD answer without a body keeps its length).
  bhttp::response_header<> header;
  std::string body;

  void set_status(bhttp::status status) { header.result(status); }

  // The one plain-text error form: keeps the headers a handler set, replaces Content-Type and Content-Length,
  // the body is the text and a line feed.
  void PlainText(bhttp::status status, std::string_view text);
  void NotFound() { PlainText(bhttp::status::not_found, "404 page not found"); }
  // A redirect with no body: the status (301, 302, ...) and the Location as given.
  void Redirect(bhttp::status status, std::string_view location);

  // Sends the open file descriptor's bytes [offset, offset + size) as the body once the handler returns
  // (sendfile where it can). The response takes the descriptor and closes it.
  void SendFile(int fd, std::uint64_t size, std::uint64_t offset = 0);

  // Streaming answer: the header goes out with the first chunk, chunked transfer encoding (an HTTP/1.0
  // client gets the bytes as they are and the connection closes after them). An empty chunk sends nothing;
  // a handler that returns without FinishChunks is finished by the core.
  asio::awaitable<void> WriteChunk(std::string_view data, boost::system::error_code& ec);
  asio::awaitable<void> FinishChunks(boost::system::error_code& ec);
  bool streaming() const { return streaming_; }
  // Ends a streamed answer without its final chunk: the connection is closed, so the peer sees a cut answer.
  void Abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }
  // Keeps something alive until the answer has been sent, such as the memory share of a large body.
  void KeepUntilSent(std::shared_ptr<void> kept) { kept_ = std::move(kept); }

  // Internal to the core.
  int file_fd() const { return file_fd_; }
  std::uint64_t file_size() const { return file_size_; }
  std::uint64_t file_offset() const { return file_offset_; }
  int release_file();
  void attach(Exchange* exchange) { exchange_ = exchange; }
  ~Response();
  Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

 private:
  Exchange* exchange_ = nullptr;
  bool streaming_ = false;
  bool aborted_ = false;
  int file_fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::uint64_t file_offset_ = 0;
  std::shared_ptr<void> kept_;
};

}  // namespace bx::http
