// The relay's routes on the core's server, listening on ":0" and served on the runtime with the given state.
#pragma once

#include "gateway/state.hpp"

#include <cstdint>
#include <memory>

namespace bx::gateway::testing {

class RelayServer {
 public:
  explicit RelayServer(std::shared_ptr<const GatewayState> state);
  ~RelayServer();  // closes the listener and every connection, waits for Serve to end
  std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace bx::gateway::testing
