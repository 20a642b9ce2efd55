// JOSE for ID tokens: JSON Web Keys made into OpenSSL keys once per key-set fetch and shared read-only, and
// the compact JWS form taken apart and its signature checked (RS*, PS*, ES*, EdDSA; never "none" or HS*).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bx::signon {

// Keys used per JWKS: bounds the tries for a token without a kid.
inline constexpr std::size_t kMaxJwksKeys = 64;
// RSA keys below this are skipped (NIST SP 800-131A).
inline constexpr int kMinRsaBits = 2048;

enum class JwsAlg { RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, ES512, EdDSA };

// None for every name outside the set above ("none", HS*, unknown); "Ed25519" reads as EdDSA.
std::optional<JwsAlg> ParseJwsAlg(std::string_view name);
std::string_view JwsAlgName(JwsAlg alg);

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Verification contexts kept past one verification: well above the I/O threads that verify with one key at
// once; a context returned beyond it is freed.
inline constexpr std::size_t kMaxPooledVerifyContexts = 64;

// A context that checks signatures over a digest, with the digest's method fetched for it.
struct VerifyContext {
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_MD* md = nullptr;
  EVP_MD_CTX* digest = nullptr;  // hashes the signing input; kept, so a verification allocates nothing
};

// A key's verification contexts, made on first use per algorithm and reused: OpenSSL 3 spends more on
// setting one up (method look-ups under its global locks) than on an RSA public-key operation. A context
// serves one verification at a time. A copy starts empty: contexts belong to the key they were made for.
class VerifyContextPool {
 public:
  VerifyContextPool() = default;
  VerifyContextPool(const VerifyContextPool&) {}
  VerifyContextPool& operator=(const VerifyContextPool&);
  ~VerifyContextPool();

  // A free context for the key and algorithm; its ctx is null when there is none.
  VerifyContext Take(JwsAlg alg, const EVP_PKEY* key);
  void Give(JwsAlg alg, const EVP_PKEY* key, VerifyContext context);

 private:
  struct Entry {
    JwsAlg alg;
    const EVP_PKEY* key;
    VerifyContext context;
  };
  void FreeAll();

  std::mutex mutex_;
  std::vector<Entry> free_;
};

// A public key of a provider's key set, parsed once; read-only afterwards, so any number of verifications
// may use it at once (each with its own EVP_MD_CTX).
struct Jwk {
  std::string kid;   // empty when the key has none
  std::string kty;   // "RSA", "EC", "OKP"
  std::string crv;   // EC and OKP
  std::string alg;   // empty when the key names none
  int bits = 0;      // RSA modulus size
  std::shared_ptr<EVP_PKEY> key;
  mutable VerifyContextPool contexts;
};

using JwkSet = std::vector<std::shared_ptr<const Jwk>>;

struct ParsedJwks {
  JwkSet keys;
  std::string error;  // set when the text is not a key set at all
  std::size_t skipped = 0;  // keys that are not usable for signatures here
};

// A JWKS document: {"keys": [...]}. Keys whose use is not "sig" (when given), whose type or curve is not
// supported, whose parameters do not make a key, or RSA keys below kMinRsaBits are skipped; after
// kMaxJwksKeys usable keys the rest are skipped too. An empty set is not an error here.
ParsedJwks ParseJwks(std::string_view text);

// True when the key may check a signature of the algorithm: type and curve fit, and the key's own alg, if
// it names one, is the algorithm.
bool KeyFits(const Jwk& key, JwsAlg alg);

// A compact JWS taken apart; the payload is decoded bytes, the header read for the members that matter.
struct CompactJws {
  std::string header_json;
  std::string payload;          // decoded payload bytes
  std::string signing_input;    // first two parts with their dot, as sent
  std::string signature;        // decoded
  std::string alg_name;         // header alg as sent
  std::optional<JwsAlg> alg;    // none for a refused algorithm
  std::optional<std::string> kid;
};

struct SplitJws {
  CompactJws jws;
  std::string error;  // set when the text is not a compact JWS this verifier accepts
};

// Three parts of URL-safe Base64 without padding; a five-part (encrypted) token, a header that is not a
// JSON object, a header with crit, or an alg outside the set is refused. jku, x5u, jwk and x5c are ignored.
SplitJws SplitCompactJws(std::string_view token);

// A buffer kept from token to token gives its memory back above this: ID tokens are a few KiB, and a thread
// should not hold on to what one oversized token made it grow to.
inline constexpr std::size_t kMaxKeptJwsBufferBytes = 64 * 1024;

// Buffers that a verifier reuses from token to token: once grown to a usual token's size, taking a token
// apart allocates nothing.
struct JwsBuffers {
  std::string header;     // decoded
  std::string payload;    // decoded
  std::string signature;  // decoded
  std::string alg_name;   // the header's alg as sent
  std::string kid;
  // Frees the buffers that grew beyond kMaxKeptJwsBufferBytes.
  void Trim();
};

// A compact JWS taken apart into views of the token (signing_input) and of the buffers (the rest): valid as
// long as both are and the buffers take no other token apart.
struct JwsParts {
  std::string_view signing_input;  // first two parts with their dot, as sent
  std::string_view payload;
  std::string_view signature;
  std::string_view alg_name;
  JwsAlg alg = JwsAlg::RS256;
  std::optional<std::string_view> kid;
};

// SplitCompactJws into reused buffers, with the same refusals; returns the error, empty when the token was
// taken apart.
std::string SplitCompactJws(std::string_view token, JwsBuffers& buffers, JwsParts& parts);

// The signature check with one key. ES signatures must be raw R||S of twice the coordinate size; PS uses a
// salt of the hash length.
bool VerifyJwsSignature(JwsAlg alg, const Jwk& key, std::string_view signing_input, std::string_view signature);

}  // namespace bx::signon
