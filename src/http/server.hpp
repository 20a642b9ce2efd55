// The listener and its connections: plain TCP or TLS, HTTP/1.1 keep-alive and pipelining, one coroutine
// per connection on the process's one io_context.
#pragma once

#include "http/router.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>

namespace bx::http {

// The process's one io_context, run by one thread per core from the first call until ShutdownRuntime.
asio::io_context& Runtime();
void ShutdownRuntime();

class Server {
 public:
  // tls: the listener's TLS settings, or none for plain HTTP.
  Server(Router router, std::shared_ptr<asio::ssl::context> tls);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listen address (":N" is every address, IPv4 and IPv6 on one dual-stack socket;
  // "host:N" one address; "" is ":80") and starts listening.
  boost::system::error_code Listen(const std::string& address);
  // The bound port (for tests that listen on ":0").
  std::uint16_t port() const;
  // Accepts until Close; the result is the error that ended listening.
  asio::awaitable<boost::system::error_code> Serve();
  // Closes the listener and every open connection at once. Safe from any thread, more than once.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace bx::http
