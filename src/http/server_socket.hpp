// The type of the server's accepted sockets.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bx::http {

// Named with their io_context's own executor: each socket, timer and waiting operation of a connection then
// stores a pointer where the type-erased executor took 56 bytes.
using ServerSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

}  // namespace bx::http
