// The route table: every pattern in its registration order, each bound to its handler.
#pragma once

#include "http/router.hpp"

namespace bx::server {

namespace asio = boost::asio;

http::Router MakeRouteTable();

}  // namespace bx::server
