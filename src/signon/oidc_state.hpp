// The header sealed in front of an OpenID Connect login state: a version tag, the issue time in wall-clock
// seconds (so another node with the same key can judge its age), the nonce and the PKCE verifier. The
// callback refuses a state without it, or older than kStateLifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace bx::signon {

// A login with a second factor fits in 15 minutes; 5 would turn such users away.
inline constexpr std::chrono::minutes kStateLifetime{15};

struct OidcLogin {
  std::string nonce;     // 16 random bytes, URL-safe Base64
  std::string verifier;  // 32 random bytes, URL-safe Base64 (43 characters)
};

// A fresh nonce and verifier; both empty when the random source fails.
OidcLogin NewOidcLogin();
// The S256 code challenge of a verifier.
std::string CodeChallenge(std::string_view verifier);

// The plaintext given to Encrypt: the header, then the blob as the browser sent it.
std::string MakeOidcStatePlaintext(const OidcLogin& login, std::string_view blob,
                                   std::chrono::system_clock::time_point now);

struct OpenedOidcState {
  OidcLogin login;
  std::string blob;
  std::string error;  // the cause, for "fizttyfl4o"; empty when the state is good
};

// Splits and judges an opened plaintext: no header, a state older than kStateLifetime or dated more than
// kClockSkew ahead is refused.
OpenedOidcState OpenOidcStatePlaintext(std::string_view plaintext, std::chrono::system_clock::time_point now);

}  // namespace bx::signon
