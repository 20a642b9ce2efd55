// The gateway's part of a start's state: the grant store beside the business-tier link's part.
#pragma once

#include "bt/state.hpp"
#include "gateway/grant_store.hpp"
#include "gateway/redis_client.hpp"

#include <memory>

namespace bx::gateway {

struct GatewayState : bt::BtState {
  // The start's one grant store, made before any request is served: the in-process JwtService, or the shared
  // store when the settings name one.
  std::shared_ptr<GrantStore> jwtSrv;
  // The shared store's client when grant_store_url names one; none for the in-process store.
  std::shared_ptr<RedisClient> grantStoreClient;
};

inline const GatewayState& State(const http::Request& req) { return static_cast<const GatewayState&>(*req.app); }

}  // namespace bx::gateway
