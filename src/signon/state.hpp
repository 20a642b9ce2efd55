// Sign-on's part of a start's state: the setup key, the flag of the first setup request and the keys of the
// protected states, beside the gateway's part. The provider tables join it here.
#pragma once

#include "gateway/state.hpp"
#include "signon/oidc_provider.hpp"
#include "signon/saml_providers.hpp"
#include "signon/saml_replay.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace bx::signon {

class SettingsShare;

struct SignonState : gateway::GatewayState {
  // The setup key: made once before the first request (MakeSetupKey); read without locks afterwards.
  std::string encryptKey;
  // Set by the first resource request, which wins the test-and-set; never cleared.
  mutable std::atomic_flag idInitiated;
  // The keys of the protected states of OpenID Connect and SAML logins: 32 random bytes each, made at start-up
  // (MakeSignOnKeys), so no state survives a restart; empty when the random source failed.
  std::string mOidcKey;
  std::string mSamlKey;
  // The SAML providers: empty at start, replaced whole by each successful /samlinfo, never changed in place.
  mutable std::atomic<std::shared_ptr<const SamlProviderTable>> samlProviders{
      std::make_shared<const SamlProviderTable>()};
  // Stored after the table it announces; never cleared.
  mutable std::atomic<bool> samlSetupComplete{false};
  // The SAML assertions already used; the pointer is set before the listener opens, the cache locks itself.
  std::shared_ptr<SamlReplayCache> samlReplay = std::make_shared<SamlReplayCache>();
  // OpenID Connect: the two flags and the provider dictionaries, written by /oidinfo while logins read them.
  mutable std::atomic<bool> useOpenId{false};
  mutable std::atomic<bool> oidSetupComplete{false};
  mutable OidcTables oidcTables;
  // The outbound client for identity providers (MakeOidcClient), apart from the business tier's.
  std::shared_ptr<http::Client> OidcClient;
  // With a shared store and a shared key file: the provider settings that every node takes from the store.
  std::shared_ptr<SettingsShare> settingsShare;
};

inline const SignonState& State(const http::Request& req) { return static_cast<const SignonState&>(*req.app); }

}  // namespace bx::signon
