// The demonstration's single sign-on: which logins it starts, which provider results open a session, and the
// sealed settings it pushes to the server once asked.
#include "app.hpp"
#include "fakes/fake_bt.hpp"
#include "fakes/seal_blob.hpp"
#include "support/base32.hpp"
#include "support/base64.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <random>
#include <thread>

namespace bx::demo {
namespace {

namespace fs = std::filesystem;

// Serves both as the configured id and as the source of the key in Open, so blobs can be opened
// only while the two agree.
constexpr const char* kBtId = "demo-test-instance";
// The final slash matters, because "samlacs" is appended directly to form the consumer address.
constexpr const char* kBase = "http://127.0.0.1:8080/brindlex/";
// Used as the provider's key when a login starts and again as providerPk in the SAML result.
constexpr const char* kSamlKey = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

// The default server address suits tests that do not look at a push; the setup test passes the
// fake server's address instead.
SignOnConfig Config(const std::string& server = "http://127.0.0.1:1/brindlex/") {
  SignOnConfig config;
  config.server = server;
  config.bt_instance_id = kBtId;
  // Both prefixes may start an OpenID login. The SAML provider's AcsUrl lies under the first one
  // only, which is why a SAML start from localhost is refused.
  config.base_urls = {kBase, "http://localhost:8080/brindlex/"};
  config.providers.push_back({"local-openid", "openid", "Local OpenID",
                              json::object{{"ProviderUrl", "http://127.0.0.1:8090"}, {"ClientId", "c"},
                                           {"ClientSecret", "s"}}});
  config.providers.push_back({kSamlKey, "saml", "Local SAML",
                              json::object{{"IdpEntityId", "http://127.0.0.1:8091/metadata"},
                                           {"AcsUrl", std::string(kBase) + "samlacs"}}});
  return config;
}

// Opens a blob as the server does: URL-safe Base64 of the IV and AES-256-CBC under SHA-256 of the id.
json::object Open(const std::string& blob) {
  support::Base64Decoded bytes = support::Base64Decode(blob, support::kBase64RawUrl);
  EXPECT_FALSE(bytes.error);
  // The first 16 bytes are the IV, so a blob of that size or less would hold no ciphertext.
  EXPECT_GT(bytes.bytes.size(), 16u);
  const std::string key = testkit::BtKey(kBtId);
  std::string plain(bytes.bytes.size(), '\0');
  int n = 0, last = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.bytes.data());
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               in), 1);
  // Decryption starts behind the IV. With padding on, OpenSSL holds back the last block until the
  // final call, so n does not yet cover all the text.
  EXPECT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n, in + 16,
                              static_cast<int>(bytes.bytes.size() - 16)), 1);
  // Writes the rest behind the first n bytes and fails if the padding is wrong, which is how a
  // wrong key usually shows.
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &last), 1);
  EVP_CIPHER_CTX_free(ctx);
  // The buffer was sized for the whole blob, IV included. A blob of 48 bytes holds 32 of
  // ciphertext: n is 16 and last is at most 15, so the surplus has to be cut before parsing.
  plain.resize(static_cast<std::size_t>(n + last));
  return json::parse(plain).as_object();
}

class DemoSignOn : public ::testing::Test {
 protected:
  DemoSignOn() {
    std::random_device random;
    // The random suffix keeps test processes that run at the same time out of each other's
    // folders.
    folder_ = fs::temp_directory_path() / ("bx_demo_signon_test_" + std::to_string(random()));
    fs::create_directories(folder_);
  }
  ~DemoSignOn() override { fs::remove_all(folder_); }

