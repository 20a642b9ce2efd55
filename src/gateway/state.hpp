// The gateway's part of a start's state: the grant store beside the business-tier link's part.
#pragma once

#include "bt/state.hpp"
#include "gateway/grant_store.hpp"

#include <memory>

namespace bx::gateway {

struct GatewayState : bt::BtState {
  // The start's one grant store, made before any request is served.
  std::shared_ptr<JwtService> jwtSrv;
};

inline const GatewayState& State(const http::Request& req) { return static_cast<const GatewayState&>(*req.app); }

}  // namespace bx::gateway
