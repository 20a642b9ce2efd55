// Inside the core: the state a server shares with its connections, and the registry that Close walks.
#pragma once

#include "http/server.hpp"
#include "http/server_socket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <mutex>

namespace bx::http::detail {

class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  virtual ~ConnectionBase() = default;
  // Runs on the connection's executor (one thread): closes the socket, which ends every operation in progress.
  virtual void CloseNow() = 0;
  virtual asio::any_io_executor executor() = 0;

 private:
  friend struct ServerState;
  ConnectionBase* prev_ = nullptr;
  ConnectionBase* next_ = nullptr;
  bool listed_ = false;
};

struct ServerState {
  ServerState(asio::io_context& context, Router routes, std::shared_ptr<asio::ssl::context> tls_context,
              Limits connection_limits, std::shared_ptr<const AppState> app_state)
      : io(context),
        router(std::move(routes)),
        tls(std::move(tls_context)),
        limits(connection_limits),
        app(std::move(app_state)),
        acceptor(asio::make_strand(context)) {}

  asio::io_context& io;
  const Router router;
  const std::shared_ptr<asio::ssl::context> tls;
  const Limits limits;
  const std::shared_ptr<const AppState> app;
  asio::ip::tcp::acceptor acceptor;  // used on its own strand only
  bool listening = false;
  std::uint16_t bound_port = 0;

  // Touched on accept and on close only, never per request.
  // Returns false once the server is closed: the new connection must not start.
  bool Register(ConnectionBase* connection);
  void Unregister(ConnectionBase* connection);
  // Marks the server closed and asks every registered connection to close.
  void CloseAll();

 private:
  std::mutex mutex_;
  bool closed_ = false;
  ConnectionBase* head_ = nullptr;
};

// Starts serving an accepted socket (its executor, one context with one thread, is the connection's).
void StartConnection(const std::shared_ptr<ServerState>& server, ServerSocket socket);

}  // namespace bx::http::detail