  // The reply's "i" to one document request of these parameters.
  static json::object Ask(DemoApp& app, json::object params) {
    // Wraps the parameters in the envelope that Answer expects. The result may be a normal
    // document or an error object, so callers look for "err" before they read Rows or
    // CustomObject.
    json::value envelope{{"o", {{"page_id", "p"}, {"i", {{"T>", "jParameterList"}, {"params", std::move(params)}}}}}};
    return json::parse(app.Answer(envelope)).at("o").at("i").as_object();
  }
  // The two halves of a started login: the blob travels through the identity provider as its
  // state, while the token stays with the browser and names the waiting session. Both are empty if
  // the start was refused.
  struct Login {
    std::string blob;
    std::string token;
  };
  static Login Start(DemoApp& app, const std::string& provider, const std::string& base = kBase) {
    json::object i = Ask(app, {{"requestedDocumentID", "SignOnStart"}, {"providerKey", provider}, {"baseUrl", base}});
    if (i.contains("err")) return {};
    // The blob is the second column of the only row read here; the token comes beside the rows, in
    // CustomObject.
    return {std::string(i.at("Rows").at(0).at(1).as_string()),
            std::string(i.at("CustomObject").at("SessionToken").as_string())};
  }
  // Gives an empty string both for an error reply and for a session without a user, so it cannot
  // tell an unknown token from a login that is still waiting.
  static std::string WhoAmI(DemoApp& app, const std::string& token) {
    json::object i = Ask(app, {{"requestedDocumentID", "WhoAmI"}, {"sessionToken", token}});
    return i.contains("err") ? std::string() : std::string(i.at("Rows").at(0).at(0).as_string());
  }
  // Builds what the server would send after an OpenID login: the user sits in the nested claims
  // and the login's blob in "state". A non-empty error must make the result fail even if the
  // claims name a known user.
  static std::string OidResult(const std::string& blob, const std::string& sub, const std::string& error = "") {
    json::object result{{"claims", {{"IDTokenClaims", {{"sub", sub}}}}}, {"error", error}, {"state", blob}};
    return support::Base32Encode(json::serialize(result));
  }
  // The SAML form names the user in nameID and also carries the provider's key.
  static std::string SamlResult(const std::string& blob, const std::string& name_id) {
    json::object result{{"state", blob}, {"providerPk", kSamlKey}, {"nameID", name_id}};
    return support::Base32Encode(json::serialize(result));
  }
  // Sends a result without the parameters that the relay adds, as the server itself would. It
  // returns either the error text or the boolean claimsReceived, so callers compare with a
  // json::value of the kind they expect.
  static json::value Received(DemoApp& app, const char* document, const std::string& record_pk) {
    json::object i = Ask(app, {{"requestedDocumentID", document}, {"RecordPK", record_pk}});
    if (i.contains("err")) return i.at("err");
    return i.at("CustomObject").at("claimsReceived");
  }

  fs::path folder_;
};

TEST_F(DemoSignOn, ProvidersAreOfferedOnlyWhenConfigured) {
  DemoApp without(BX_DEMO_DATA, folder_);
  // Without a configuration the list is an empty document and not an error; only an attempt to
  // start a login is refused.
  EXPECT_TRUE(Ask(without, {{"requestedDocumentID", "SignOnProviders"}}).at("Rows").as_array().empty());
  EXPECT_EQ(Ask(without, {{"requestedDocumentID", "SignOnStart"}, {"providerKey", "local-openid"}}).at("err"),
            "There is no such identity provider.");

  DemoApp with(BX_DEMO_DATA, folder_, Config());
  // The rows follow the order in which Config adds the providers, and they show key, kind and
  // label but none of the settings.
  EXPECT_EQ(Ask(with, {{"requestedDocumentID", "SignOnProviders"}}).at("Rows"),
            json::parse(R"([["local-openid","openid","Local OpenID"],[")" + std::string(kSamlKey) +
                        R"(","saml","Local SAML"]])"));
}

