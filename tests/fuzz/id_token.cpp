// The ID-token verifier's readers of outside text: the input as a whole token, as the header of a token and as
// the claims of a token signed here with a fixed Ed25519 key, so that the fuzzer reaches the claims reader. The
// streaming readers must answer as a parse into an object would (of a repeated name the last counts), the
// token taken apart into kept buffers as into copies, and the claims' repeated names as the replay finds them.
#include "fuzz_input.hpp"

#include "signon/id_token.hpp"
#include "signon/jose.hpp"
#include "support/base64.hpp"
#include "support/json_writer.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <openssl/evp.h>

#include <chrono>
#include <string>

namespace {

using namespace bx;
using namespace bx::signon;
namespace json = boost::json;

constexpr std::int64_t kNow = 1767225600;
constexpr std::string_view kHeader = R"({"alg":"EdDSA","kid":"t"})";
constexpr std::string_view kClaims = R"({"iss":"https://idp.test","aud":"bx-client","exp":1767226200,"nonce":"n-1"})";

std::string B64(std::string_view bytes) { return support::Base64Encode(bytes, support::kBase64RawUrl); }

struct Signer {
  EVP_PKEY* key = nullptr;
  JwkSet keys;

  Signer() {
    const unsigned char seed[32] = {7};
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &size);
    keys = ParseJwks(R"({"keys":[{"kty":"OKP","crv":"Ed25519","kid":"t","x":")" +
                     B64(std::string_view(reinterpret_cast<char*>(raw), size)) + R"("}]})")
               .keys;
  }

  std::string Token(std::string_view header, std::string_view claims) const {
    const std::string input = B64(header) + "." + B64(claims);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    return input + "." + B64(std::string_view(reinterpret_cast<char*>(signature), size));
  }
};

const Signer& FixedSigner() {
  static const Signer* signer = new Signer();
  return *signer;
}

IdTokenSettings Settings() { return {"https://idp.test", "bx-client", {JwsAlg::EdDSA}}; }

IdTokenResult Verify(std::string_view token) {
  return VerifyIdToken(token, Settings(), FixedSigner().keys, "n-1",
                       std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
}

// The split's answer for a header, read the way a parse into an object reads it.
std::string ExpectedHeaderError(std::string_view header, std::optional<std::string>& kid) {
  boost::system::error_code ec;
  json::value parsed = json::parse(header, ec);
  const json::object* object = ec ? nullptr : parsed.if_object();
  if (!object) return "the token header is not a JSON object";
  if (object->contains("crit")) return "the token header has crit";
  const json::value* alg = object->if_contains("alg");
  if (!alg || !alg->is_string()) return "the token header has no alg";
  if (!ParseJwsAlg(alg->get_string())) return "the algorithm " + std::string(alg->get_string()) + " is not accepted";
  if (const json::value* named = object->if_contains("kid"); named && named->is_string())
    kid = std::string(named->get_string());
  return {};
}

// The buffered split and the one into copies agree on the error and on every part.
void SplitsAgree(std::string_view token) {
  const SplitJws copied = SplitCompactJws(token);
  JwsBuffers buffers;
  JwsParts parts;
  const std::string error = SplitCompactJws(token, buffers, parts);
  fuzz::Require(error == copied.error, "both splits give the same error");
  if (!error.empty()) return;
  fuzz::Require(copied.jws.alg == parts.alg && copied.jws.alg_name == parts.alg_name, "both splits read one alg");
  fuzz::Require(copied.jws.kid == (parts.kid ? std::optional<std::string>(*parts.kid) : std::nullopt),
                "both splits read one kid");
  fuzz::Require(copied.jws.payload == parts.payload && copied.jws.signature == parts.signature &&
                    copied.jws.signing_input == parts.signing_input,
                "both splits give the same parts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLogs();
  const std::string_view text = fuzz::Text(data, size);
  const Signer& signer = FixedSigner();

  // The input as a token.
  SplitsAgree(text);
  IdTokenResult whole = Verify(text);
  fuzz::Require(whole.error.empty() != whole.payload.empty(), "a payload only with a good token");

  // The input as a header over good claims.
  const std::string with_header = signer.Token(text, kClaims);
  SplitsAgree(with_header);
  std::optional<std::string> kid;
  const std::string expected = ExpectedHeaderError(text, kid);
  JwsBuffers buffers;
  JwsParts parts;
  const std::string error = SplitCompactJws(with_header, buffers, parts);
  if (text.size() <= 8 * 1024) fuzz::Require(error == expected, "the header reads as a parsed object");
  if (error.empty())
    fuzz::Require(kid == (parts.kid ? std::optional<std::string>(*parts.kid) : std::nullopt),
                  "the header's kid is a parsed object's");

  // The input as the claims of a good header.
  IdTokenResult claims = Verify(signer.Token(kHeader, text));
  support::JsonWriter out;
  const std::string replayed = ReplayJson(text, out, true);
  const bool repeated = claims.error.find(" is repeated") != std::string::npos;
  fuzz::Require(repeated == (replayed.find(" is repeated") != std::string::npos),
                "the claims' repeated names are the replay's");
  if (repeated) fuzz::Require(claims.error == replayed, "the same name is found repeated");
  if (claims.error.empty()) fuzz::Require(replayed.empty() && claims.payload == text, "good claims are kept as sent");
  if (!claims.error.empty()) fuzz::Require(claims.payload.empty() && !claims.sub, "a refusal carries no claims");
  return 0;
}
