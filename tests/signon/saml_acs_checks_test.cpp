// Steps 25 to 31 on validated fixtures: each refusal under its own code, and the identity read from the tree
// that the signature covered, written in the record's member order.
#include "signon/saml_acs.hpp"

#include "signon/saml_fixtures.hpp"

#include <gtest/gtest.h>

namespace bx::signon {
namespace {

using namespace std::chrono_literals;
using testing::CertificateDer;
using testing::FixtureResponse;
using testing::kFixtureInstant;

class SamlAssertionChecksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(InitSamlXml()); }

  static SamlValidation Validate(const std::string& fixture) {
    return ValidateSamlResponse(FixtureResponse(fixture), {testing::kFixtureIdp, {CertificateDer("rsa")}},
                                kFixtureInstant);
  }
  static SamlAssertionChecks Checks(bool requireSignedAssertions = false,
                                    SamlClock::time_point now = kFixtureInstant) {
    return {requireSignedAssertions, testing::kFixtureEntityId, testing::kFixtureAcs, testing::kFixtureRequestId,
            testing::kFixtureIdp, now};
  }
};

TEST_F(SamlAssertionChecksTest, EachRefusalHasItsOwnCode) {
  struct Case {
    const char* fixture;
    bool requireSignedAssertions;
    const char* code;  // none: passes
  };
  const Case cases[] = {
      {"ok_response_signed", false, nullptr},
      {"ok_response_signed", true, "smlacs026"},
      {"ok_assertion_signed", true, nullptr},
      {"ok_both_signed", true, nullptr},
      {"own_audience_is_acs", false, "smlacs033"},
      {"own_wrong_recipient", false, "smlacs034"},
      {"own_confirmation_in_response_to", false, "smlacs034"},
      {"own_confirmation_without_not_on_or_after", false, "smlacs034"},
      {"own_holder_of_key", false, "smlacs034"},
      {"own_no_name_id", false, "smlacs027"},
      {"own_idp_initiated", false, "smlacs028"},
      {"own_no_destination", false, "smlacs035"},
      {"own_response_issuer", false, "smlacs036"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    SamlValidation validation = Validate(c.fixture);
    ASSERT_TRUE(validation.value) << validation.error;
    samlValidatedResult result;
    std::optional<SamlAcsFailure> refused =
        CheckSamlAssertion(*validation.value, Checks(c.requireSignedAssertions), result);
    if (c.code) {
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->code, c.code);
    } else {
      EXPECT_FALSE(refused) << refused->code;
    }
  }
}

TEST_F(SamlAssertionChecksTest, TheConfirmationMustStillBeAlive) {
  SamlValidation validation = Validate("ok_assertion_signed");
  ASSERT_TRUE(validation.value);
  samlValidatedResult result;
  // Its NotOnOrAfter is T+300: with the skew it holds until just before T+480, but validation's own window
  // (issued at T) ends at T+360, so the check is driven here on the kept tree with a later clock.
  EXPECT_FALSE(CheckSamlAssertion(*validation.value, Checks(false, kFixtureInstant + 479s), result));
  std::optional<SamlAcsFailure> expired =
      CheckSamlAssertion(*validation.value, Checks(false, kFixtureInstant + 480s), result);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->code, "smlacs034");
}

// The replay cache keeps an assertion until the earliest bound that would refuse it anyway.
TEST_F(SamlAssertionChecksTest, AnAssertionIsUsableUntilItsEarliestBound) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> values;
    std::chrono::seconds until;
  };
  const Case cases[] = {
      {"the age limit", {}, 361s},
      {"the confirmation's NotOnOrAfter", {{"CONFIRM_NOT_ON_OR_AFTER", testing::XsTime(kFixtureInstant - 100s)}}, 80s},
      {"the conditions' NotOnOrAfter", {{"NOT_ON_OR_AFTER", testing::XsTime(kFixtureInstant - 150s)}}, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SamlValidation validation = ValidateSamlResponse(testing::SignedResponse(c.values),
                                                     {testing::kFixtureIdp, {CertificateDer("rsa")}}, kFixtureInstant);
    ASSERT_TRUE(validation.value) << validation.error;
    samlValidatedResult result;
    SamlClock::time_point until;
    ASSERT_FALSE(CheckSamlAssertion(*validation.value, Checks(), result, &until));
    EXPECT_EQ(until, kFixtureInstant + c.until);
  }
}