TEST_F(DemoSignOn, ALoginStateBlobCarriesWhatTheServerReads) {
  DemoApp app(BX_DEMO_DATA, folder_, Config());
  Login openid = Start(app, "local-openid");
  // Equality of the whole object means that an OpenID blob holds these two members and nothing
  // else.
  EXPECT_EQ(Open(openid.blob), json::parse(R"({"PrvPk":"local-openid","BaseUrl":")" + std::string(kBase) + "\"}"));
  EXPECT_EQ(openid.token.size(), 48u);
  // The cookie's session names no one until the provider's result arrives.
  EXPECT_EQ(WhoAmI(app, openid.token), "");

  // A SAML blob holds more than the OpenID one: a token and the id of the request.
  json::object saml = Open(Start(app, kSamlKey).blob);
  EXPECT_EQ(saml.at("PrvPk"), kSamlKey);
  EXPECT_EQ(saml.at("authToken").as_string().size(), 32u);
  // An XML ID may not begin with a digit, which a prefix of letters rules out.
  EXPECT_TRUE(saml.at("AuthnRequestId").as_string().starts_with("id-"));

  struct Case {
    const char* name;
    const char* provider;
    const char* base;
    const char* error;
  };
  const Case refused[] = {
      {"unknown provider", "other", kBase, "There is no such identity provider."},
      {"prefix not configured", "local-openid", "http://evil.example/brindlex/",
       "The identity provider does not know this address of the server."},
      // SAML's consumer is on 127.0.0.1; the other configured name cannot make the same entity ID.
      {"SAML from another name", kSamlKey, "http://localhost:8080/brindlex/",
       "The identity provider does not know this address of the server."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // The refusal is an ordinary reply with "err", so Ask is used directly; Start would reduce it
    // to two empty strings.
    EXPECT_EQ(Ask(app, {{"requestedDocumentID", "SignOnStart"}, {"providerKey", c.provider}, {"baseUrl", c.base}})
                  .at("err"),
              c.error);
  }
}

