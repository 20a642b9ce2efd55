// The admin listener: health, readiness and metrics on an address of its own (admin_listen), plain HTTP, for
// the load balancer and the monitoring beside it. It serves none of the public routes and the public listener
// serves none of these; nothing here carries a token or a secret.
#pragma once

#include "http/router.hpp"

#include <chrono>

namespace bx::server {

// Ready only while the business tier answered within the last minute, the way a load balancer's readiness
// window is usually set.
inline constexpr std::chrono::seconds kReadyWindow{60};
// When no document went to the business tier for this long, a readiness check sends one itself, so an idle
// node still finds out, and a check every few seconds adds at most one exchange per this interval.
inline constexpr std::chrono::seconds kReadyProbeAfter{5};
// A probe still unanswered after this is a business tier that does not answer within its limit: well under the
// few seconds a load balancer gives a readiness check, which never waits for the probe itself.
inline constexpr std::chrono::seconds kReadyProbeLimit{2};

// The admin routes; the handlers read the start's state (server::Instance) from the request.
http::Router MakeAdminRouter();

}  // namespace bx::server
