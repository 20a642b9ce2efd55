// Sign-on state protection: opening the business tier's sealed blobs (AES-256-CBC under SHA-256 of
// BtInstanceId, no integrity check) and sealing a login state for its round trip through the identity provider
// as a protected state (AES-256-GCM, 16-byte nonce, under a key made at each start).
#pragma once

#include "signon/state.hpp"
#include "support/cloud_ezjson.hpp"

#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace bx::signon {

// Bytes of a protected state's nonce; GCM's common 12 would not match what the other side expects.
inline constexpr int nonceSize = 16;
// GCM tag bytes; a protected state is at least nonce and tag.
inline constexpr int kTagSize = 16;
inline constexpr std::size_t kSignOnKeySize = 32;  // AES-256

// ECMAScript, compiled once; use with std::regex_match, so a trailing line feed never matches.
extern const std::regex samlAuthnRequestIdPattern;

// Makes mOidcKey and mSamlKey; start-up calls it beside MakeSetupKey, before the listener exists. When the
// random source fails both stay empty, one standard-log line says so, and every sealing then fails.
void MakeSignOnKeys(SignonState& state);

// A result beside a plain error text (fixed texts; callers pass them on as the cause of an error object).
template <class T>
struct Opened {
  T value{};
  std::optional<std::string> error;
};

struct LoginState {
  std::string blob;  // the login state blob's text, as it was sealed
  support::cloud::Object object;
};

struct ProvPkAndBaseUrl {
  std::string PrvPk;
  std::string BaseUrl;
};

// The business-tier key: SHA-256 of the setting, computed at each call.
std::string BtBlobKey(std::string_view btInstanceId);

// The openers read BtInstanceId from the state's settings; the ones below them take the key.
Opened<support::cloud::Object> UnpackageStateMap(const bt::BtState& state, std::string_view text);
Opened<std::string> DecryptBtUrlBase64Cbc(std::string_view text, std::string_view key);
Opened<std::string> AesDecryptPKCS7(std::string_view bytes, std::string_view key);
Opened<std::string> pkcs7Unpad(std::string_view bytes, int blockSize);
Opened<support::cloud::Object> unpackageSamlStateMap(const bt::BtState& state, std::string_view text);

// Protected state bytes: nonce, ciphertext, tag. The text form is support::kBase64SignOn of them.
Opened<std::string> Encrypt(std::string_view plaintext, std::string_view key);
Opened<std::string> Decrypt(std::string_view sealed, std::string_view key);

// Opens a SAML RelayState with the state's mSamlKey down to the login state and its JSON object.
Opened<LoginState> recoverSamlRelayState(const SignonState& state, std::string_view text);
// Opens a login state blob and requires its provider key and base URL.
Opened<ProvPkAndBaseUrl> GetProvPkAndBaseUrl(const bt::BtState& state, std::string_view text);

// Test seam: the random source of the sign-on keys and Encrypt's nonces (RAND_bytes unless replaced; null
// restores it).
using NonceBytesFn = int (*)(unsigned char* buffer, int count);
void SetSealNonceRandomSource(NonceBytesFn source);

}  // namespace bx::signon
