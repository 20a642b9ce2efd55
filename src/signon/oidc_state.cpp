/*
 * Builds and reads the text that carries one OpenID Connect login through the browser's round trip
 * to the provider. NewOidcLogin draws the nonce and verifier, CodeChallenge derives the value
 * shown to the provider, and MakeOidcStatePlaintext writes both secrets in front of the browser's
 * blob. OpenOidcStatePlaintext takes the same layout apart again and judges its age. Encryption is
 * left to the caller, and the functions share no state beyond the constants below.
 */
#include "signon/oidc_state.hpp"

#include "signon/id_token.hpp"
#include "support/base64.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

namespace bx::signon {

namespace {

constexpr std::string_view kHeaderTag = "bxoidc1";
constexpr int kNonceBytes = 16;
constexpr int kVerifierBytes = 32;

// Gives an empty string when the random source fails, which NewOidcLogin turns into an empty
// login.
std::string RandomText(int bytes) {
  std::string raw(static_cast<std::size_t>(bytes), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes) != 1) return {};
  return support::Base64Encode(raw, support::kBase64RawUrl);
}

std::int64_t Seconds(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// The next field up to the separator; false when there is none.
bool NextField(std::string_view& rest, char separator, std::string_view& field) {
  // Both views move only when the separator is found; on false, rest and field keep their former
  // values.
  std::size_t end = rest.find(separator);
  if (end == std::string_view::npos) return false;
  field = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return true;
}

}  // namespace

OidcLogin NewOidcLogin() {
  OidcLogin login{RandomText(kNonceBytes), RandomText(kVerifierBytes)};
  if (login.nonce.empty() || login.verifier.empty()) return {};
  return login;
}

std::string CodeChallenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return support::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), size), support::kBase64RawUrl);
}

// The layout is tag.seconds.nonce.verifier, a newline, then the blob. URL-safe Base64 has neither
// "." nor a newline, so the separators cannot occur inside the fields.
std::string MakeOidcStatePlaintext(const OidcLogin& login, std::string_view blob,
                                   std::chrono::system_clock::time_point now) {
  std::string text;
  text.append(kHeaderTag).push_back('.');
  text.append(std::to_string(Seconds(now))).push_back('.');
  text.append(login.nonce).push_back('.');
  text.append(login.verifier).push_back('\n');
  text.append(blob);
  return text;
}

OpenedOidcState OpenOidcStatePlaintext(std::string_view plaintext, std::chrono::system_clock::time_point now) {
  OpenedOidcState opened;
  std::string_view rest = plaintext;
  std::string_view tag, issued, nonce, verifier;
  if (!NextField(rest, '.', tag) || tag != kHeaderTag || !NextField(rest, '.', issued) ||
      !NextField(rest, '.', nonce) || !NextField(rest, '\n', verifier) || nonce.empty() || verifier.empty()) {
    opened.error = "The OpenID Connect login state has no login header";
    return opened;
  }
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(issued.data(), issued.data() + issued.size(), seconds);
  // Checking the end pointer refuses trailing characters: "12x" would otherwise parse as 12.
  if (ec != std::errc() || end != issued.data() + issued.size()) {
    opened.error = "The OpenID Connect login state has no login header";
    return opened;
  }
  const std::int64_t current = Seconds(now);
  // With a lifetime of 900 seconds, a state issued at 1000 still passes at 1900 and is refused at
  // 1901.
  if (current - seconds > std::chrono::duration_cast<std::chrono::seconds>(kStateLifetime).count() ||
      seconds - current > kClockSkew.count()) {
    opened.error = "The OpenID Connect login state has expired";
    return opened;
  }
  opened.login = {std::string(nonce), std::string(verifier)};
  // What is left after the newline is the blob, so it may hold dots and newlines of its own.
  opened.blob = std::string(rest);
  return opened;
}

}  // namespace bx::signon
