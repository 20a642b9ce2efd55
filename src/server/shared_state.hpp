// What several servers behind one load balancer share, set up by the start task once the settings are read:
// the sign-on keys from signon_key_file and the grant store that grant_store_url names. A server on its own
// keeps the keys it made and its in-process store.
#pragma once

#include "server/instance.hpp"

#include <optional>
#include <string>

namespace bx::server {

// The reason start-up cannot continue, or nullopt.
std::optional<std::string> MakeSharedState(Instance& state);

}  // namespace bx::server
