// The one outbound HTTP/1.1 client of the process (business tier, identity providers): HTTP and HTTPS,
// kept-alive connections pooled per scheme+host+port, no proxy, no redirects followed.
#pragma once

#include "support/metrics.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bx::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Like nginx's upstream keepalive: busy connections are not capped, idle ones are.
inline constexpr std::size_t kMaxIdlePerHost = 256;
// nginx's keepalive_timeout for upstreams is 60 s; a peer that keeps connections longer loses nothing.
inline constexpr std::chrono::seconds kPoolIdleTimeout{60};
// Connecting (TCP and TLS handshake) to a live peer on a LAN takes milliseconds; 10 s covers a slow WAN.
inline constexpr std::chrono::seconds kConnectTimeout{10};
// A whole exchange, from the start of the request to the last byte of the answer; the business tier
// prepares reports within this.
inline constexpr std::chrono::seconds kExchangeTimeout{120};
// Downloads and reports arrive in chunks far below this; a larger answer is refused, never cut short.
inline constexpr std::uint64_t kAnswerBodyLimit = 64ull * 1024 * 1024;

struct ClientLimits {
  std::chrono::steady_clock::duration connect_timeout = kConnectTimeout;
  std::chrono::steady_clock::duration exchange_timeout = kExchangeTimeout;
  std::chrono::steady_clock::duration idle_timeout = kPoolIdleTimeout;
  std::size_t max_idle_per_host = kMaxIdlePerHost;
  std::uint64_t body_limit = kAnswerBodyLimit;
};

// The outcome of one exchange. ec set: no answer (error_text says why, fit for the log); otherwise status,
// headers and the whole body, whatever the status. An answer above the body limit has ec set,
// body_too_large true and an empty body.
struct ClientReply {
  boost::system::error_code ec;
  std::string error_text;
  unsigned status = 0;
  bhttp::fields headers;
  std::string body;
  bool body_too_large = false;
  // The answer's head arrived but its body broke off (not a time-out): ec is set and nothing of the body is
  // kept, so a cut document never passes for a whole one.
  bool answer_cut = false;

  bool ok() const { return !ec; }
};

// Thread-safe: any number of coroutines on any threads share one Client. Connections are made on the
// executor of the coroutine that needs one; idle connections must not outlive that io_context (in the
// process it is bx::http::Runtime(), which lives until exit; tests call CloseIdle before tearing theirs down).
class Client : public std::enable_shared_from_this<Client> {
 public:
  using Limits = ClientLimits;

  // tls: trusted roots and TLS settings for https URLs; null takes a context with the system trust store.
  // verify false switches off the checks of chain and host name (never the default).
  static std::shared_ptr<Client> Make(std::shared_ptr<asio::ssl::context> tls, bool verify, Limits limits = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POST with Content-Length (never chunked).
  asio::awaitable<ClientReply> Post(std::string_view url, std::string body, std::string_view content_type);
  // Any method; Host, Content-Length and Transfer-Encoding are set by the client.
  asio::awaitable<ClientReply> Send(bhttp::verb method, std::string_view url, bhttp::fields headers,
                                    std::string body);

  // Closes every idle connection now.
  void CloseIdle();

  // For tests and benchmarks.
  std::uint64_t connections_opened() const { return connections_opened_.load(); }
  std::uint64_t requests_sent() const { return requests_sent_.Value(); }
  std::size_t idle_connections() const;
  const Limits& limits() const { return limits_; }

  struct Pool;  // internal

 private:
  Client(std::shared_ptr<asio::ssl::context> tls, bool verify, Limits limits);

  std::shared_ptr<asio::ssl::context> tls_;
  bool verify_;
  Limits limits_;
  std::shared_ptr<Pool> pool_;
  std::atomic<std::uint64_t> connections_opened_{0};
  support::metrics::Counter requests_sent_;  // counted at every exchange: a cell per thread

  friend struct ClientAccess;
};

}  // namespace bx::http
