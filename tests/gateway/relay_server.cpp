#include "gateway/relay_server.hpp"

#include "gateway/ajax.hpp"
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <stdexcept>

namespace bx::gateway::testing {

struct RelayServer::State {
  std::unique_ptr<http::Server> server;
  std::future<boost::system::error_code> serving;
};

RelayServer::RelayServer(std::shared_ptr<const GatewayState> state) : state_(std::make_unique<State>()) {
  http::Router router;
  RegisterAjaxRoutes(router, "/brindlex");
  state_->server = std::make_unique<http::Server>(std::move(router), nullptr, http::Limits{}, std::move(state));
  if (state_->server->Listen(":0")) throw std::runtime_error("relay server cannot listen");
  state_->serving = boost::asio::co_spawn(http::Runtime(), state_->server->Serve(), boost::asio::use_future);
}

RelayServer::~RelayServer() {
  state_->server->Close();
  state_->serving.wait();
}

std::uint16_t RelayServer::port() const { return state_->server->port(); }

}  // namespace bx::gateway::testing
