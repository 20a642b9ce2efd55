// The relay's routes on the core's server, listening on ":0" and served on the runtime. Kept apart from the
// tests because http/server.hpp and http/client.hpp cannot be included in one file yet (both name
// bx::http::kIdleTimeout).
#pragma once

#include <cstdint>
#include <memory>

namespace bx::gateway::testing {

class RelayServer {
 public:
  RelayServer();
  ~RelayServer();  // closes the listener and every connection, waits for Serve to end
  std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace bx::gateway::testing
