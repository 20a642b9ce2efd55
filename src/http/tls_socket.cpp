/*
 * Lets OpenSSL do its I/O directly on a non-blocking TCP descriptor and turns its failures into
 * Boost error codes. The constructor ties one SSL object to the socket through a custom BIO. When
 * send or recv would block, the callbacks set the BIO's retry flag, OpenSSL reports WANT_READ or
 * WANT_WRITE, and the header's Run waits for the socket and calls again. Any other failure goes
 * through ErrorOf.
 */
#include "http/tls_socket.hpp"

#include <openssl/bio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <sys/socket.h>

namespace bx::http {

namespace {

// The socket BIO of OpenSSL writes with write(), which raises SIGPIPE on a reset connection; this one sends
// with MSG_NOSIGNAL. The descriptor is the BIO's number; the socket object owns and closes it.
int SocketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(BIO_get_fd(bio, nullptr), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  // EINTR counts as a retry too, so an interrupted call leads to another wait instead of ending
  // the connection.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int SocketRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(BIO_get_fd(bio, nullptr), data, static_cast<std::size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

int SocketPuts(BIO* bio, const char* text) { return SocketWrite(bio, text, static_cast<int>(std::strlen(text))); }

long SocketControl(BIO* bio, int command, long number, void* pointer) {
  switch (command) {
    case BIO_C_SET_FD:
      // The descriptor number itself is stored in the data pointer, so there is no allocation to
      // free with the BIO.
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(pointer))));
      // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
      BIO_set_init(bio, 1);
      (void)number;
      return 1;
    case BIO_C_GET_FD:
      if (!BIO_get_init(bio)) return -1;
      {
        const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
        if (pointer) *static_cast<int*>(pointer) = fd;
        return fd;
      }
    // Nothing is buffered here, yet flush must report success: OpenSSL flushes during the
    // handshake and takes 0 as a failure.
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "bx socket");
    BIO_meth_set_write(made, SocketWrite);
    BIO_meth_set_read(made, SocketRead);
    BIO_meth_set_puts(made, SocketPuts);
    BIO_meth_set_ctrl(made, SocketControl);
    return made;
  }();
  return method;
}

}  // namespace

TlsSocket::TlsSocket(ServerSocket socket, asio::ssl::context& context) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  // Without this a send or recv inside OpenSSL would block the thread and every connection it
  // runs. If it fails, ssl_ stays null and Run completes with no_memory.
  socket_.native_non_blocking(true, ec);
  BIO* bio = SocketMethod() ? BIO_new(SocketMethod()) : nullptr;
  ssl_ = bio && !ec ? SSL_new(context.native_handle()) : nullptr;
  if (!ssl_) {
    if (bio) BIO_free(bio);
    return;
  }
  int fd = socket_.native_handle();
  BIO_ctrl(bio, BIO_C_SET_FD, 0, &fd);
  // Passing one BIO for both directions hands over its single reference, so SSL_free releases it.
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  // One record per write call, retried with the same bytes wherever they are; record buffers go back to
  // OpenSSL's pool whenever they are empty.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
}

TlsSocket::~TlsSocket() {
  // Runs before socket_ is destroyed, so the descriptor outlives the SSL object using it.
  if (ssl_) SSL_free(ssl_);
}

boost::system::error_code TlsSocket::ErrorOf(int result, int reason) const {
  switch (reason) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
      // Run clears the error queue before each attempt, so an entry found here comes from the
      // failed call.
      const unsigned long queued = ERR_get_error();
      if (queued != 0) return {static_cast<int>(queued), asio::error::get_ssl_category()};
      // No error from the system means the peer ended TCP without close_notify; a result of -1
      // with ECONNRESET is returned as that system error instead.
      if (result == 0 || errno == 0) return asio::ssl::error::stream_truncated;
      return {errno, boost::system::system_category()};
    }
    default: {
      const unsigned long queued = ERR_get_error();
      if (queued == 0) return asio::ssl::error::unspecified_system_error;
      return {static_cast<int>(queued), asio::error::get_ssl_category()};
    }
  }
}

}  // namespace bx::http
