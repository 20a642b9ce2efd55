// The ID-token verifier and its JOSE pieces against tokens that jose signed once (tests/data/oidc), with the
// fixtures' own clock.
#include "signon/id_token.hpp"
#include "signon/jose.hpp"
#include "support/json_writer.hpp"
#include "fakes/testkit.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace bx::signon {
namespace {

namespace json = boost::json;

// The fixture file once read and turned into the verifier's arguments. The clock and nonce come
// from the file as well, so tokens signed once stay in date however late the tests run.
struct Fixtures {
  json::object root;
  JwkSet keys;
  std::size_t skipped = 0;
  IdTokenSettings settings;
  std::chrono::system_clock::time_point now;
  std::string nonce;

  Fixtures() {
    root = json::parse(testkit::ReadFile(std::filesystem::path(BX_TEST_DATA) / "oidc" / "fixtures.json"))
               .as_object();
    // Parsed once for both results: the usable keys, and the number of entries that were passed
    // over.
    ParsedJwks parsed = ParseJwks(json::serialize(root.at("jwks")));
    keys = parsed.keys;
    skipped = parsed.skipped;
    settings.issuer = std::string(root.at("issuer").as_string());
    settings.client_id = std::string(root.at("clientId").as_string());
    for (const auto& name : root.at("algs").as_array()) settings.algs.push_back(*ParseJwsAlg(name.as_string()));
    now = std::chrono::system_clock::time_point(std::chrono::seconds(root.at("now").as_int64()));
    nonce = std::string(root.at("nonce").as_string());
  }
};

// Built at the first call and shared by the tests from then on. It is handed out as const, so a
// test that needs other settings changes a copy.
const Fixtures& Data() {
  static const Fixtures fixtures;
  return fixtures;
}

TEST(JwksTest, KeysOfAnotherUseAndWeakRsaKeysAreSkipped) {
  // rs, ps, es, ed are usable; the 1024-bit key and the "enc" key are not.
  EXPECT_EQ(Data().keys.size(), 4u);
  // The six entries of the set divide into four kept and two skipped, so a dropped key is counted
  // and not lost without trace.
  EXPECT_EQ(Data().skipped, 2u);
  for (const auto& key : Data().keys) EXPECT_NE(key->kid, "weak");
}

// "[]" is JSON but no object, and "<html>" is no JSON; both give an error text. A set with an
// empty keys array parses well and holds nothing, so callers can tell the two apart by the error.
TEST(JwksTest, ATextThatIsNoKeySetIsAnErrorAndAnEmptySetIsNot) {
  EXPECT_FALSE(ParseJwks("[]").error.empty());
  EXPECT_FALSE(ParseJwks("<html>").error.empty());
  ParsedJwks empty = ParseJwks(R"({"keys":[]})");
  EXPECT_TRUE(empty.error.empty());
  EXPECT_TRUE(empty.keys.empty());
}

// Repeats one good key ten times more than the limit allows. Keeping exactly kMaxJwksKeys also
// shows that equal keys are not merged, as merging would leave a single one.
TEST(JwksTest, NoMoreThanTheKeyLimitIsKept) {
  const auto& first = Data().root.at("jwks").at("keys").at(0);
  json::array many;
  for (std::size_t i = 0; i < kMaxJwksKeys + 10; ++i) many.push_back(first);
  ParsedJwks parsed = ParseJwks(json::serialize(json::object{{"keys", many}}));
  EXPECT_EQ(parsed.keys.size(), kMaxJwksKeys);
}

// The match is exact in case, which is why "rs256" is refused, and an empty name is no algorithm
// either. "Ed25519" is a second name for the value that the header's "EdDSA" gives.
TEST(JwsAlgTest, NoneAndHmacAreNeverAlgorithms) {
  for (const char* name : {"none", "HS256", "HS384", "HS512", "", "rs256"})
    EXPECT_FALSE(ParseJwsAlg(name)) << name;
  EXPECT_EQ(ParseJwsAlg("Ed25519"), JwsAlg::EdDSA);
}

// Why each refused row of the fixtures is refused, so that no row passes the test for another reason.
const std::map<std::string, std::string> kReasons = {
    {"none", "algorithm none is not accepted"},
    {"hs256 keyed with the secret", "algorithm HS256 is not accepted"},
    {"embedded jwk", "no key verifies"},
    {"crit", "crit"},
    {"der ecdsa signature", "signature does not verify"},
    {"pss with salt 0", "signature does not verify"},
    {"five parts", "encrypted"},
    {"wrong iss", "iss"},
    {"aud without the client", "aud"},
    {"foreign azp", "azp"},
    {"exp past the skew", "expired"},
    {"exp missing", "exp is missing"},
    {"exp as text", "exp is missing or not a number"},
    {"iat ahead", "iat is in the future"},
    {"nbf ahead", "nbf is in the future"},
    {"nonce missing", "nonce"},
    {"nonce wrong", "nonce"},
    {"repeated iss", "iss is repeated"},
    {"weak rsa key", "no key with the token's kid"},
    {"key of another use", "no key with the token's kid"},
    {"alg the key does not name", "signature does not verify"},
    {"changed payload", "signature does not verify"},
};

// Each row of the fixtures: a token, and whether the verifier takes it.
TEST(IdTokenTest, TheFixtureTable) {
  // A good row must give a payload and no error. A refused one must give an error with the
  // expected reason in it and no payload.
  const Fixtures& data = Data();
  for (const auto& entry : data.root.at("cases").as_array()) {
    const auto& row = entry.as_object();
    const std::string name(row.at("name").as_string());
    IdTokenResult result = VerifyIdToken(row.at("token").as_string(), data.settings, data.keys, data.nonce, data.now);
    if (row.at("ok").as_bool()) {
      EXPECT_EQ(result.error, "") << name;
      EXPECT_FALSE(result.payload.empty()) << name;
    } else {
      EXPECT_NE(result.error, "") << name;
      auto reason = kReasons.find(name);
      // A refused row without an entry in kReasons ends the test here, before the iterator is
      // dereferenced below. Whoever adds such a row to the fixtures must add its reason too.
      ASSERT_NE(reason, kReasons.end()) << name;
      EXPECT_NE(result.error.find(reason->second), std::string::npos) << name << ": " << result.error;
      EXPECT_TRUE(result.payload.empty()) << name;
    }
  }
}

// Each key keeps its verification contexts between tokens: a refusal must not change the next answer, and a
// context made for one algorithm must not serve another (PKCS #1 v1.5 and PSS with the same RSA key).
TEST(IdTokenTest, KeptVerificationContextsGiveTheSameAnswerEachTime) {
  const Fixtures& data = Data();
  // From the second round on, each key has already answered good and refused tokens, so a context
  // spoilt by a refusal would show as a changed answer.
  for (int round = 0; round < 3; ++round) {
    for (const auto& entry : data.root.at("cases").as_array()) {
      const auto& row = entry.as_object();
      IdTokenResult result = VerifyIdToken(row.at("token").as_string(), data.settings, data.keys, data.nonce, data.now);
      EXPECT_EQ(result.error.empty(), row.at("ok").as_bool()) << round << " " << row.at("name").as_string();
    }
  }
  // Finds a fixture by name and cuts its token into the parts that VerifyJwsSignature takes. A
  // name that is not there gives empty parts, and the check that expects a valid signature then
  // fails.
  auto split = [&](std::string_view name) {
    for (const auto& entry : data.root.at("cases").as_array())
      if (entry.at("name").as_string() == name) return SplitCompactJws(entry.at("token").as_string()).jws;
    return CompactJws{};
  };
  const CompactJws rs = split("rs256"), ps = split("ps256");
  for (const auto& key : data.keys) {
    if (key->kty != "RSA") continue;
    Jwk any_rsa = *key;  // the same key without its alg, so that both paddings may be asked for
    any_rsa.alg.clear();
    // The key with kid "rs" signed the rs256 token and the other RSA key signed the ps256 one. For
    // "rs" the RS256 check must hold and the PS256 check on ps must not; for the other key it is
    // the reverse.
    const bool rs_key = key->kid == "rs";
    // The second pass repeats all five calls on contexts that the first may have left, with the
    // paddings alternating.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(VerifyJwsSignature(JwsAlg::RS256, any_rsa, rs.signing_input, rs.signature), rs_key) << key->kid;
      EXPECT_FALSE(VerifyJwsSignature(JwsAlg::PS256, any_rsa, rs.signing_input, rs.signature)) << key->kid;
      EXPECT_EQ(VerifyJwsSignature(JwsAlg::PS256, any_rsa, ps.signing_input, ps.signature), !rs_key) << key->kid;
      EXPECT_FALSE(VerifyJwsSignature(JwsAlg::RS256, any_rsa, ps.signing_input, ps.signature)) << key->kid;
      // Same key and padding but another hash: a context made for RS256 must not be taken for
      // RS384.
      EXPECT_FALSE(VerifyJwsSignature(JwsAlg::RS384, any_rsa, rs.signing_input, rs.signature)) << key->kid;
    }
  }
}

