// The listener and its connections: plain TCP or TLS, HTTP/1.1 keep-alive and pipelining, one coroutine
// per connection on the process's runtime: one io_context per core, each connection on one of them.
#pragma once

#include "http/router.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace bx::http {

// Limits in nginx's spirit; the settings name none.
// A request line and header fields beyond this are answered 431 (Go's default header limit).
inline constexpr std::size_t kMaxHeaderBlock = 1024 * 1024;
// One field's name or value, in the header (431) or in a chunked trailer (400); also the longest Location the
// core's own redirects send (414 beyond). Beast's field storage throws for 65,534 bytes or more; half of that
// is still four times what nginx (8 KiB per header line) or Apache (8,190 bytes per field) accept.
inline constexpr std::size_t kMaxFieldSize = 32 * 1024;
// The whole request header, from its first byte (nginx client_header_timeout); also the TLS handshake
// and the first request of a new connection.
inline constexpr std::chrono::seconds kHeaderTimeout{60};
// Between two reads of a request body (nginx client_body_timeout).
inline constexpr std::chrono::seconds kBodyReadTimeout{60};
// A request body's reads may wait this long in all before its rate counts: as long as one read may wait, so
// nothing that starts slowly is cut sooner than by the time-out above.
inline constexpr std::chrono::seconds kBodyGrace{60};
// Each body byte received lets the reads wait 1/kBodyMinRate s longer, so a body must average this many bytes
// per second past the grace period (Apache's mod_reqtimeout MinRate): about 4 kbit/s, below any working mobile
// link, while a byte every few seconds no longer holds a connection. Time a handler spends between its reads
// of a streamed body does not count.
inline constexpr std::uint64_t kBodyMinRate = 500;
// Between two writes of an answer (nginx send_timeout).
inline constexpr std::chrono::seconds kWriteTimeout{60};
// An idle keep-alive connection (nginx keepalive_timeout).
inline constexpr std::chrono::seconds kIdleTimeout{75};
// After an answer that left request bytes unread, this much is read and dropped before closing, so the
// client gets the answer instead of a reset: as much as a default-sized body (nginx lingering close).
inline constexpr std::uint64_t kDrainBytes = 1024 * 1024;
// How long that lingering read may wait for the client (nginx lingering_timeout).
inline constexpr std::chrono::seconds kDrainTimeout{5};

namespace detail {
struct ServerState;
}

struct Limits {
  std::size_t header_block = kMaxHeaderBlock;
  std::size_t field_size = kMaxFieldSize;  // more than 65,533, the most a Beast field holds, counts as that
  std::chrono::steady_clock::duration header_timeout = kHeaderTimeout;
  std::chrono::steady_clock::duration body_read_timeout = kBodyReadTimeout;
  std::chrono::steady_clock::duration body_grace = kBodyGrace;
  std::uint64_t body_min_rate = kBodyMinRate;  // bytes per second; 0: no rate, only the time-out between reads
  std::chrono::steady_clock::duration write_timeout = kWriteTimeout;
  std::chrono::steady_clock::duration idle_timeout = kIdleTimeout;
  std::uint64_t drain_bytes = kDrainBytes;
  std::chrono::steady_clock::duration drain_timeout = kDrainTimeout;
  // Whether answers and connections count in the process's metrics; the admin listener does not count itself.
  bool counted = true;
};

// The process's runtime: one io_context per usable core, each run by its own thread, from the first call
// until ShutdownRuntime. Runtime() is the first of them, for process-wide services; accepted connections
// are spread over all of them.
asio::io_context& Runtime();
void ShutdownRuntime();
// The runtime's contexts in turn, as accepted connections get them: for services that keep connections of
// their own (the shared grant store's client) and spread them over the cores.
asio::io_context& NextContext();
// The number of the runtime's contexts.
std::size_t RuntimeSize();

class Server {
 public:
  // tls: the listener's TLS settings, or none for plain HTTP. app: what every request gets as Request::app,
  // kept alive until the last connection has ended.
  Server(Router router, std::shared_ptr<asio::ssl::context> tls, Limits limits = {},
         std::shared_ptr<const AppState> app = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listen address (":N" is every address, IPv4 and IPv6 on one dual-stack socket;
  // "host:N" one address; "" is ":80"; ":0" a free port) and starts listening.
  boost::system::error_code Listen(const std::string& address);
  // The bound port (for tests that listen on ":0").
  std::uint16_t port() const;
  // Accepts until Close; the result is the error that ended listening.
  asio::awaitable<boost::system::error_code> Serve();
  // Closes the listener and every open connection at once. Safe from any thread, more than once.
  void Close();

 private:
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace bx::http
