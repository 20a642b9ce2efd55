// The business tier installs SAML providers through /samlinfo, over real sockets: each refusal's tag, what an
// accepted blob installs, and that a refused blob leaves the table that logins use untouched.
#include "signon/saml_server.hpp"

namespace bx::signon::saml_testing {
namespace {

// The server is started before each test body, so every test here begins with a running server and
// pushes its own settings.
class SamlInfoTest : public SamlServer {
 protected:
  void SetUp() override {
    SamlServer::SetUp();
    Start();
  }
  // The returned pointer is a snapshot: it keeps its table alive even after a later push has put
  // another one in place.
  std::shared_ptr<const SamlProviderTable> Table() const { return state_->samlProviders.load(); }
};

// The cases follow the checks a blob has to pass: the query variable, the sealing, the instance
// ID, the key, the ProviderInfo map, and then each provider's own members. Each case is right up
// to the check it is named for, so its tag shows which check refused it.
TEST_F(SamlInfoTest, Refusals) {
  struct Case {
    const char* name;
    std::string query;
    const char* tag;
    const char* cause;
    std::string detail;
  };
  // Seals exactly the settings it is given, so a case can leave out or falsify BtInstanceId or
  // RecordPk. The cases that have to get past those two checks use SettingsBlob.
  auto blob = [this](json::object settings) { return testkit::SealBtBlob(json::serialize(settings), kBtId); };
  const std::string key = state_->encryptKey;
  // Lays the given members over a good provider, so the member a case names is the only thing
  // wrong with it.
  auto provider = [](json::object members) {
    json::object provider = GoodProvider();
    for (auto& [name, value] : members) provider[name] = value;
    return json::object{{kProviderA, provider}};
  };
  // In the case that is not a blob, %2B decodes to a plus sign, which belongs to standard Base64
  // but not to the URL-safe alphabet. A value with a broken percent escape such as %zz is answered
  // like a missing one, not like a bad blob.
  const Case cases[] = {
      {"no info", "", "smlinfo002", "Missing info query var:", "/brindlex/samlinfo"},
      {"empty info", "?info=", "smlinfo002", "Missing info query var:", "/brindlex/samlinfo"},
      {"info that does not decode", "?info=%zz", "smlinfo002", "Missing info query var:", "/brindlex/samlinfo"},
      {"not a blob", "?info=abc%2B", "smlinfo003", "Unable to decode info",
       "The encrypted SAML state is not valid URL-safe Base64."},
      {"sealed under another instance id",
       "?info=" + testkit::SealBtBlob(R"({"BtInstanceId":"bt1"})", "other"), "smlinfo003",
       "Unable to decode info", "The encrypted SAML state"},
      {"another instance id", "?info=" + blob({{"BtInstanceId", "bt2"}, {"RecordPk", key}}), "smlinfo004",
       "The business tier ID does not match the HTTP server configuration.", "/brindlex/samlinfo"},
      {"no instance id", "?info=" + blob({{"RecordPk", key}}), "smlinfo004",
       "The business tier ID does not match the HTTP server configuration.", "/brindlex/samlinfo"},
      {"another key", "?info=" + blob({{"BtInstanceId", kBtId}, {"RecordPk", key + "x"}}), "smlinfo005",
       "RecordPk does not match encryption key", "/brindlex/samlinfo"},
      {"no ProviderInfo", "?info=" + blob({{"BtInstanceId", kBtId}, {"RecordPk", key}}), "smlinfo006",
       "Unable to get provider info:", "ProviderInfo does not exist"},
      {"ProviderInfo an array", "?info=" + SettingsBlob(json::array{}), "smlinfo006",
       "Unable to get provider info:", "ProviderInfo not a map"},
      {"a provider that is a text", "?info=" + SettingsBlob(json::object{{kProviderA, "x"}}), "smlinfo007",
       "Unable to get SAML provider info:", std::string(kProviderA) + " not a map"},
      {"SigningCertificates a text", "?info=" + SettingsBlob(provider({{"SigningCertificates", "MIIB"}})),
       "smlinfo008", "Unable to configure SAML provider:", "SigningCertificates must be an array"},
      {"SigningCertificates with a number",
       "?info=" + SettingsBlob(provider({{"SigningCertificates", json::array{"MIIB", 5}}})), "smlinfo008",
       "Unable to configure SAML provider:", "SigningCertificates must contain only strings"},
      {"AttributeMappings an array", "?info=" + SettingsBlob(provider({{"AttributeMappings", json::array{}}})),
       "smlinfo008", "Unable to configure SAML provider:", "AttributeMappings must be an object"},
      {"AttributeMappings a text", "?info=" + SettingsBlob(provider({{"AttributeMappings", "x"}})), "smlinfo008",
       "Unable to configure SAML provider:", "AttributeMappings must be an object"},
      {"metadata that is not XML", "?info=" + SettingsBlob(provider({{"IdpMetadata", "<md:Entity"}})),
       "smlinfo008", "Unable to configure SAML provider:", "unable to parse IdpMetadata: not well-formed XML"},
      {"metadata with an external entity",
       "?info=" + SettingsBlob(provider({{"IdpMetadata", MetadataFixture("external_entity.xml")}})), "smlinfo008",
       "Unable to configure SAML provider:",
       "unable to parse IdpMetadata: a document type declaration is not allowed"},
      {"metadata 300 elements deep",
       "?info=" + SettingsBlob(provider({{"IdpMetadata", [] {
                                            // Three hundred opening tags and as many closing ones
                                            // balance, so the text is well-formed and only its
                                            // depth makes the parser refuse it. The answer is
                                            // still the one for malformed XML; had the parser
                                            // accepted it, the refusal would be that this is not
                                            // SAML 2.0 metadata.
                                            std::string deep;
                                            for (int i = 0; i < 300; ++i) deep += "<a>";
                                            for (int i = 0; i < 300; ++i) deep += "</a>";
                                            return deep;
                                          }()}})),
       "smlinfo008", "Unable to configure SAML provider:", "unable to parse IdpMetadata: not well-formed XML"},
      {"metadata of another kind",
       "?info=" + SettingsBlob(provider({{"IdpMetadata", "<EntityDescriptor xmlns=\"urn:other\"/>"}})),
       "smlinfo008", "Unable to configure SAML provider:", "unable to parse IdpMetadata: not SAML 2.0 metadata"},
      {"a federation without the IdP",
       "?info=" + SettingsBlob(provider({{"IdpEntityId", "https://idp-c.example/"},
                                         {"IdpMetadata", MetadataFixture("federation.xml")}})),
       "smlinfo008", "Unable to configure SAML provider:",
       "unable to parse IdpMetadata: no EntityDescriptor for the IdP entity ID"},
  };
  // All cases share one server and nothing is reset between them, so a blob that installed
  // something would also fail the cases after it. The flag and the table are checked after each
  // answer to catch a refusal that comes too late, when part of the work has already been
  // published.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Get("/brindlex/samlinfo" + c.query), c.tag, c.cause, c.detail);
    EXPECT_FALSE(state_->samlSetupComplete.load());
    EXPECT_TRUE(Table()->empty());
  }
  // The route does nothing but answer: no refusal asked the business tier anything.
  EXPECT_EQ(fake_.requests_received(), 0u);
}

// An empty map is a valid setting, unlike a missing ProviderInfo, which is refused with
// smlinfo006. Setup counts as complete because settings arrived, not because there is a provider
// to use.
TEST_F(SamlInfoTest, AnEmptyProviderInfoInstallsAnEmptyTableAndCompletesSetup) {
  PushOk(json::object{});
  EXPECT_TRUE(state_->samlSetupComplete.load());
  EXPECT_TRUE(Table()->empty());
  const std::string text = log_.text();
  // If the closing line were missing, find would give npos, the largest value, and this comparison
  // would still hold; the check after it rules that out. A missing first line fails here, since
  // npos is less than nothing.
  EXPECT_LT(text.find("IN SAML SERVERINFO"), text.find("Finished SetSamlServerInfo."));
  EXPECT_NE(text.find("Finished SetSamlServerInfo."), std::string::npos);
}

// Three providers cover the range: one with nearly everything set, one with nulls and a wrong
// type, and one with no members at all. None of them may cause a refusal.
TEST_F(SamlInfoTest, AProviderIsReadWithLenientTypes) {
  json::object full = GoodProvider();
  full["IdpMetadata"] = MetadataFixture("idp.xml");
  full["SloUrl"] = "https://idp.example/slo";
  full["AcsUrl"] = "https://app.example/brindlex/samlacs";
  full["SigningCertificates"] = json::array{"MIIBone", "MIIBtwo"};
  full["AttributeMappings"] = json::object{{"mail", "email"}};
  full["RequireSignedAssertions"] = true;
  full["UseFrontChannelLogout"] = true;
  full["SignRequests"] = "true";  // not a boolean: false
  // Null counts as absent for the array and the map, although a text in either place is refused
  // with smlinfo008. A number where a text belongs is read as an empty text.
  json::object nulls{{"SigningCertificates", nullptr}, {"AttributeMappings", nullptr}, {"SsoUrl", 5}};
  PushOk(json::object{{kProviderA, full}, {kProviderB, nulls}, {kProviderC, json::object{}}});

  auto table = Table();
  // Stops the test here on a wrong count, before the lookups below, which throw for a missing key.
  ASSERT_EQ(table->size(), 3u);
  const samlProviderConfig& a = table->at(kProviderA);
  EXPECT_EQ(a.ProviderPk, kProviderA);
  EXPECT_EQ(a.IdpEntityId, "https://idp.example/metadata");
  EXPECT_EQ(a.SsoUrl, "https://idp.example/sso");
  EXPECT_EQ(a.SloUrl, "https://idp.example/slo");
  EXPECT_EQ(a.AcsUrl, "https://app.example/brindlex/samlacs");
  EXPECT_EQ(a.SigningCertificates, (std::vector<std::string>{"MIIBone", "MIIBtwo"}));
  EXPECT_EQ(a.AttributeMappings.size(), 1u);
  EXPECT_TRUE(a.RequireSignedAssertions);
  EXPECT_TRUE(a.UseFrontChannelLogout);
  EXPECT_FALSE(a.SignRequests);
  EXPECT_FALSE(a.RequireEncryptedAssertions);
  // The provider keeps the metadata twice: the text as it was pushed, and the parsed record behind
  // a pointer. The pointer has to be checked before it is followed, because it is null for a
  // provider without metadata, as the second one shows.
  EXPECT_EQ(a.IdpMetadata, MetadataFixture("idp.xml"));
  ASSERT_TRUE(a.idpMetadata);
  EXPECT_EQ(a.idpMetadata->entityID, "https://idp.example/metadata");

  const samlProviderConfig& b = table->at(kProviderB);
  EXPECT_TRUE(b.SigningCertificates.empty());
  EXPECT_TRUE(b.AttributeMappings.empty());
  EXPECT_EQ(b.SsoUrl, "");
  EXPECT_EQ(b.IdpEntityId, "");
  EXPECT_FALSE(b.idpMetadata);

  const samlProviderConfig& c = table->at(kProviderC);
  // This provider was pushed as an empty object, so its ProviderPk can only come from its key in
  // the map.
  EXPECT_EQ(c.ProviderPk, kProviderC);
  EXPECT_FALSE(c.SignRequests || c.RequireSignedAssertions || c.RequireEncryptedAssertions ||
               c.UseFrontChannelLogout);
}

TEST_F(SamlInfoTest, ARefusedBlobLeavesThePreviousTableForLogins) {
  PushOk(json::object{{kProviderA, GoodProvider()}});
  // Holding this snapshot keeps the old table alive, so a new table cannot take the same address.
  // That makes the pointer comparison below a proof that the table was never replaced, not merely
  // that its contents are equal.
  auto before = Table();
  ASSERT_EQ(Get("/brindlex/samlreq?state=" + LoginBlob()).status, 302u);

  // The metadata is cut off inside its first tag, so the provider fails at parsing, after its
  // other members were given good values.
  json::object bad = GoodProvider();
  bad["IdpMetadata"] = "<EntityDescriptor";
  // The third provider in key order is the bad one: the first two were built and must not be installed.
  ExpectError(Push(json::object{{kProviderA, json::object{}}, {kProviderB, GoodProvider()}, {kProviderC, bad}}),
              "smlinfo008", "Unable to configure SAML provider:", "unable to parse IdpMetadata");
  EXPECT_EQ(Table(), before);
  testkit::HttpAnswer login = Get("/brindlex/samlreq?state=" + LoginBlob());
  EXPECT_EQ(login.status, 302u) << login.body;
  // The second provider was good in the refused blob. A login through it must still fail, or the
  // blob was installed in part.
  ExpectError(Get("/brindlex/samlreq?state=" + LoginBlob({{"PrvPk", kProviderB}})), "smlreq009",
              "The selected SAML provider is not configured.", "/brindlex/samlreq");

  // A later good push replaces the whole table: a provider left out is gone.
  PushOk(json::object{{kProviderB, GoodProvider()}});
  ExpectError(Get("/brindlex/samlreq?state=" + LoginBlob()), "smlreq009",
              "The selected SAML provider is not configured.", "/brindlex/samlreq");
}

// The parsed metadata: the fixture's own record, and the matching entity of a federation file.
TEST(ParseIdpMetadataTest, ReadsTheIdpRecord) {
  // This test has no server fixture, so it prepares the XML library itself; an empty result means
  // success.
  ASSERT_FALSE(InitSamlXml());
  // With a single entity at the root, the entity ID argument is not compared, so a text that
  // matches nothing still gives the record.
  IdpMetadataResult one = ParseIdpMetadata(MetadataFixture("idp.xml"), "ignored for a single entity");
  ASSERT_FALSE(one.error) << *one.error;
  EXPECT_EQ(one.metadata.entityID, "https://idp.example/metadata");
  ASSERT_EQ(one.metadata.IDPSSODescriptors.size(), 1u);
  const SamlIdpSsoDescriptor& idp = one.metadata.IDPSSODescriptors[0];
  EXPECT_EQ(idp.protocolSupportEnumeration, "urn:oasis:names:tc:SAML:2.0:protocol");
  ASSERT_EQ(idp.KeyDescriptors.size(), 2u);
  EXPECT_EQ(idp.KeyDescriptors[0].use, "signing");
  EXPECT_EQ(idp.KeyDescriptors[0].X509Certificates, (std::vector<std::string>{"TUlJQ2VydE9uZQ=="}));
  // In SAML metadata a key without a stated use serves both signing and encryption, so code that
  // looks for signing keys has to accept the empty value as well.
  EXPECT_EQ(idp.KeyDescriptors[1].use, "");
  // Certificate text is passed on unchanged, line breaks included, so whoever decodes it has to
  // allow for white space around the Base64.
  EXPECT_EQ(idp.KeyDescriptors[1].X509Certificates, (std::vector<std::string>{"\nTUlJQ2VydFR3bw==\n"}));
  ASSERT_EQ(idp.SingleSignOnServices.size(), 2u);
  EXPECT_EQ(idp.SingleSignOnServices[0].Binding, "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect");
  EXPECT_EQ(idp.SingleSignOnServices[0].Location, "https://idp.example/sso/redirect");
  EXPECT_EQ(idp.SingleSignOnServices[1].Location, "https://idp.example/sso/post");

  struct Case {
    const char* idpEntityId;
    const char* location;
  };
  // Both IDs are looked up in the same file, so a parser that just took the first or the last
  // entity would fail one of the two rounds.
  for (const Case& c : {Case{"https://idp-a.example/", "https://idp-a.example/sso"},
                        Case{"https://idp-b.example/", "https://idp-b.example/sso"}}) {
    IdpMetadataResult federation = ParseIdpMetadata(MetadataFixture("federation.xml"), c.idpEntityId);
    ASSERT_FALSE(federation.error) << *federation.error;
    EXPECT_EQ(federation.metadata.entityID, c.idpEntityId);
    ASSERT_EQ(federation.metadata.IDPSSODescriptors.size(), 1u);
    EXPECT_EQ(federation.metadata.IDPSSODescriptors[0].SingleSignOnServices.at(0).Location, c.location);
  }
  // A federation file with one entity gives that one, whatever the entity ID.
  IdpMetadataResult only = ParseIdpMetadata(
      "<EntitiesDescriptor xmlns=\"urn:oasis:names:tc:SAML:2.0:metadata\">"
      "<EntityDescriptor entityID=\"https://only.example/\"/></EntitiesDescriptor>",
      "https://other.example/");
  // The lone entity has no IdP descriptor either, and parsing still succeeds: an empty descriptor
  // list is not an error at this level.
  ASSERT_FALSE(only.error);
  EXPECT_EQ(only.metadata.entityID, "https://only.example/");
}

TEST_F(SamlInfoTest, AFederationFileInstallsWithItsMatchingIdp) {
  json::object provider = GoodProvider();
  // The provider's own IdpEntityId picks the entity out of the federation file. An ID that the
  // file lacks gets the whole blob refused, as in the last case of Refusals.
  provider["IdpEntityId"] = "https://idp-b.example/";
  provider["IdpMetadata"] = MetadataFixture("federation.xml");
  PushOk(json::object{{kProviderA, provider}});
  // The snapshot returned here is a temporary, so the reference stays valid only because the
  // server state still holds the same table. A push before the last use of installed would break
  // that.
  const samlProviderConfig& installed = Table()->at(kProviderA);
  ASSERT_TRUE(installed.idpMetadata);
  EXPECT_EQ(installed.idpMetadata->entityID, "https://idp-b.example/");
}

}  // namespace
}  // namespace bx::signon::saml_testing