TEST(IdTokenTest, TheAlgorithmsOfTheProviderBoundTheVerifier) {
  IdTokenSettings settings = Data().settings;
  settings.algs = {JwsAlg::RS256};  // what a provider without id_token_signing_alg_values_supported gets
  const auto& cases = Data().root.at("cases").as_array();
  for (const auto& entry : cases) {
    const auto& row = entry.as_object();
    const std::string name(row.at("name").as_string());
    // The other rows are passed over. These three are good under the fixtures' full list of
    // algorithms, as they have no entry in kReasons.
    if (name != "es256" && name != "eddsa" && name != "rs256") continue;
    IdTokenResult result = VerifyIdToken(row.at("token").as_string(), settings, Data().keys, Data().nonce, Data().now);
    // The keys for es256 and eddsa are still in the set, so it is the shortened list of algorithms
    // that refuses them.
    EXPECT_EQ(result.error.empty(), name == "rs256") << name << ": " << result.error;
  }
}

TEST(IdTokenTest, AnUnknownKidOrNoVerifyingKeyAsksForFreshKeysAndABadSignatureDoesNot) {
  const auto& cases = Data().root.at("cases").as_array();
  // Gives a copy of the token of the named row, or an empty text when there is no such row.
  auto token = [&](std::string_view wanted) {
    for (const auto& entry : cases)
      if (entry.at("name").as_string() == wanted) return std::string(entry.at("token").as_string());
    return std::string();
  };
  // An empty set stands for keys that are out of date: no key can match, with or without a kid,
  // and both calls must ask for a refresh.
  JwkSet none;
  IdTokenResult withKid = VerifyIdToken(token("rs256"), Data().settings, none, Data().nonce, Data().now);
  EXPECT_TRUE(withKid.refresh_keys);
  IdTokenResult withoutKid = VerifyIdToken(token("rs256 without kid"), Data().settings, none, Data().nonce, Data().now);
  EXPECT_TRUE(withoutKid.refresh_keys);
  // Here the full set is used, so a key is found and its check fails. New keys would not mend
  // that, and a tampered token must not set off a fetch.
  IdTokenResult changed =
      VerifyIdToken(token("changed payload"), Data().settings, Data().keys, Data().nonce, Data().now);
  EXPECT_FALSE(changed.refresh_keys);
  EXPECT_NE(changed.error, "");
}

