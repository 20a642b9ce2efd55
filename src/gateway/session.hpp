// The session as the gateway keeps it: read from a bearer grant or the HTTP-only session cookie, and set in
// that cookie when the business tier opens a new session, removing a cookie of the other naming.
#pragma once

#include "bt/settings.hpp"
#include "http/message.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bx::gateway {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

inline constexpr std::string_view kSessionCookieName = "BRINDLEX-SESSION-ID";
inline constexpr std::string_view kTlsSessionCookieName = "__Host-BRINDLEX-SESSION-ID";
inline constexpr std::chrono::hours kSessionCookieLifetime{8};
inline constexpr std::string_view kGrantIdLengthError = "Grant ID must be 16 chars";

struct SessionRead {
  std::string token;        // empty without a session
  bool fromCookie = true;   // false when a grant supplied the token
  std::optional<std::string> error;
};

// A bearer grant ("Authorization: Bearer <16 characters>") wins over the cookie; of several cookies of the
// session's name the first counts.
struct GatewayState;
asio::awaitable<SessionRead> readSessId(const GatewayState& state, const http::Request& req);

// The cookie name that the setting Tls selects.
std::string_view SessionCookieName(const bt::Settings& settings);

void SetCookie(const bt::Settings& settings, std::string_view token, const http::Request& req,
               http::Response& resp, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
void lookForCookieNameSwitch(const bt::Settings& settings, const http::Request& req, http::Response& resp);
void deleteDanglingCookie(const http::Request& req, http::Response& resp, std::string_view name);

// The request's cookies in the order they were sent, over every "Cookie" header; surrounding double quotes
// of a value are removed, and pairs with a malformed name or value are skipped.
std::vector<std::pair<std::string, std::string>> RequestCookies(const http::Request& req);

// A token as cookie-octets (RFC 6265): bytes that could end the value or the header are dropped, and a value
// holding a blank or a comma is written in double quotes.
std::string CookieValueText(std::string_view token);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(std::chrono::system_clock::time_point when);

}  // namespace bx::gateway