TEST_F(SamlAssertionChecksTest, TheIdentityIsReadFromTheSignedTree) {
  SamlValidation validation = Validate("ok_comment_in_name_id");
  ASSERT_TRUE(validation.value);
  samlValidatedResult result;
  ASSERT_FALSE(CheckSamlAssertion(*validation.value, Checks(), result));
  // The whole text, as the signature covered it; a reader of the first text node would get "ali".
  EXPECT_EQ(result.nameID, "alice@example.com");
  EXPECT_EQ(result.inResponseTo, testing::kFixtureRequestId);
  result.state = "blob-text";
  result.providerPk = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(WriteSamlValidatedResult(result),
            R"({"state":"blob-text","providerPk":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("inResponseTo":"id-6c1b2f4e-8a7d-4e3b-9c2a-1f0e5d4c3b2a","nameID":"alice@example.com",)"
            R"("attributeStatements":[{"attributes":[{"friendlyName":"mail",)"
            R"("name":"urn:oid:0.9.2342.19200300.100.1.3",)"
            R"("nameFormat":"urn:oasis:names:tc:SAML:2.0:attrname-format:uri",)"
            R"("values":[{"type":"xs:string","value":"alice@example.com"}]},)"
            R"({"name":"groups","values":[{"value":"staff"},{"value":"admins"}]}]}]})");
}

// No cut of a signed response validates, and no changed byte changes what is read while the response still
// passes. Some do pass: a certificate in KeyInfo (it never vouches, the trusted key does), the namespace of the
// response's own signature (the assertion's signature then vouches alone), a namespace that exc-c14n leaves
// out because only an attribute's text names its prefix.
TEST_F(SamlAssertionChecksTest, CutsAndChangedBytesNeverChangeWhatIsRead) {
  const std::string whole = FixtureResponse("ok_both_signed");
  const SamlValidationSettings settings{testing::kFixtureIdp, {CertificateDer("rsa")}};
  auto read = [&](const std::string& xml) -> std::optional<std::string> {
    SamlValidation validation = ValidateSamlResponse(xml, settings, kFixtureInstant);
    if (!validation.value) return std::nullopt;
    samlValidatedResult result;
    if (CheckSamlAssertion(*validation.value, Checks(), result)) return std::nullopt;
    return WriteSamlValidatedResult(result);
  };
  const std::optional<std::string> expected = read(whole);
  ASSERT_TRUE(expected);
  for (std::size_t length = 0; length + 1 < whole.size(); length += 7) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(read(whole.substr(0, length)));
  }
  for (std::size_t at = 0; at < whole.size(); at += 3) {
    SCOPED_TRACE(at);
    std::string changed = whole;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    if (std::optional<std::string> got = read(changed)) {
      EXPECT_EQ(*got, *expected);
    }
  }
}

TEST_F(SamlAssertionChecksTest, NoStatementsGiveAnEmptyArray) {
  samlValidatedResult result;
  result.nameID = "n";
  EXPECT_EQ(WriteSamlValidatedResult(result),
            R"({"state":"","providerPk":"","inResponseTo":"","nameID":"n","attributeStatements":[]})");
  result.attributeStatements.emplace_back();
  result.attributeStatements[0].attributes.push_back({"", "empty", "", {}});
  EXPECT_EQ(WriteSamlValidatedResult(result),
            R"({"state":"","providerPk":"","inResponseTo":"","nameID":"n",)"
            R"("attributeStatements":[{"attributes":[{"name":"empty","values":[]}]}]})");
}

}  // namespace
}  // namespace bx::signon
