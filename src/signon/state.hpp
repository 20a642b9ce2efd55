// Sign-on's part of a start's state: the setup key, the flag of the first setup request and the keys of the
// protected states, beside the gateway's part. The provider tables join it here.
#pragma once

#include "gateway/state.hpp"
#include "signon/oidc_provider.hpp"

#include <atomic>
#include <string>

namespace bx::signon {

struct SignonState : gateway::GatewayState {
  // The setup key: made once before the first request (MakeSetupKey); read without locks afterwards.
  std::string encryptKey;
  // Set by the first resource request, which wins the test-and-set; never cleared.
  mutable std::atomic_flag idInitiated;
  // The keys of the protected states of OpenID Connect and SAML logins: 32 random bytes each, made at start-up
  // (MakeSignOnKeys), so no state survives a restart; empty when the random source failed.
  std::string mOidcKey;
  std::string mSamlKey;
  // OpenID Connect: the two flags and the provider dictionaries, written by /oidinfo while logins read them.
  mutable std::atomic<bool> useOpenId{false};
  mutable std::atomic<bool> oidSetupComplete{false};
  mutable OidcTables oidcTables;
  // The outbound client for identity providers (MakeOidcClient), apart from the business tier's.
  std::shared_ptr<http::Client> OidcClient;
};

inline const SignonState& State(const http::Request& req) { return static_cast<const SignonState&>(*req.app); }

}  // namespace bx::signon
