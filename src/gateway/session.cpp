/*
 * Finds the session token of a request and writes the cookie that carries it back. Reading tries a
 * bearer grant first, resolved through the grant store, and turns to the parsed Cookie headers
 * only without one. Writing first expires a cookie left under the name of the other Tls setting,
 * then adds the current one. Reader and writer share one test for value bytes, so a value written
 * here passes when the browser returns it.
 */
#include "gateway/session.hpp"

#include "gateway/state.hpp"
#include "gateway/grant_store.hpp"
#include "http/http_date.hpp"
#include "support/ascii.hpp"
#include "support/console.hpp"
#include "support/log.hpp"

#include <boost/beast/core/string.hpp>

#include <ctime>

namespace bx::gateway {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
// "Bearer", a blank and at least two characters; shorter headers are some other kind of authorization.
constexpr std::size_t kMinBearerLength = 9;

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Blank and comma pass although they need quotes around the value: CookieValueText adds those and
// RequestCookies takes them off.
bool IsCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

bool FromLoopback(const http::Request& req) {
  asio::ip::address address = req.remote_address;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.is_loopback();
}

// Any client can send these headers, so they count only from a loopback peer. X-Forwarded-Proto
// must be the one word https, in any letter case.
bool BehindLocalTlsProxy(const http::Request& req) {
  if (!FromLoopback(req)) return false;
  auto arr = req.header.find("X-ARR-SSL");
  if (arr != req.header.end() && !arr->value().empty()) return true;
  auto proto = req.header.find("X-Forwarded-Proto");
  return proto != req.header.end() && boost::beast::iequals(proto->value(), "https");
}

}  // namespace

std::string_view SessionCookieName(const bt::Settings& settings) {
  return settings.Tls ? kTlsSessionCookieName : kSessionCookieName;
}

// For example, a="x y"; ;b=1;=c;d yields a with x y, b with 1 and d with an empty value.
std::vector<std::pair<std::string, std::string>> RequestCookies(const http::Request& req) {
  std::vector<std::pair<std::string, std::string>> cookies;
  for (const auto& field : req.header) {
    if (field.name() != bhttp::field::cookie) continue;
    std::string_view line = field.value();
    while (!line.empty()) {
      std::size_t semicolon = line.find(';');
      std::string_view part = support::TrimBlanks(line.substr(0, semicolon));
      // The last part needs its own case: npos + 1 wraps to 0, which would keep the whole line and
      // loop forever.
      line = semicolon == std::string_view::npos ? std::string_view() : line.substr(semicolon + 1);
      if (part.empty()) continue;
      std::size_t equals = part.find('=');
      std::string_view name = part.substr(0, equals);
      std::string_view value = equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
      if (name.empty()) continue;
      bool valid = true;
      for (unsigned char c : name) valid = valid && IsTokenChar(c);
      // Quotes go before the byte check, which rejects them; the size test keeps a lone quote from
      // counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      for (unsigned char c : value) valid = valid && IsCookieValueByte(c);
      if (valid) cookies.emplace_back(name, value);
    }
  }
  return cookies;
}

asio::awaitable<SessionRead> readSessId(const GatewayState& state, const http::Request& req) {
  auto authorization = req.header.find(bhttp::field::authorization);
  if (authorization != req.header.end()) {
    std::string_view value = authorization->value();
    // The prefix match is case-sensitive; a header that fails it falls through to the cookie,
    // while a grant that fails below ends in an error without trying the cookie.
    if (value.size() >= kMinBearerLength && value.starts_with(kBearerPrefix)) {
      std::string_view grantId = value.substr(kBearerPrefix.size());
      if (grantId.size() != kGrantIdLength) co_return SessionRead{{}, false, std::string(kGrantIdLengthError)};
      if (!state.jwtSrv) co_return SessionRead{{}, false, std::string("Grant store is not running")};
      jwtLookupReply reply = co_await state.jwtSrv->Lookup(std::string(grantId));
      if (reply.Error) co_return SessionRead{{}, false, std::move(reply.Error)};
      co_return SessionRead{std::move(reply.SessionId), false, std::nullopt};
    }
  }
  std::string_view name = SessionCookieName(state.settings);
  for (auto& [cookieName, cookieValue] : RequestCookies(req)) {
    // The first match ends the search even when its value is empty.
    if (cookieName == name) co_return SessionRead{std::move(cookieValue), true, std::nullopt};
  }
  co_return SessionRead{};
}

// For example, the token a b;c loses its semicolon and, for the blank, becomes "a bc" with the
// quotes.
std::string CookieValueText(std::string_view token) {
  std::string value;
  value.reserve(token.size() + 2);
  bool quote = false;
  for (unsigned char c : token) {
    if (!IsCookieValueByte(c)) continue;
    if (c == ' ' || c == ',') quote = true;
    value.push_back(static_cast<char>(c));
  }
  if (quote) value = '"' + value + '"';
  return value;
}

std::string HttpDate(std::chrono::system_clock::time_point when) {
  return http::HttpDate(std::chrono::system_clock::to_time_t(when));
}

void deleteDanglingCookie(const http::Request& req, http::Response& resp, std::string_view name) {
  for (const auto& [cookieName, cookieValue] : RequestCookies(req)) {
    if (cookieName != name) continue;
    // Path=/ because the dangling cookie was set with it: without it the removal would apply to /brindlex only.
    // A "__Host-" cookie is accepted by browsers only with Secure, its removal included.
    std::string header = cookieName + "=" + CookieValueText(cookieValue) + "; Max-Age=0; Path=/";
    if (name.starts_with("__Host-")) header += "; Secure";
    // Inserted, not set, so that other Set-Cookie fields of the response stay.
    resp.header.insert(bhttp::field::set_cookie, header);
    // Through the console's queue: a console that does not read must not hold the request up.
    support::ConsolePrint("Cookie Deleted " + cookieName + "\n");
    return;
  }
}

void lookForCookieNameSwitch(const bt::Settings& settings, const http::Request& req, http::Response& resp) {
  // Picks the opposite of SessionCookieName, so the cookie in use is never the one removed.
  deleteDanglingCookie(req, resp, settings.Tls ? kSessionCookieName : kTlsSessionCookieName);
}

void SetCookie(const bt::Settings& settings, std::string_view token, const http::Request& req,
               http::Response& resp, std::chrono::system_clock::time_point now) {
  lookForCookieNameSwitch(settings, req, resp);
  // With Tls on, the __Host- name requires Secure; behind a local TLS proxy the plain name gets it
  // too.
  bool secure = settings.Tls || BehindLocalTlsProxy(req);
  std::string header(SessionCookieName(settings));
  header += "=";
  header += CookieValueText(token);
  header += "; Path=/; Expires=";
  header += HttpDate(now + kSessionCookieLifetime);
  header += "; HttpOnly";
  if (secure) header += "; Secure";
  header += "; SameSite=Strict";
  resp.header.insert(bhttp::field::set_cookie, header);
  support::DebugLog().Println("Cookie Domain: ", "");
}

}  // namespace bx::gateway
