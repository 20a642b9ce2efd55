// The route table: every pattern in its registration order, each bound to its handler.
#pragma once

#include "http/router.hpp"

#include <string>

namespace bx::server {

namespace asio = boost::asio;

// Prefix: the start's URL prefix of every route but two.
http::Router MakeRouteTable(const std::string& Prefix);

}  // namespace bx::server
