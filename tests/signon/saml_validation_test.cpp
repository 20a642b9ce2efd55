// Validation of a response against the trusted certificates and the clock: the committed fixtures (signed by
// xmlsec1, wrapped and tampered with by python3) at their instant, the time reader and the certificate rules.
#include "signon/saml_validation.hpp"

#include "fakes/testkit.hpp"
#include "signon/saml_fixtures.hpp"

#include <libxml/valid.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace bx::signon {
namespace {

using namespace std::chrono_literals;
using testing::CertificateDer;
using testing::CertificatePem;
using testing::FixtureResponse;
using testing::kFixtureInstant;

// Sends stored responses through ValidateSamlResponse at a fixed instant, so the outcome does not
// depend on the day the tests run, and compares the accepted result or the exact refusal. Trust
// comes only from the settings passed in: the IdP's entity ID and a list of DER certificates.
// Further tests take single steps on their own: registering IDs, verifying a signature, reading a
// time, normalizing a certificate and building the metadata that supplies the trusted
// certificates. The XML set-up has to run before the first parse, so this class does it once for
// the suite, while the time and certificate tests run without it.
class SamlValidationTest : public ::testing::Test {
 protected:
  // The returned value is an error, so false means the set-up succeeded.
  static void SetUpTestSuite() { ASSERT_FALSE(InitSamlXml()); }