TEST(IdTokenTest, ThePayloadIsKeptAsIssued) {
  const auto& cases = Data().root.at("cases").as_array();
  for (const auto& entry : cases) {
    if (entry.at("name").as_string() != "literal payload") continue;
    IdTokenResult result = VerifyIdToken(entry.at("token").as_string(), Data().settings, Data().keys, Data().nonce,
                                         Data().now);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.payload, std::string(Data().root.at("literal").as_string()));
    // Sorting is off, so the members keep the order in which the issuer wrote them.
    support::JsonWriter out(support::JsonStyle{.indent = true, .indent_text = "  ", .sort_keys = false});
    ASSERT_EQ(ReplayJson(result.payload, out), "");
    // Numbers must come out as they were spelt: 1.50, 0.10, 1e2, -0 and the thirty-digit integer
    // would all change if they passed through a double.
    EXPECT_EQ(out.str(),
              "{\n  \"zeta\": 1.50,\n  \"iss\": \"https://idp.example.test/issuer\",\n  \"aud\": \"bx-client\",\n"
              "  \"big\": 123456789012345678901234567890,\n  \"exp\": 1767226200,\n"
              "  \"nonce\": \"n-0S6_WzA2Mj\",\n  \"sub\": \"user-1\",\n  \"nested\": {\n    \"b\": 1e2,\n"
              "    \"a\": [\n      0.10,\n      -0\n    ]\n  }\n}");
    // Leaves once the row has been checked, so the failure below is reached when the fixtures lack
    // it and the test cannot pass by checking nothing.
    return;
  }
  FAIL() << "no literal payload case";
}

TEST(ReplayJsonTest, RepeatedTopMembersAndBrokenTextAreRefused) {
  struct Row {
    const char* text;
    // Passed as the last argument of ReplayJson: whether a repeated name at the top level is an
    // error.
    bool unique;
    bool ok;
  };
  // The same text with a twice is refused or taken by the flag alone, while a repeat inside a
  // nested object passes even with the flag set. In the last row \n is the JSON escape, as the raw
  // literal keeps the backslash.
  const Row rows[] = {
      {R"({"a":1,"a":2})", true, false},
      {R"({"a":1,"a":2})", false, true},
      {R"({"a":{"b":1,"b":2}})", true, true},  // only the top level names claims
      {R"({"a":1} x)", true, false},
      {R"({"a":1)", true, false},
      {R"({"a":"\u00e9\n"})", true, true},
  };
  for (const Row& row : rows) {
    // A new writer for each row keeps the output of one replay out of the next.
    support::JsonWriter out;
    EXPECT_EQ(ReplayJson(row.text, out, row.unique).empty(), row.ok) << row.text;
  }
}

}  // namespace
}  // namespace bx::signon