TEST_F(DemoSignOn, AProvidersResultOpensTheWaitingSessionOnceForAKnownUser) {
  DemoApp app(BX_DEMO_DATA, folder_, Config());
  struct Case {
    const char* name;
    const char* provider;
    const char* document;
    // Builds the result from the blob of the login just started. It is a plain function pointer,
    // so the lambdas below cannot capture anything.
    std::string (*record)(const std::string& blob);
    bool taken;
  };
  // The "another blob" case is sealed with the right key but belongs to no started login, so a
  // valid seal alone does not open a session. The last case names a known user and a waiting
  // login, and fails because that login was started for the other protocol.
  const Case cases[] = {
      {"OpenID Connect, known user", "local-openid", "OidLoginResult",
       [](const std::string& b) { return OidResult(b, "demo"); }, true},
      {"SAML, known user", kSamlKey, "SAMLLoginResult", [](const std::string& b) { return SamlResult(b, "demo"); },
       true},
      {"unknown user", "local-openid", "OidLoginResult", [](const std::string& b) { return OidResult(b, "eve"); },
       false},
      {"the result's error set", "local-openid", "OidLoginResult",
       [](const std::string& b) { return OidResult(b, "demo", "Failed to get userinfo: 500"); }, false},
      {"another blob", "local-openid", "OidLoginResult",
       [](const std::string&) { return OidResult(testkit::SealBtBlob("{}", kBtId), "demo"); }, false},
      {"an OpenID Connect login's blob in a SAML result", "local-openid", "SAMLLoginResult",
       [](const std::string& b) { return SamlResult(b, "demo"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs its own login, because a result uses it up even when it is refused.
    Login login = Start(app, c.provider);
    const std::string record = c.record(login.blob);
    EXPECT_EQ(Received(app, c.document, record), json::value(c.taken));
    // The token was handed out before the result arrived; what changes is the user behind it.
    EXPECT_EQ(WhoAmI(app, login.token), c.taken ? "demo" : "");
    // Once only, also when the first was refused: a replayed result finds no login.
    EXPECT_EQ(Received(app, c.document, record), json::value(false));
  }
  // An unreadable record gives an error text, while a readable one that matches no login gives
  // false.
  EXPECT_EQ(Received(app, "OidLoginResult", "not base32"), json::value("The login result is not Base32 JSON."));
}

TEST_F(DemoSignOn, ALoginResultThroughTheRelayIsRefused) {
  DemoApp app(BX_DEMO_DATA, folder_, Config());
  for (const char* document : {"OidLoginResult", "SAMLLoginResult", "OidInfoRequest"}) {
    SCOPED_TRACE(document);
    // The provider fits the document, so the two login results would be accepted if the server
    // sent them. Their refusal can then come only from the parameters added below.
    Login login = Start(app, std::string_view(document) == "SAMLLoginResult" ? kSamlKey : "local-openid");
    const std::string record = std::string_view(document) == "SAMLLoginResult" ? SamlResult(login.blob, "demo")
                                                                             : OidResult(login.blob, "demo");
    // What the relay adds to every document a browser posts.
    json::object i = Ask(app, {{"requestedDocumentID", document}, {"RecordPK", record}, {"ipAddress", "127.0.0.1"},
                               {"forwardingipAddress", ""}, {"url", "127.0.0.1:8080"}, {"sessionToken", login.token}});
    EXPECT_EQ(i.at("err"), json::value("Only the server sends \"" + std::string(document) + "\"."));
    // The refusal must also leave the waiting session without a user.
    EXPECT_EQ(WhoAmI(app, login.token), "");
  }
}

TEST_F(DemoSignOn, TheSetupRequestPushesSealedSettingsCarryingTheSetupKey) {
  testkit::FakeBtOptions options;
  testkit::FakeBt server(options);
  DemoApp app(BX_DEMO_DATA, folder_, Config(server.Url("/brindlex/")));
  // The reply is ignored, since the settings arrive at the fake server as separate requests. The
  // RecordPK given here must come back in both of them.
  Ask(app, {{"requestedDocumentID", "OidInfoRequest"}, {"RecordPK", "SETUPKEY"}});

  // The push runs on the demonstration's own thread; a generous wait for both.
  for (int i = 0; i < 300 && server.Received().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<testkit::ReceivedRequest> received = server.Received();
  // The wait ends with two requests or after 300 × 100 ms = 30 seconds. Stopping here on a
  // shortfall gives a clearer failure than a missing path further down.
  ASSERT_EQ(received.size(), 2u);
  // Keyed by path, so the order in which the two requests arrive does not matter.
  std::map<std::string, json::object> pushed;
  for (const auto& r : received) {
    EXPECT_EQ(r.method, "GET");
    const auto query = r.target.find("?info=");
    ASSERT_NE(query, std::string::npos) << r.target;
    // The 6 is the length of "?info=". The rest of the target is the blob, whose URL-safe alphabet
    // needs no percent-decoding.
    pushed[r.target.substr(0, query)] = Open(r.target.substr(query + 6));
  }
  // Only the OpenID provider appears here; the SAML one goes to the other address.
  EXPECT_EQ(pushed.at("/brindlex/oidinfo"),
            json::parse(R"({"BtInstanceId":"demo-test-instance","RecordPk":"SETUPKEY","UseOpenId":true,)"
                        R"("ProviderInfo":{"local-openid":{"ProviderUrl":"http://127.0.0.1:8090","ClientId":"c",)"
                        R"("ClientSecret":"s"}}})"));
  const json::object& saml = pushed.at("/brindlex/samlinfo");
  EXPECT_EQ(saml.at("RecordPk"), "SETUPKEY");
  // UseOpenId belongs to the OpenID message alone.
  EXPECT_FALSE(saml.contains("UseOpenId"));
  EXPECT_EQ(saml.at("ProviderInfo").at(kSamlKey).at("IdpEntityId"), "http://127.0.0.1:8091/metadata");
}

}  // namespace
}  // namespace bx::demo
