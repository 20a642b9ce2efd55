// The OAuth2 token endpoint: an API client posts a signed JWT client assertion (RFC 7523) and gets a grant id to
// send as a bearer token in place of the session cookie. This server checks the assertion's form and claims;
// the business tier checks its signature ("VerifyJWT") and opens the session the grant stands for.
#pragma once

#include "http/message.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bx::signon {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// A client assertion carries a few claims and an RS384 signature of 512 bytes at most (4096-bit key); 3000
// bytes leave room for that and refuse anything built to be large.
inline constexpr std::size_t kMaxAssertionBytes = 3000;
// Allowed distance of "iat" from this server's clock either way: clients and server keep NTP time.
inline constexpr std::chrono::seconds kIatSkew{5};
// Longest life of an assertion, and so of the grant it earns (RFC 7523 asks for short-lived assertions).
inline constexpr std::chrono::seconds kMaxAssertionWindow{300};
// The form holds one assertion of at most 3000 bytes and the few names beside it (client_id, scope);
// 64 KiB is ample for any standard client and bounds what one request can make the server hold.
inline constexpr std::uint64_t kTokenFormLimit = 64 * 1024;

// The handler reads the body itself, so a form above the limit gets the endpoint's 400 error object instead
// of the core's plain 413.
inline const http::RouteOptions kTokenRouteOptions{.body_limit = kTokenFormLimit, .stream_body = true};

inline constexpr std::string_view kClientCredentials = "client_credentials";
inline constexpr std::string_view kJwtBearerAssertionType = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

// Test seam for the clock of the claim checks; an empty function restores the system clock.
using TokenClock = std::function<std::chrono::system_clock::time_point()>;
void SetTokenClock(TokenClock clock);

// The three form values the checks read; a missing name is the empty text.
struct TokenForm {
  std::string grant_type;
  std::string client_assertion_type;
  std::string client_assertion;
};

struct TokenCheckFailure {
  std::string_view tag;
  std::string message;
};

struct TokenCheck {
  std::optional<TokenCheckFailure> failure;  // the first check that failed
  std::int64_t exp = 0;                      // the assertion's "exp" when every check passed
};

// What the checks compare with besides the form: the first Host header as received, the setting Tls, the
// URL prefix and the one reading of the clock.
struct TokenCheckContext {
  std::string_view host;
  bool tls = false;
  std::string_view prefix;
  std::chrono::system_clock::time_point now;
};

// The 25 checks of a token request in their order; the signature is not looked at.
TokenCheck CheckTokenRequest(const TokenForm& form, const TokenCheckContext& context);

// {"T>": "jParameterList", "params": {"requestedDocumentID": "VerifyJWT", "Token": assertion, "BTID": id}}
boost::json::object Oauth_VerifyJWT_request(std::string_view assertion, std::string_view BtInstanceId);

asio::awaitable<void> OAuth2Token(http::Request& req, http::Response& resp);

}  // namespace bx::signon
