// The server's TLS stream: OpenSSL reads and writes the TCP socket itself (through a small socket BIO of ours),
// and the stream waits for the socket to be ready when OpenSSL would block. asio::ssl::stream keeps four
// 17 KiB buffers for a connection's whole life (its engine's two and its BIO pair's two): 65 KiB for every idle
// keep-alive connection. Here an idle connection holds the SSL object alone, its record buffers given back
// whenever they are empty (SSL_MODE_RELEASE_BUFFERS).
#pragma once

#include "http/server_socket.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <utility>

namespace bx::http {

namespace asio = boost::asio;

class TlsSocket {
 public:
  using executor_type = ServerSocket::executor_type;
  using next_layer_type = ServerSocket;
  using lowest_layer_type = ServerSocket::lowest_layer_type;

  // A socket whose SSL object could not be made fails its handshake.
  TlsSocket(ServerSocket socket, asio::ssl::context& context);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  SSL* native_handle() { return ssl_; }
  // Decrypted bytes or a record's start already read from the socket, which a wait on the socket would miss.
  bool HasPending() const { return ssl_ && SSL_has_pending(ssl_) == 1; }

  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type, Token&& token) {
    return Run<void(boost::system::error_code)>([this] { return SSL_do_handshake(ssl_); }, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const asio::mutable_buffer into = First<asio::mutable_buffer>(buffers);
    return Run<void(boost::system::error_code, std::size_t)>(
        [this, into] { return into.size() == 0 ? 0 : SSL_read(ssl_, into.data(), Clamp(into.size())); },
        std::forward<Token>(token), into.size() == 0);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const asio::const_buffer from = First<asio::const_buffer>(buffers);
    return Run<void(boost::system::error_code, std::size_t)>(
        [this, from] { return from.size() == 0 ? 0 : SSL_write(ssl_, from.data(), Clamp(from.size())); },
        std::forward<Token>(token), from.size() == 0);
  }

  // Sends close_notify; done once it is written (a peer's close_notify is not waited for when the caller has
  // marked it as received).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return Run<void(boost::system::error_code)>(
        [this] {
          const int done = SSL_shutdown(ssl_);
          return done >= 0 ? 1 : done;
        },
        std::forward<Token>(token));
  }

 private:
  static int Clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

  template <class Buffer, class Buffers>
  static Buffer First(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  // What a failed OpenSSL call means, as asio::ssl::stream reports it.
  boost::system::error_code ErrorOf(int result, int reason) const;

  // One OpenSSL call, repeated after each wait for the socket until it succeeds or fails. A result that is
  // there at once is handed on through a post, never inside the initiating call.
  template <class Signature, class Attempt, class Token>
  auto Run(Attempt attempt, Token&& token, bool empty = false) {
    return asio::async_compose<Token, Signature>(
        [this, attempt, empty, waited = false](auto& self, boost::system::error_code wait_error = {}) mutable {
          auto finish = [&](boost::system::error_code ec, std::size_t n) {
            if constexpr (std::is_same_v<Signature, void(boost::system::error_code)>) {
              (void)n;
              if (waited) return self.complete(ec);
              asio::post(socket_.get_executor(), [self = std::move(self), ec]() mutable { self.complete(ec); });
            } else {
              if (waited) return self.complete(ec, n);
              asio::post(socket_.get_executor(),
                         [self = std::move(self), ec, n]() mutable { self.complete(ec, n); });
            }
          };
          if (wait_error) return finish(wait_error, 0);
          if (!ssl_) return finish(asio::error::no_memory, 0);
          if (empty) return finish({}, 0);
          ERR_clear_error();
          const int result = attempt();
          if (result > 0) return finish({}, static_cast<std::size_t>(result));
          const int reason = SSL_get_error(ssl_, result);
          if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
            waited = true;
            socket_.async_wait(reason == SSL_ERROR_WANT_READ ? asio::ip::tcp::socket::wait_read
                                                             : asio::ip::tcp::socket::wait_write,
                               std::move(self));
            return;
          }
          finish(ErrorOf(result, reason), 0);
        },
        token, socket_);
  }

  ServerSocket socket_;
  SSL* ssl_ = nullptr;
};

}  // namespace bx::http
