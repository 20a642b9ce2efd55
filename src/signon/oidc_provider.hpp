// OpenID Connect providers as the business tier pushes them: the two flags, the four dictionaries under one
// readers-writer lock, discovery, and each provider's key set (fetched on first use, kept an hour, refreshed
// at most once per kJwksRefreshGap with one fetch in flight). OidcClient is the start's own instance of the
// outbound client for providers: system trust store, chain and host name always checked, no proxy, no
// redirects.
#pragma once

#include "http/client.hpp"
#include "signon/id_token.hpp"
#include "signon/jose.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace bx::signon {

namespace asio = boost::asio;

struct SignonState;

// As the business-tier client.
inline constexpr std::chrono::seconds kProviderConnectTimeout{10};
// A callback holds a user, and discovery holds the business tier's push.
inline constexpr std::chrono::seconds kProviderExchangeTimeout{30};
// Discovery, key sets, token and user-info answers are a few KiB.
inline constexpr std::uint64_t kProviderBodyLimit = 1024 * 1024;
// A key rotation heals at once, yet a burst of unknown kids costs one fetch.
inline constexpr std::chrono::seconds kJwksRefreshGap{10};
// A withdrawn key stops verifying within this.
inline constexpr std::chrono::hours kJwksMaxAge{1};
// How often a verification that waits for another one's key fetch looks again.
inline constexpr std::chrono::milliseconds kJwksWaitStep{10};

// A provider's key set; the one mutable part of a provider entry, behind its own lock.
struct ProviderKeys {
  std::mutex mutex;
  JwkSet keys;
  bool fetched_once = false;
  bool in_flight = false;
  std::chrono::steady_clock::time_point last_fetch{};  // last attempt, good or not
  std::chrono::steady_clock::time_point last_good{};
  std::uint64_t generation = 0;  // one more for each set fetched
  std::atomic<std::uint64_t> fetches{0};  // for tests
};

// The provider as found by discovery.
struct Provider {
  std::string issuer;
  std::string authorization_endpoint;
  std::string device_authorization_endpoint;  // may be empty
  std::string token_endpoint;
  std::string userinfo_endpoint;  // may be empty: the user-info request then fails
  std::string jwks_uri;
  std::vector<JwsAlg> algs;  // id_token_signing_alg_values_supported, cut to ours; RS256 when not given
  bool post_first = false;   // the provider lists client_secret_post but not client_secret_basic
  std::shared_ptr<ProviderKeys> keys = std::make_shared<ProviderKeys>();
};

struct OidcConfig {
  std::string ClientID;
};

struct IDTokenVerifier {
  std::shared_ptr<const Provider> provider;
  IdTokenSettings settings;
};

enum class ClientAuth : int { basic = 0, post = 1 };

struct OAuth2Config {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;
  std::string DeviceAuthURL;
  std::string TokenURL;
  std::vector<std::string> Scopes;
  // The client authentication that worked last (a ClientAuth, -1 before any), tried first.
  std::shared_ptr<std::atomic<int>> auth_method = std::make_shared<std::atomic<int>>(-1);
};

// The provider dictionaries, keyed by provider key. Never hold the lock across a co_await: the coroutine may
// resume on another thread, where unlocking is undefined.
struct OidcTables {
  mutable std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<const Provider>, std::less<>> providers;
  std::map<std::string, std::shared_ptr<const OidcConfig>, std::less<>> oidcConfigs;
  std::map<std::string, std::shared_ptr<const IDTokenVerifier>, std::less<>> idTokenVerifiers;
  std::map<std::string, std::shared_ptr<const OAuth2Config>, std::less<>> oauth2Configs;
};

// One provider key's four entries, copied out under one shared hold.
struct ProviderEntry {
  std::shared_ptr<const Provider> provider;
  std::shared_ptr<const OidcConfig> oidcConfig;
  std::shared_ptr<const IDTokenVerifier> verifier;
  std::shared_ptr<const OAuth2Config> oauth2Config;
  explicit operator bool() const { return provider && oidcConfig && verifier && oauth2Config; }
};

http::ClientLimits OidcClientLimits();
// Builds the state's OidcClient; start-up calls it after MakeBtClient.
void MakeOidcClient(SignonState& state, http::ClientLimits limits = OidcClientLimits());

ProviderEntry LookupProvider(const SignonState& state, std::string_view key);
// Stores all four entries of a key under one exclusive hold, replacing earlier ones.
void StoreProvider(const SignonState& state, const std::string& key, ProviderEntry entry);

struct Discovered {
  std::shared_ptr<Provider> provider;
  std::string error;  // the reason, when discovery failed
};

// Discovery 1.0 section 4: the document at ProviderUrl without its final "/", plus
// "/.well-known/openid-configuration"; its issuer must be ProviderUrl exactly.
asio::awaitable<Discovered> Discover(std::shared_ptr<http::Client> client, std::string ProviderUrl);

// An absolute http or https URL with a host.
bool IsHttpUrl(std::string_view text);

struct KeySetRead {
  JwkSet keys;
  std::uint64_t generation = 0;  // which fetch the keys came from: a caller compares two reads
};

// The provider's keys: fetched when there are none yet or they are older than kJwksMaxAge (an old set
// serves when that fetch fails), and when refresh is asked; never within kJwksRefreshGap of the last fetch.
asio::awaitable<KeySetRead> ProviderKeySet(std::shared_ptr<http::Client> client, const Provider& provider,
                                           bool refresh);

// VerifyIdToken with the provider's keys, refreshing them once when the token names an unknown kid or no key
// verifies it. now: the time the claims are judged at (tests give their own).
asio::awaitable<IdTokenResult> VerifyWithProvider(
    std::shared_ptr<http::Client> client, const IDTokenVerifier& verifier, std::string token, std::string nonce,
    std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

}  // namespace bx::signon
