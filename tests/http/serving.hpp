// Test helper: the core's server with the given routes, listening on a free loopback port and served on the
// runtime until the helper goes.
#pragma once

#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <stdexcept>

namespace bx::http::testing {

class Serving {
 public:
  explicit Serving(Router router) : server_(std::move(router), nullptr) {
    if (server_.Listen("127.0.0.1:0")) throw std::runtime_error("cannot listen");
    serving_ = asio::co_spawn(Runtime(), server_.Serve(), asio::use_future);
  }
  ~Serving() {
    server_.Close();
    serving_.wait();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  std::uint16_t port() const { return server_.port(); }

 private:
  Server server_;
  std::future<boost::system::error_code> serving_;
};

}  // namespace bx::http::testing
