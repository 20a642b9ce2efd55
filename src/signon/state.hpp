// Sign-on's part of a start's state: the setup key and the flag of the first setup request, beside the
// gateway's part. The sign-on keys and provider tables join it here.
#pragma once

#include "gateway/state.hpp"

#include <atomic>
#include <string>

namespace bx::signon {

struct SignonState : gateway::GatewayState {
  // The setup key: made once before the first request (MakeSetupKey); read without locks afterwards.
  std::string encryptKey;
  // Set by the first resource request, which wins the test-and-set; never cleared.
  mutable std::atomic_flag idInitiated;
};

inline const SignonState& State(const http::Request& req) { return static_cast<const SignonState&>(*req.app); }

}  // namespace bx::signon
