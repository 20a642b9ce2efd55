// The verifier's reading of the claims, on tokens this test signs with a key of its own, so that a payload
// can be any text: names and values spelt with escapes, claim names inside nested members, aud shapes, and
// what the result carries. Also that no verification leaves an error on OpenSSL's queue.
#include "signon/id_token.hpp"
#include "signon/jose.hpp"
#include "support/base64.hpp"
#include "fakes/testkit.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace bx::signon {
namespace {

namespace json = boost::json;

// Seconds since the Unix epoch, passed to the verifier as its clock. The usual exp in the rows,
// 1767226200, is 600 seconds later, and the iat of the skew row, 1767225850, is 250 seconds later.
constexpr std::int64_t kNow = 1767225600;

std::string B64(std::string_view bytes) { return support::Base64Encode(bytes, support::kBase64RawUrl); }

// An Ed25519 key, its key set, and tokens signed with it over any payload text.
class Signer {
 public:
  // Both null arguments select OpenSSL's default library context and properties. The smart pointer
  // owns the key and frees it with EVP_PKEY_free.
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    unsigned char raw[32];
    // The size goes in as the room in the buffer and comes back as the bytes written; an Ed25519
    // public key fills all 32.
    std::size_t size = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw, &size), 1);
    const std::string x = B64(std::string_view(reinterpret_cast<char*>(raw), size));
    // The kid "t" must stay equal to the one in Token's default header, or the good rows would
    // find no key. The key names neither an alg nor a use.
    keys_ = ParseJwks(R"({"keys":[{"kty":"OKP","crv":"Ed25519","kid":"t","x":")" + x + R"("}]})").keys;
  }

  // Signs the encoded header and payload as they stand, without parsing either. Broken JSON
  // therefore still gets a valid signature, and a refusal comes from the reading of the text and
  // not from the signature check.
  std::string Token(std::string_view payload, std::string_view header = R"({"alg":"EdDSA","kid":"t"})") const {
    const std::string input = B64(header) + "." + B64(payload);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    // The digest argument is null because Ed25519 hashes inside the signature scheme; OpenSSL
    // refuses a named digest here.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    // Ed25519 has no update and final steps in this API, so the whole input goes through one call.
    // The size is again room in, length out, and the signature is 64 bytes.
    EXPECT_EQ(EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()),
              1);
    return input + "." + B64(std::string_view(reinterpret_cast<char*>(signature), size));
  }

  // A reference into the signer, so it is good for as long as the signer lives.
  const JwkSet& keys() const { return keys_; }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  JwkSet keys_;
};

// The members are filled by position: issuer, client id, accepted algorithms. The rows' iss and
// aud repeat the first two values, and EdDSA is the one algorithm that Signer uses.
IdTokenSettings Settings() { return {"https://idp.test", "bx-client", {JwsAlg::EdDSA}}; }

