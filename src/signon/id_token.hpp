// The ID-token verifier: a compact JWS checked against a provider's keys, then its claims (issuer,
// audience, authorised party, time, nonce) against the login; the payload kept exactly as issued.
#pragma once

#include "signon/jose.hpp"
#include "support/json_writer.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bx::signon {

// Leeway for exp, nbf, iat and the login state's age: the common one; nonce and verifier bind the token to
// the login, so the leeway lets no other login's token through.
inline constexpr std::chrono::seconds kClockSkew{300};

struct IdTokenSettings {
  std::string issuer;
  std::string client_id;
  std::vector<JwsAlg> algs;  // the provider's signing algorithms that this verifier takes
};

// How a signature check with a key set ended; the two misses tell the caller that a fresher key set may help.
enum class SignatureCheck {
  verified,
  unknown_kid,    // the token names a kid that no key of the set has
  none_verified,  // no kid, and no candidate key verified
  failed,         // refused: keys with the kid did not verify, or no key fits
};

// The keys tried: with a kid only the fitting keys with that kid, otherwise every fitting key.
SignatureCheck CheckSignature(const CompactJws& jws, const JwkSet& keys);

struct IdTokenResult {
  std::string error;          // empty when the token is good
  bool refresh_keys = false;  // set with an error when a fresher key set may verify the token
  std::string payload;        // the claims' JSON text as issued
  std::optional<std::string> sub;  // the sub claim, when it is a string
};

IdTokenResult VerifyIdToken(std::string_view token, const IdTokenSettings& settings, const JwkSet& keys,
                            std::string_view nonce, std::chrono::system_clock::time_point now);

// Streams one JSON text into the writer with its member order and number literals kept. With
// unique_top_members a repeated member name of the top-level object is an error (the reader of the
// result might take the other copy). The error text is empty on success.
std::string ReplayJson(std::string_view text, support::JsonWriter& out, bool unique_top_members = false);

}  // namespace bx::signon
