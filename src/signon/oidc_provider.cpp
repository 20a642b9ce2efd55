/*
 * Reads a provider's discovery document into a Provider, files providers with their configs and
 * verifiers in tables shared by the logins, and hands out the keys that check signatures. Discover
 * comes first, since the Provider it fills names the jwks_uri that key fetches use.
 * VerifyWithProvider gets its keys through ProviderKeySet, which caches them per Provider, lets
 * one caller fetch at a time and keeps a gap between fetches. The tables and the key cache each
 * have their own mutex, and neither is held while a request is under way.
 */
#include "signon/oidc_provider.hpp"

#include "signon/state.hpp"
#include "support/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include <set>

namespace bx::signon {

namespace {

namespace json = boost::json;
using support::DebugLog;
using support::StdLog;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kWellKnown = "/.well-known/openid-configuration";

std::string Member(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// A missing member or one that is not an array counts as an empty list. Entries that are not text
// are passed over, and case matters.
bool Lists(const json::object& object, std::string_view name, std::string_view entry) {
  const json::value* value = object.if_contains(name);
  if (!value || !value->is_array()) return false;
  for (const json::value& item : value->get_array())
    if (item.is_string() && item.get_string() == entry) return true;
  return false;
}

// The reason a provider answer is not a usable 200, or empty.
std::string AnswerFailure(const http::ClientReply& reply) {
  if (reply.body_too_large) return "the answer is larger than " + std::to_string(kProviderBodyLimit) + " bytes";
  if (reply.ec) return reply.error_text.empty() ? reply.ec.message() : reply.error_text;
  // A 3xx would fail the next test anyway; its own text shows why a provider that has moved does
  // not work.
  if (reply.status >= 300 && reply.status < 400)
    return "status " + std::to_string(reply.status) + ": redirects are not followed";
  if (reply.status != 200) return "status " + std::to_string(reply.status);
  return {};
}

asio::awaitable<http::ClientReply> Get(std::shared_ptr<http::Client> client, std::string url,
                                       std::string_view accept) {
  http::bhttp::fields headers;
  headers.set(http::bhttp::field::accept, accept);
  co_return co_await client->Send(http::bhttp::verb::get, url, std::move(headers), {});
}

// Clears in_flight on every way out of a fetch.
struct InFlightGuard {
  // The destructor takes the mutex, so the guard must go out of scope when its coroutine no longer
  // holds it. Were in_flight left set after an exception, later callers would wait out their time
  // and never fetch again.
  ProviderKeys& keys;
  ~InFlightGuard() {
    std::lock_guard lock(keys.mutex);
    keys.in_flight = false;
  }
};

}  // namespace

// ProviderKeySet works out how long to wait for another caller's fetch from the same two timeouts,
// so a client with longer limits could outlast its waiters.
http::ClientLimits OidcClientLimits() {
  http::ClientLimits limits;
  limits.connect_timeout = kProviderConnectTimeout;
  limits.exchange_timeout = kProviderExchangeTimeout;
  limits.body_limit = kProviderBodyLimit;
  return limits;
}

void MakeOidcClient(SignonState& state, http::ClientLimits limits) {
  // Provider trust is the system store alone: the business tier's own TLS settings do not reach it.
  state.OidcClient = http::Client::Make(nullptr, true, limits);
}

// The four lookups share one lock, so an entry cannot mix parts of two StoreProvider calls. A key
// absent from a table leaves that part at its default.
ProviderEntry LookupProvider(const SignonState& state, std::string_view key) {
  const OidcTables& tables = state.oidcTables;
  std::shared_lock lock(tables.mutex);
  ProviderEntry entry;
  if (auto found = tables.providers.find(key); found != tables.providers.end()) entry.provider = found->second;
  if (auto found = tables.oidcConfigs.find(key); found != tables.oidcConfigs.end()) entry.oidcConfig = found->second;
  if (auto found = tables.idTokenVerifiers.find(key); found != tables.idTokenVerifiers.end())
    entry.verifier = found->second;
  if (auto found = tables.oauth2Configs.find(key); found != tables.oauth2Configs.end())
    entry.oauth2Config = found->second;
  return entry;
}

// Overwrites all four parts under one exclusive lock, so an empty part of the entry replaces an
// earlier one too. The tables change even through a const state; the mutex is what orders the
// writers.
void StoreProvider(const SignonState& state, const std::string& key, ProviderEntry entry) {
  OidcTables& tables = state.oidcTables;
  std::unique_lock lock(tables.mutex);
  tables.providers[key] = std::move(entry.provider);
  tables.oidcConfigs[key] = std::move(entry.oidcConfig);
  tables.idTokenVerifiers[key] = std::move(entry.verifier);
  tables.oauth2Configs[key] = std::move(entry.oauth2Config);
}

bool IsHttpUrl(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return false;
  // The scheme alone is not enough: "http:/path" parses but has no authority.
  return (url->scheme_id() == boost::urls::scheme::http || url->scheme_id() == boost::urls::scheme::https) &&
         url->has_authority() && !url->host().empty();
}

// found.provider is set in the last step, so a caller never sees a half-filled Provider: each
// early return leaves only the error.
asio::awaitable<Discovered> Discover(std::shared_ptr<http::Client> client, std::string ProviderUrl) {
  Discovered found;
  if (!client) {
    found.error = "the provider client is not built";
    co_return found;
  }
  std::string base = ProviderUrl;
  // kWellKnown starts with a slash, so one at the end of the base would be doubled.
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (!IsHttpUrl(base)) {
    found.error = "ProviderUrl is not an absolute http(s) URL";
    co_return found;
  }
  http::ClientReply reply = co_await Get(client, base + std::string(kWellKnown), "application/json");
  if (std::string failure = AnswerFailure(reply); !failure.empty()) {
    found.error = failure;
    co_return found;
  }
  boost::system::error_code ec;
  json::value document = json::parse(reply.body, ec);
  const json::object* object = ec ? nullptr : document.if_object();
  if (!object) {
    found.error = "the discovery document is not one JSON object";
    co_return found;
  }
  auto provider = std::make_shared<Provider>();
  provider->issuer = Member(*object, "issuer");
  // Compared with ProviderUrl as given, not with base, so a final slash counts: a ProviderUrl
  // ending in "/tenant/" does not match an issuer ending in "/tenant".
  if (provider->issuer != ProviderUrl) {
    found.error = "the issuer " + provider->issuer + " is not the ProviderUrl " + ProviderUrl;
    co_return found;
  }
  provider->authorization_endpoint = Member(*object, "authorization_endpoint");
  provider->token_endpoint = Member(*object, "token_endpoint");
  provider->jwks_uri = Member(*object, "jwks_uri");
  // A missing endpoint was read as empty text, which IsHttpUrl refuses, so one test covers both
  // cases.
  for (auto [name, value] : {std::pair{"authorization_endpoint", &provider->authorization_endpoint},
                             std::pair{"token_endpoint", &provider->token_endpoint},
                             std::pair{"jwks_uri", &provider->jwks_uri}}) {
    if (!IsHttpUrl(*value)) {
      found.error = std::string(name) + " is missing or not an absolute http(s) URL";
      co_return found;
    }
  }
  // These two are optional and not checked here; FetchUserInfo reports an empty userinfo_endpoint
  // as an error of its own.
  provider->userinfo_endpoint = Member(*object, "userinfo_endpoint");
  provider->device_authorization_endpoint = Member(*object, "device_authorization_endpoint");
  if (const json::value* algs = object->if_contains("id_token_signing_alg_values_supported");
      algs && algs->is_array()) {
    for (const json::value& name : algs->get_array()) {
      if (!name.is_string()) continue;
      if (auto alg = ParseJwsAlg(name.get_string())) provider->algs.push_back(*alg);
    }
  } else {
    // The default applies only when the member is missing or not an array; a list that is present
    // is not topped up with RS256.
    provider->algs.push_back(JwsAlg::RS256);
  }
  const char* methods = "token_endpoint_auth_methods_supported";
  // With both methods listed, or no list at all, this is false and ExchangeCode starts with Basic.
  provider->post_first =
      Lists(*object, methods, "client_secret_post") && !Lists(*object, methods, "client_secret_basic");
  found.provider = std::move(provider);
  co_return found;
}

// Serves the cached set or fetches a new one. refresh is a wish: inside the gap the cached set
// comes back all the same. A failed fetch is logged, not returned; the caller sees it only as an
// unchanged generation. provider must outlive the coroutine.
asio::awaitable<KeySetRead> ProviderKeySet(std::shared_ptr<http::Client> client, const Provider& provider,
                                           bool refresh) {
  ProviderKeys& keys = *provider.keys;
  const auto give_up = SteadyClock::now() + kProviderExchangeTimeout + kProviderConnectTimeout;
  std::optional<asio::steady_timer> timer;
  for (;;) {
    bool fetch = false;
    {
      std::lock_guard lock(keys.mutex);
      const auto now = SteadyClock::now();
      if (!keys.in_flight) {
        // Every fetch, good or failed, waits out the gap: a provider that is down is not asked on each login.
        const bool gap_passed =
            keys.last_fetch == SteadyClock::time_point{} || now - keys.last_fetch >= kJwksRefreshGap;
        // Once the gap has passed, a fetch needs one of three reasons: no good set yet, a set past
        // its age, or a caller that asks. A failure moves last_fetch but not last_good, so an aged
        // set is tried again after the next gap.
        fetch = gap_passed && (!keys.fetched_once || now - keys.last_good >= kJwksMaxAge || refresh);
        if (fetch) {
          // Set under the lock that tested it, so two callers cannot both decide to fetch.
          keys.in_flight = true;
        } else {
          co_return KeySetRead{keys.keys, keys.generation};
        }
      } else if (now >= give_up) {
        // The other fetch is still running, but this caller has waited long enough and makes do
        // with the present set.
        co_return KeySetRead{keys.keys, keys.generation};
      }
    }
    if (fetch) break;
    // Another verification fetches; look again shortly rather than fetch twice.
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    // Once the other fetch ends, last_fetch is recent, so even a waiter that asked for a refresh
    // normally falls inside the gap and takes the new set.
    timer->expires_after(kJwksWaitStep);
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  // Declared before the lock below, so destroyed after it: the mutex is free again when the
  // destructor locks it. The reverse order would lock it twice.
  InFlightGuard guard{keys};
  keys.fetches.fetch_add(1);
  std::string failure;
  ParsedJwks parsed;
  if (!client) {
    failure = "the provider client is not built";
  } else {
    http::ClientReply reply = co_await Get(client, provider.jwks_uri, "application/json, application/jwk-set+json");
    failure = AnswerFailure(reply);
    if (failure.empty()) {
      parsed = ParseJwks(reply.body);
      failure = parsed.error;
    }
  }
  std::lock_guard lock(keys.mutex);
  // Set for failures too, and before the guard clears in_flight, so the next caller already sees
  // the gap.
  keys.last_fetch = SteadyClock::now();
  if (!failure.empty()) {
    StdLog().Println("Failed to fetch the key set of", provider.issuer + ":", failure,
                     keys.fetched_once ? "(the earlier set serves)" : "");
    co_return KeySetRead{keys.keys, keys.generation};
  }
  DebugLog().Println("Fetched the key set of", provider.issuer, "keys:", parsed.keys.size(),
                     "skipped:", parsed.skipped);
  keys.keys = std::move(parsed.keys);
  keys.fetched_once = true;
  keys.last_good = keys.last_fetch;
  // Grows with each good fetch even if the keys are the same; callers compare it to see whether a
  // second check is worthwhile.
  ++keys.generation;
  co_return KeySetRead{keys.keys, keys.generation};
}

asio::awaitable<IdTokenResult> VerifyWithProvider(std::shared_ptr<http::Client> client,
                                                  const IDTokenVerifier& verifier, std::string token,
                                                  std::string nonce,
                                                  std::optional<std::chrono::system_clock::time_point> now) {
  // Read once, before the key set is awaited, so both tries judge the token at the same instant
  // and a slow fetch cannot make it expire.
  const auto at = now.value_or(std::chrono::system_clock::now());
  KeySetRead read = co_await ProviderKeySet(client, *verifier.provider, false);
  IdTokenResult result = VerifyIdToken(token, verifier.settings, read.keys, nonce, at);
  if (result.error.empty() || !result.refresh_keys) co_return result;
  // A fetch made for this call, or one that another call made meanwhile, gives the token one more try.
  const std::uint64_t tried = read.generation;
  read = co_await ProviderKeySet(client, *verifier.provider, true);
  // If the first read had generation 4 and the second still has 4, the first result stands; with 5
  // the token is checked once more, and that result is final.
  if (read.generation == tried) co_return result;
  co_return VerifyIdToken(token, verifier.settings, read.keys, nonce, at);
}

}  // namespace bx::signon