// Signs the payload under the default header and verifies it at kNow with the nonce "n-1", which
// the good payloads carry.
IdTokenResult Verify(const Signer& signer, std::string_view payload) {
  return VerifyIdToken(signer.Token(payload), Settings(), signer.keys(), "n-1",
                       std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
}

struct ClaimsCase {
  const char* name;
  std::string payload;
  const char* error;  // a part of the refusal; "" when the token is good
  // What the result must hold as sub. It is empty both when the payload has no sub and when its
  // sub is no string.
  std::optional<std::string> sub;
};

TEST(IdTokenClaimsTest, TheClaimsAreReadWhereverAndHoweverTheyAreSpelt) {
  // The tail of a payload, without a leading comma or a closing brace, so a row writes its own
  // members with a trailing comma before it and "}" after it. Rows that vary aud, exp or nonce
  // spell all three out, since adding the tail would repeat a name.
  const std::string good_rest = R"("aud":"bx-client","exp":1767226200,"nonce":"n-1")";
  // Forty names: more than are compared one by one before the rest go into a set.
  std::string many;
  // Gives "c0":0,"c1":1, and so on up to c39, each with its comma. The repeats of c3 and c38 below
  // thus meet one early and one late name.
  for (int i = 0; i < 40; ++i) many += "\"c" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const ClaimsCase cases[] = {
      {"plain", R"({"iss":"https://idp.test","sub":"u-1",)" + good_rest + "}", "", "u-1"},
      {"escaped name and value",
       R"({"\u0069ss":"https:\/\/idp.test","s\u0075b":"\u00fc-1",)" + good_rest + "}", "", "\xc3\xbc-1"},
      {"claim names inside other members count for nothing",
       R"({"x":{"iss":"other","aud":"other","exp":1,"iss":"twice"},"y":[{"nonce":"no"}],"iss":"https://idp.test",)" +
           good_rest + "}",
       "", std::nullopt},
      {"a repeated name is refused when spelt with an escape",
       R"({"iss":"https://idp.test","\u0069ss":"https://idp.test",)" + good_rest + "}", "iss is repeated",
       std::nullopt},
      {"a repeated name is refused when first spelt with an escape and other escaped names follow",
       R"({"\u0069ss":"https://idp.test","\u0061ud":"bx-client","iss":"https://idp.test","exp":1767226200,"nonce":"n-1"})",
       "iss is repeated", std::nullopt},
      {"many names", R"({"iss":"https://idp.test",)" + many + good_rest + "}", "", std::nullopt},
      {"many names, one of the first repeated last",
       R"({"iss":"https://idp.test",)" + many + R"("c3":0,)" + good_rest + "}", "c3 is repeated", std::nullopt},
      {"many names, one of the last repeated last",
       R"({"iss":"https://idp.test",)" + many + R"("c38":0,)" + good_rest + "}", "c38 is repeated", std::nullopt},
      {"many names, a claim repeated after them",
       R"({"iss":"https://idp.test",)" + many + R"("\u0069ss":"https://idp.test",)" + good_rest + "}",
       "iss is repeated", std::nullopt},
      {"sub that is no string", R"({"iss":"https://idp.test","sub":7,)" + good_rest + "}", "", std::nullopt},
      {"aud array holding the client", R"({"iss":"https://idp.test","aud":["a",1,"bx-client"],"exp":1767226200,"nonce":"n-1"})",
       "", std::nullopt},
      {"aud array holding the client only deeper",
       R"({"iss":"https://idp.test","aud":[["bx-client"],{"a":"bx-client"}],"exp":1767226200,"nonce":"n-1"})", "aud",
       std::nullopt},
      {"aud object", R"({"iss":"https://idp.test","aud":{"bx-client":"bx-client"},"exp":1767226200,"nonce":"n-1"})",
       "aud", std::nullopt},
      {"iss array holding the issuer", R"({"iss":["https://idp.test"],)" + good_rest + "}", "iss", std::nullopt},
      {"azp number", R"({"iss":"https://idp.test","azp":1,)" + good_rest + "}", "azp", std::nullopt},
      {"azp the client", R"({"iss":"https://idp.test","azp":"bx-client",)" + good_rest + "}", "", std::nullopt},
      {"exp as a fraction with an exponent", R"({"iss":"https://idp.test","aud":"bx-client","exp":1.7672262e9,"nonce":"n-1"})",
       "", std::nullopt},
      {"exp as an object", R"({"iss":"https://idp.test","aud":"bx-client","exp":{"v":1767226200},"nonce":"n-1"})",
       "exp is missing or not a number", std::nullopt},
      {"nbf null", R"({"iss":"https://idp.test","nbf":null,)" + good_rest + "}", "nbf is not a number", std::nullopt},
      {"iat true", R"({"iss":"https://idp.test","iat":true,)" + good_rest + "}", "iat is not a number", std::nullopt},
      {"iat within the skew", R"({"iss":"https://idp.test","iat":1767225850,)" + good_rest + "}", "", std::nullopt},
      {"nonce number", R"({"iss":"https://idp.test","aud":"bx-client","exp":1767226200,"nonce":1})", "nonce",
       std::nullopt},
      {"the first failing check names itself", R"({"iss":"other","aud":"other","exp":"x"})", "iss does not match",
       std::nullopt},
      {"an array", R"(["iss","https://idp.test"])", "not a JSON object", std::nullopt},
      {"a string", R"("iss")", "not a JSON object", std::nullopt},
      {"text after the object", R"({"iss":"https://idp.test",)" + good_rest + "} x", "followed by more text",
       std::nullopt},
      {"broken JSON", R"({"iss":"https://idp.test",)", "not JSON", std::nullopt},
  };
  // One key serves the whole table, as the rows differ in payload alone.
  const Signer signer;
  for (const ClaimsCase& row : cases) {
    IdTokenResult result = Verify(signer, row.payload);
    if (*row.error == '\0') {
      EXPECT_EQ(result.error, "") << row.name;
      EXPECT_EQ(result.payload, row.payload) << row.name;
      EXPECT_EQ(result.sub, row.sub) << row.name;
    } else {
      // Looks for a part of the message, so the wording around it may change without breaking the
      // row.
      EXPECT_NE(result.error.find(row.error), std::string::npos) << row.name << ": " << result.error;
      // A refused token must hand over neither payload nor sub, so a caller that overlooks the
      // error has no claims to act on.
      EXPECT_TRUE(result.payload.empty()) << row.name;
      EXPECT_FALSE(result.sub) << row.name;
    }
  }
}

struct HeaderCase {
  const char* name;
  const char* header;
  const char* error;  // a part of the refusal; "" when the token is good
};

// The header is read as a parse into an object would leave it: of a repeated name the last counts.
TEST(IdTokenClaimsTest, TheHeaderIsReadAsAnObjectWithTheLastOfARepeatedName) {
  // A later value replaces an earlier one even when it is of the wrong type: alg 5 after EdDSA
  // leaves no alg, and kid 7 after "x" leaves no kid, whereupon the set's single key is still
  // found. For crit it is presence at the top level that refuses, so null is enough, while a crit
  // inside x or y does not count.
  const HeaderCase cases[] = {
      {"plain", R"({"alg":"EdDSA","kid":"t"})", ""},
      {"escaped name and value", R"({"\u0061lg":"Ed\u0044SA","k\u0069d":"\u0074"})", ""},
      {"the last alg counts", R"({"alg":"none","alg":"EdDSA","kid":"t"})", ""},
      {"a last alg of none", R"({"alg":"EdDSA","alg":"none","kid":"t"})", "algorithm none is not accepted"},
      {"a last alg that is no string", R"({"alg":"EdDSA","alg":5,"kid":"t"})", "has no alg"},
      {"the last kid counts", R"({"alg":"EdDSA","kid":"x","kid":"t"})", ""},
      {"a last kid that is unknown", R"({"alg":"EdDSA","kid":"t","kid":"x"})", "no key with the token's kid"},
      {"a last kid that is no string is none", R"({"alg":"EdDSA","kid":"x","kid":7})", ""},
      {"crit inside another member", R"({"alg":"EdDSA","x":{"crit":["a"]},"y":["crit"]})", ""},
      {"crit of any value", R"({"alg":"EdDSA","crit":null})", "crit"},
      {"alg only inside another member", R"({"x":{"alg":"EdDSA"}})", "has no alg"},
      {"an array", R"(["alg","EdDSA"])", "not a JSON object"},
      {"text after the object", R"({"alg":"EdDSA"} {})", "not a JSON object"},
      {"broken JSON", R"({"alg":"EdDSA")", "not a JSON object"},
  };
  const Signer signer;
  // Good claims throughout, so the header alone decides each row.
  const std::string payload = R"({"iss":"https://idp.test","aud":"bx-client","exp":1767226200,"nonce":"n-1"})";
  for (const HeaderCase& row : cases) {
    // Calls the verifier directly because Verify has no way to pass a header. The row's header is
    // part of what is signed, so its signature matches even when the header is broken.
    IdTokenResult result = VerifyIdToken(signer.Token(payload, row.header), Settings(), signer.keys(), "n-1",
                                         std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    if (*row.error == '\0') {
      EXPECT_EQ(result.error, "") << row.name;
    } else {
      EXPECT_NE(result.error.find(row.error), std::string::npos) << row.name << ": " << result.error;
    }
  }
}

// The parts are read into buffers that the thread keeps: a short token after a long one must see only its own.
TEST(IdTokenClaimsTest, ALongTokenLeavesNothingBehindForTheNext) {
  const Signer signer;
  // The padding adds 102400 bytes, which makes the thread's buffers grow far past what the second
  // token needs.
  const std::string long_payload = R"({"iss":"https://idp.test","aud":"bx-client","exp":1767226200,"nonce":"n-1","pad":")" +
                                   std::string(100 * 1024, 'p') + R"("})";
  // The long token has to be accepted, which shows that it was read to its end before the short
  // one follows on the same thread.
  EXPECT_EQ(Verify(signer, long_payload).error, "");
  const std::string short_payload = R"({"iss":"https://idp.test","aud":"bx-client","exp":1767226200,"nonce":"n-1"})";
  IdTokenResult result = Verify(signer, short_payload);
  EXPECT_EQ(result.error, "");
  // Equality with the short text would fail if a tail of the long payload were still counted.
  EXPECT_EQ(result.payload, short_payload);
}

// A stale entry on OpenSSL's queue would be read as the cause of the thread's next TLS failure: every row of
// the fixtures, good or refused by whichever check (a bad RSA signature or padding pushes errors), leaves none.
TEST(IdTokenClaimsTest, NoVerificationLeavesAnErrorOnOpenSslsQueue) {
  const json::object root =
      json::parse(testkit::ReadFile(std::filesystem::path(BX_TEST_DATA) / "oidc" / "fixtures.json")).as_object();
  // ParseJwks takes text, so the parsed member is turned back into JSON first.
  const JwkSet keys = ParseJwks(json::serialize(root.at("jwks"))).keys;
  IdTokenSettings settings{std::string(root.at("issuer").as_string()), std::string(root.at("clientId").as_string()),
                           {}};
  // The parse result is dereferenced unchecked, so each name in the fixtures' algs must be one
  // that ParseJwsAlg knows.
  for (const auto& name : root.at("algs").as_array()) settings.algs.push_back(*ParseJwsAlg(name.as_string()));
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(root.at("now").as_int64()));
  // The queue belongs to the thread, and reading the keys or an earlier test may have filled it;
  // without this the first row could be blamed for that.
  ERR_clear_error();
  for (const auto& entry : root.at("cases").as_array()) {
    const auto& row = entry.as_object();
    // The answer is dropped on purpose: here it matters what the call leaves behind, whether it
    // takes the token or not.
    VerifyIdToken(row.at("token").as_string(), settings, keys, root.at("nonce").as_string(), now);
    EXPECT_EQ(ERR_peek_error(), 0u) << row.at("name").as_string();
    // Peeking leaves the entry in place, so it is removed here and the next row starts from an
    // empty queue.
    ERR_clear_error();
  }
}

}  // namespace
}  // namespace bx::signon