  // Both keys are trusted at once, so the same settings serve responses signed with RSA and with
  // P-256, and a refusal is not due to a missing certificate of the usual signers.
  static SamlValidationSettings Settings() {
    return {testing::kFixtureIdp, {CertificateDer("rsa"), CertificateDer("p256")}};
  }
};

TEST_F(SamlValidationTest, AcceptedResponsesKeepTheVouchedForElements) {
  struct Case {
    const char* fixture;
    bool assertionSigned;
  };
  // assertionSigned tells whether the assertion carries a signature that counts. It is true when
  // both elements are signed and false when only the response is. The two rows at 170 seconds lie
  // inside the allowed clock skew of 180, and their counterparts at 200 seconds are in the table
  // of refusals.
  const Case cases[] = {
      {"ok_response_signed", false},    {"ok_assertion_signed", true},        {"ok_both_signed", true},
      {"ok_p256", true},                {"ok_rsa_sha512", true},              {"ok_inclusive_c14n", false},
      {"ok_c14n11", false},             {"ok_comment_in_name_id", true},      {"ok_not_before_170_ahead", false},
      {"ok_not_on_or_after_170_past", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    SamlValidation result = ValidateSamlResponse(FixtureResponse(c.fixture), Settings(), kFixtureInstant);
    ASSERT_TRUE(result.value) << result.error;
    EXPECT_EQ(result.value->assertionSigned, c.assertionSigned);
    EXPECT_EQ(result.value->assertionId, "_assert1");
    // The response and assertion pointers lead into the tree owned by result.value->doc, so they
    // are valid only as long as that document is kept.
    EXPECT_EQ(result.value->response, xmlDocGetRootElement(result.value->doc.get()));
    EXPECT_TRUE(IsElement(result.value->assertion, kSamlAssertionNs, "Assertion"));
  }
}

// Each row fails for its own reason: the texts are internal, so the test checks them to know which rule held.
TEST_F(SamlValidationTest, RefusedResponses) {
  struct Case {
    const char* fixture;
    const char* error;
  };
  // Rows with the same text reach one check from different sides: a changed name ID and an unknown
  // key both end as a signature that does not verify. The time rows lie beyond the limits: 10
  // minutes is 600 seconds against 360 allowed behind, 5 minutes is 300 against 180 ahead, and 200
  // exceeds the skew of 180 on both ends of the conditions.
  const Case cases[] = {
      {"bad_tampered_name_id", "signature does not verify with a trusted certificate"},
      {"bad_stranger_key", "signature does not verify with a trusted certificate"},
      {"bad_sha1", "signature method not accepted"},
      {"bad_unsigned", "neither the response nor the assertion is signed"},
      {"bad_two_assertions", "not exactly one assertion"},
      {"bad_assertion_in_extensions", "neither the response nor the assertion is signed"},
      {"bad_repeated_id", "an ID is used twice"},
      {"bad_reference_to_other_element", "reference is not to the signed element"},
      {"bad_empty_uri", "reference is not to the signed element"},
      {"bad_two_references", "signature without exactly one reference"},
      {"bad_xpath_transform", "transforms not accepted"},
      {"bad_with_comments", "canonicalization not accepted"},
      {"bad_doctype_entity", "a document type declaration is not allowed"},
      {"bad_nesting_300", "not well-formed XML"},
      {"bad_encrypted_assertion", "encrypted assertion"},
      {"bad_status_responder", "status is not success"},
      {"bad_issued_10_min_ago", "issued too long ago"},
      {"bad_issued_5_min_ahead", "issued in the future"},
      {"bad_not_before_200_ahead", "conditions not yet valid"},
      {"bad_not_on_or_after_200_past", "conditions expired"},
      {"bad_assertion_issuer", "assertion issuer is not the IdP"},
      {"bad_assertion_namespace", "not exactly one assertion"},
      {"bad_foreign_namespace_id", "reference is not to the signed element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    SamlValidation result = ValidateSamlResponse(FixtureResponse(c.fixture), Settings(), kFixtureInstant);
    EXPECT_FALSE(result.value);
    EXPECT_EQ(result.error, c.error);
  }
}

TEST_F(SamlValidationTest, OnlyTheTrustedCertificatesVouch) {
  const std::string response = FixtureResponse("ok_assertion_signed");
  // One matching certificate is enough, and the list need not name the other key.
  EXPECT_TRUE(ValidateSamlResponse(response, {testing::kFixtureIdp, {CertificateDer("rsa")}}, kFixtureInstant).value);
  // The stranger's certificate is trusted, the signer's is only in KeyInfo: it never vouches.
  SamlValidation stranger =
      ValidateSamlResponse(response, {testing::kFixtureIdp, {CertificateDer("stranger")}}, kFixtureInstant);
  EXPECT_EQ(stranger.error, "signature does not verify with a trusted certificate");
  // An empty list has its own error, which tells a provider without certificates from one with the
  // wrong certificate.
  EXPECT_EQ(ValidateSamlResponse(response, {testing::kFixtureIdp, {}}, kFixtureInstant).error,
            "no trusted certificate");
  // A signature made by the stranger is refused although its own certificate travels with it.
  EXPECT_FALSE(ValidateSamlResponse(FixtureResponse("bad_stranger_key"),
                                    {testing::kFixtureIdp, {CertificateDer("rsa"), CertificateDer("p256")}},
                                    kFixtureInstant)
                   .value);
}

TEST_F(SamlValidationTest, RefusalsPrintNothing) {
  // Text still buffered from earlier must go out to the real stderr now, or it would land in the
  // capture and fail the test.
  std::fflush(stderr);
  const int saved = dup(2);
  FILE* capture = std::tmpfile();
  // Checked before descriptor 2 is replaced, so that leaving the test here keeps stderr in place.
  ASSERT_NE(capture, nullptr);
  // Replacing the descriptor itself catches output from the C libraries as well, whichever stream
  // or call they write with.
  dup2(fileno(capture), 2);
  for (const char* fixture : {"bad_tampered_name_id", "bad_stranger_key", "bad_sha1", "bad_two_references",
                              "bad_xpath_transform", "bad_doctype_entity", "bad_nesting_300", "bad_repeated_id"})
    ValidateSamlResponse(FixtureResponse(fixture), Settings(), kFixtureInstant);
  // Pushes out what is still buffered while descriptor 2 is the capture. After the restore below
  // it would reach the real stderr and go uncounted.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // After dup2 both descriptors share one file offset, so a write through descriptor 2 would have
  // moved the position read here. Zero means that nothing was written.
  EXPECT_EQ(std::ftell(capture), 0L);
  std::fclose(capture);
}

TEST_F(SamlValidationTest, IdsAreTheNamespaceLessIdAttributesOnly) {
  struct Case {
    const char* name;
    const char* xml;
    std::optional<std::string> error;
  };
  // The first row repeats "_a" in x:ID without harm, because an attribute in a namespace is not
  // counted as an ID. An xml:id is refused even with a unique value: libxml2 registers it by
  // itself while parsing, so the document would bring in IDs that this function did not choose.
  const Case cases[] = {
      {"plain IDs", R"(<r ID="_a"><c ID="_b"/><c x:ID="_a" xmlns:x="urn:x"/></r>)", std::nullopt},
      {"an ID twice", R"(<r ID="_a"><c ID="_a"/></r>)", "an ID is used twice"},
      {"xml:id", R"(<r ID="_a"><c xml:id="_b"/></r>)", "the document declares IDs of its own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedXml parsed = ParseSamlXml(c.xml);
    ASSERT_TRUE(parsed.doc);
    EXPECT_EQ(RegisterSamlIds(parsed.doc.get()), c.error);
    // Looking up "_b" shows that IDs of nested elements enter the document's ID table too, not
    // just the root's.
    if (!c.error) {
      EXPECT_TRUE(xmlGetID(parsed.doc.get(), reinterpret_cast<const xmlChar*>("_b")));
    }
  }
}

TEST_F(SamlValidationTest, TheVerifierCanRequireTheAssertionsOwnSignature) {
  ParsedXml parsed = ParseSamlXml(FixtureResponse("ok_response_signed"));
  ASSERT_TRUE(parsed.doc);
  // Must come before the verification: the signature refers to its element by ID, and that
  // reference can be resolved only once the IDs are registered.
  ASSERT_FALSE(RegisterSamlIds(parsed.doc.get()));
  xmlNode* response = xmlDocGetRootElement(parsed.doc.get());
  const SamlValidationContext context{{CertificateDer("rsa")}};
  // The result is an error text or nothing, so false means that the response's signature was
  // accepted. With the flag set, the same element and key are refused because this fixture signs
  // only the response.
  EXPECT_FALSE(samlSignatureVerifier{false}.VerifySignature(context, response));
  EXPECT_EQ(samlSignatureVerifier{true}.VerifySignature(context, response), "SAML assertion signature is required");
}

TEST_F(SamlValidationTest, TheWindowAroundTheIssueInstant) {
  const std::string response = FixtureResponse("ok_response_signed");
  struct Case {
    std::chrono::seconds offset;
    bool passes;
  };
  // Issued at T with NotOnOrAfter T+300: age 180 + skew 180 behind, skew 180 ahead.
  const Case cases[] = {{-180s, true}, {-181s, false}, {360s, true}, {361s, false}, {0s, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset.count());
    EXPECT_EQ(ValidateSamlResponse(response, Settings(), kFixtureInstant + c.offset).value.has_value(), c.passes);
  }
  SamlValidation kept = ValidateSamlResponse(response, Settings(), kFixtureInstant);
  ASSERT_TRUE(kept.value);
  // The expiry is the first second at which the response is refused. The age limit gives T+180+180
  // = T+360, which still passes, and the conditions would last until T+300+180 = T+480. The
  // earlier limit decides, and one second more makes it T+361.
  EXPECT_EQ(kept.value->expires, kFixtureInstant + 361s);
}

TEST(SamlTime, XsDateTime) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> sinceFixture;  // none: refused
  };
  using std::chrono::nanoseconds;
  // A missing zone is read as UTC, and digits after the ninth are cut off, so .123456789123 gives
  // 123456789 ns. An offset is subtracted: 01:30 at +01:30 is midnight UTC. 24:00:00 means the
  // start of the next day and is accepted only with zero minutes and seconds. Second 60, an offset
  // of 15 hours and 29 February in the non-leap year 2026 are refused.
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", nanoseconds(0)},
      {"2026-01-01T00:00:00", nanoseconds(0)},
      {"2026-01-01T00:00:00.5Z", 500ms},
      {"2026-01-01T00:00:00.123456789123Z", nanoseconds(123456789)},
      {"2026-01-01T01:30:00+01:30", nanoseconds(0)},
      {"2025-12-31T23:00:00-01:00", nanoseconds(0)},
      {"2025-12-31T24:00:00Z", nanoseconds(0)},
      {"2025-12-31T24:00:01Z", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"2026-01-01 00:00:00Z", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:60Z", std::nullopt},
      {"2026-01-01T00:00:00+15:00", std::nullopt},
      {"2026-01-01T00:00:00+0100", std::nullopt},
      {"2026-01-01T00:00:00Zjunk", std::nullopt},
      {"26-01-01T00:00:00Z", std::nullopt},
      // Beyond what the clock's nanoseconds hold.
      {"1013-01-01T00:01:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"1677-09-21T00:00:00Z", std::nullopt},
      {"2262-04-12T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<SamlClock::time_point> read = ParseXsDateTime(c.text);
    // Presence is compared first, so both sides hold a value below. The out-of-range rows must
    // come back empty: 64 signed bits of nanoseconds reach about 292 years either side of 1970,
    // which puts 1677-09-21T00:00 and 2262-04-12 just outside.
    ASSERT_EQ(read.has_value(), c.sinceFixture.has_value());
    if (read) {
      EXPECT_EQ(*read - SamlClock::time_point(kFixtureInstant), *c.sinceFixture);
    }
  }
}

TEST(SamlCertificates, Normalize) {
  const std::string pem = CertificatePem("rsa");
  const std::string base64 = support::Base64Encode(CertificateDer("rsa"));
  std::string wrapped;
  // Breaks the text after every 64 characters, as the body of a PEM block is, but without the
  // BEGIN and END lines.
  for (std::size_t at = 0; at < base64.size(); at += 64) wrapped += base64.substr(at, 64) + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;
  };
  // The errors follow the stages: PEM framing, Base64, then the certificate itself. "hello" passes
  // the Base64 stage and fails the last one. The row with an extra "x" shows that the certificate
  // must use up all the decoded bytes, since a DER reader can stop at the end of the structure and
  // leave the rest unnoticed.
  const Case cases[] = {
      {"PEM", pem, std::nullopt},
      {"PEM with blanks around", "  \n" + pem + "\n\n", std::nullopt},
      {"Base64 in lines", wrapped, std::nullopt},
      {"PEM of a key", testkit::ReadFile(testing::kSamlData / "rsa.key"), "invalid PEM certificate"},
      {"text after the block", pem + "junk", "invalid PEM certificate"},
      {"not Base64", "not*base64", "invalid Base64 certificate"},
      {"Base64 of no certificate", support::Base64Encode("hello"), "invalid X.509 certificate"},
      {"trailing bytes", support::Base64Encode(CertificateDer("rsa") + "x"), "invalid X.509 certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NormalizedCertificate result = normalizeSamlCertificate(c.text);
    EXPECT_EQ(result.error, c.error);
    if (!c.error) {
      // The accepted spellings all give the same unbroken Base64 text, so two normalized
      // certificates can be compared as strings.
      EXPECT_EQ(result.base64Der, base64);
    }
  }
}

// One provider is changed step by step, so each check depends on what the earlier lines left in
// it, and moving a block changes the error that comes first.
TEST(SamlCertificates, ValidationMetadata) {
  samlProviderConfig provider;
  provider.IdpEntityId = testing::kFixtureIdp;
  provider.SsoUrl = "https://idp.example/sso";
  EXPECT_EQ(samlValidationMetadata(nullptr).error, "missing IdP entity ID");
  EXPECT_EQ(samlValidationMetadata(&provider).error, "IdP signing certificate is not configured");

  // The blank entry is skipped, and PEM and plain Base64 may be mixed. The certificates come back
  // as DER in the configured order.
  provider.SigningCertificates = {" ", CertificatePem("rsa"), support::Base64Encode(CertificateDer("p256"))};
  ValidationMetadataResult configured = samlValidationMetadata(&provider);
  ASSERT_FALSE(configured.error) << *configured.error;
  ASSERT_EQ(configured.metadata.IDPSSODescriptors.size(), 1u);
  const SamlIdpSsoDescriptor& made = configured.metadata.IDPSSODescriptors[0];
  EXPECT_EQ(made.protocolSupportEnumeration, "urn:oasis:names:tc:SAML:2.0:protocol");
  ASSERT_EQ(made.SingleSignOnServices.size(), 1u);
  EXPECT_EQ(made.SingleSignOnServices[0].Binding, "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect");
  EXPECT_EQ(made.SingleSignOnServices[0].Location, "https://idp.example/sso");
  ASSERT_EQ(made.KeyDescriptors.size(), 1u);
  EXPECT_EQ(made.KeyDescriptors[0].use, "signing");
  EXPECT_EQ(SamlSigningCertificates(configured.metadata),
            (std::vector<std::string>{CertificateDer("rsa"), CertificateDer("p256")}));

  // A single unreadable entry refuses the whole configuration, although two good certificates
  // stand before it.
  provider.SigningCertificates.push_back("junk");
  EXPECT_EQ(samlValidationMetadata(&provider).error, "invalid configured IdP signing certificate");
  // With the configured list empty, the certificates found below can come only from the metadata.
  provider.SigningCertificates.clear();

  // From the IdP's metadata: its encryption keys never vouch, a broken signing key refuses.
  SamlIdpMetadata metadata;
  metadata.entityID = testing::kFixtureIdp;
  // The second key has an empty use and still counts for signing. Only the one marked "encryption"
  // is left out.
  metadata.IDPSSODescriptors.push_back(
      {"urn:oasis:names:tc:SAML:2.0:protocol",
       {{"encryption", {support::Base64Encode(CertificateDer("stranger"))}}, {"", {CertificatePem("rsa")}}},
       {}});
  provider.idpMetadata = metadata;
  ValidationMetadataResult fromMetadata = samlValidationMetadata(&provider);
  ASSERT_FALSE(fromMetadata.error);
  EXPECT_EQ(SamlSigningCertificates(fromMetadata.metadata), std::vector<std::string>{CertificateDer("rsa")});
  // Index 1 is the key with the empty use, so the broken text is among those read for signing.
  provider.idpMetadata->IDPSSODescriptors[0].KeyDescriptors[1].X509Certificates.push_back("%%");
  EXPECT_EQ(samlValidationMetadata(&provider).error, "invalid IdP metadata signing certificate");
  // The broken certificate is still in place, yet the entity ID error is reported, so the IDs are
  // compared before any certificate is read.
  provider.idpMetadata->entityID = "https://other.example/";
  EXPECT_EQ(samlValidationMetadata(&provider).error, "IdP metadata entity ID does not match provider configuration");
  // Metadata whose EntityDescriptor had no entityID is read with an empty one: it never vouches for a login,
  // whatever the provider's own entity ID.
  provider.idpMetadata->entityID = "";
  EXPECT_EQ(samlValidationMetadata(&provider).error, "IdP metadata entity ID does not match provider configuration");
  const std::string configured_id = provider.IdpEntityId;
  provider.IdpEntityId = "";
  // Both IDs are empty now and would compare equal. The provider's own ID is checked first, so two
  // missing IDs do not pass as a match.
  EXPECT_EQ(samlValidationMetadata(&provider).error, "missing IdP entity ID");
  provider.IdpEntityId = configured_id;
  provider.idpMetadata.reset();
  // No certificates are configured at this point either, which shows that the SSO URL is checked
  // before them.
  provider.SsoUrl = "ftp://idp.example/";
  EXPECT_EQ(samlValidationMetadata(&provider).error, "invalid IdP SSO URL");
}

}  // namespace
}  // namespace bx::signon
