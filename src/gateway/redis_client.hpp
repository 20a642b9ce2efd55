// A Redis (or Valkey) client for the state that several servers share: a few connections spread over the
// server's own io_contexts, each pipelining its commands in order, hiredis's reply reader and command formatter
// on Asio sockets. A command that cannot be carried out (no connection, too slow, too many waiting) fails at
// once with a transport failure instead of waiting for the store to come back.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bx::gateway {

namespace asio = boost::asio;

// Connections per client when the caller names no number: commands are pipelined, so a few carry the load of
// every core. The server opens one per io_context instead, so a request's command and its reply stay on the
// request's own thread.
inline constexpr std::size_t kRedisPoolSize = 4;
// A command not answered within this is a store that does not work: on a local network Redis answers in well
// under a millisecond, and a request waiting for a grant should fail long before a client gives up.
inline constexpr std::chrono::milliseconds kRedisCommandTimeout{1000};
// Connecting and the greeting (AUTH, SELECT) share one limit of the same size.
inline constexpr std::chrono::milliseconds kRedisConnectTimeout{1000};
// Reconnection: the first retry soon after a failure, then doubling up to a few seconds, so a store that is
// down for long costs one connection attempt per connection every few seconds.
inline constexpr std::chrono::milliseconds kRedisRetryFirst{100};
inline constexpr std::chrono::milliseconds kRedisRetryMax{5000};
// Commands queued or in flight per connection; beyond it a command fails at once, as memory must not grow with
// a store that has stopped reading.
inline constexpr std::size_t kRedisMaxQueued = 4096;
// One reply: the replies of the grant store are a few hundred bytes; a larger one is a protocol fault.
inline constexpr std::size_t kRedisMaxReplyBytes = 1024 * 1024;

struct RedisEndpoint {
  std::string host;
  std::uint16_t port = 6379;
  int db = 0;
  std::string password;  // empty: no AUTH
  // rediss://: TLS 1.2 or later, the certificate's chain checked against tls_context's roots and its name
  // against host, as the server's other outbound connections check theirs.
  bool tls = false;
  std::shared_ptr<asio::ssl::context> tls_context;
};

// "redis://host:port/db" (port and db optional), or "rediss://" for TLS. A user or password in the URL is
// refused: the password comes from its own file, so it is neither on a command line nor in the settings.
struct ParsedRedisUrl {
  std::optional<RedisEndpoint> endpoint;
  std::string error;
};
ParsedRedisUrl ParseRedisUrl(std::string_view url);

// A key name for something that must not stand in a key as it is (a key list, MONITOR or the slow log would
// show it): the prefix and the SHA-256 of the text in hex. Empty when the digest cannot be made.
std::string DigestKey(std::string_view prefix, std::string_view text);

// The roots a rediss:// connection trusts: the system's, and the certificates of ca_file when one is named. None
// (and the reason) when ca_file holds none.
struct StoreTls {
  std::shared_ptr<asio::ssl::context> context;
  std::string error;
};
StoreTls MakeStoreTlsContext(const std::string& ca_file);

struct RedisReply {
  enum class Type { string, array, integer, nil, status, error } type = Type::nil;
  std::string str;  // string, status, error
  long long integer = 0;
  std::vector<RedisReply> elements;
};

struct RedisResult {
  std::optional<std::string> failure;  // the store was not reached or did not answer; reply is then nil
  RedisReply reply;
};

class RedisClient {
 public:
  // Opens the pool at once, one connection on each executor in turn; a store that is down is retried in the
  // background. The executors' contexts must outlive the client. A command goes to an open connection of its
  // caller's own context where there is one, else to the next open one in turn.
  RedisClient(RedisEndpoint endpoint, std::vector<asio::any_io_executor> executors,
              std::size_t pool_size = kRedisPoolSize);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // One command, its arguments as binary-safe texts.
  asio::awaitable<RedisResult> Execute(std::vector<std::string> args);
  // True while at least one connection is open and greeted.
  bool Reachable() const;
  // Transport failures of commands since the start.
  std::uint64_t failures() const;
  std::size_t pool_size() const { return connections_.size(); }

  struct Connection;
  struct Health;

 private:
  std::shared_ptr<Connection> Choose(const asio::execution_context* home);

  std::shared_ptr<Health> health_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace bx::gateway
