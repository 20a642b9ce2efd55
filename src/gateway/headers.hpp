// The headers every dynamic answer of the gateway carries: transport security, a content security policy with a
// fresh script nonce, no sniffing, no caching; and the nonce itself.
#pragma once

#include "bt/settings.hpp"
#include "http/message.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bx::gateway {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

inline constexpr std::size_t kNonceBytes = 16;
inline constexpr std::string_view kNonceError = "nonce error";

struct Nonce {
  std::string text;                  // 16 random bytes in standard Base64 with padding
  std::optional<std::string> error;  // the random source failed
};
Nonce generateNonce();
// The Content-Security-Policy value for a script nonce.
std::string ContentSecurityPolicy(std::string_view nonce);

// Both give false after answering 500 "nonce error": the handler then writes nothing more.
// JSON answers: security headers, Content-Type application/json, no-store, and the header log when asked
// (awaited: it is written on the blocking-work pool).
asio::awaitable<bool> setAjaxHeaders(const bt::Settings& settings, http::Response& resp);
// Upload, download and report answers: security headers and no-store; the handler sets its own Content-Type.
bool setUpDnRpHeaders(const bt::Settings& settings, http::Response& resp);

// How many different header names are set (a name with two values counts once).
std::size_t DistinctHeaderNames(const bhttp::fields& headers);

// Test seam: the random source behind generateNonce (RAND_bytes unless replaced; null restores it).
using RandomBytesFn = int (*)(unsigned char* buffer, int count);
void SetNonceRandomSource(RandomBytesFn source);

}  // namespace bx::gateway
