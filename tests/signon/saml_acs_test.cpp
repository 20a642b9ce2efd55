// The assertion consumer and logout over real sockets: the core's server with both routes, the fake business
// tier answering "SAMLLoginResult", and responses signed at test time by xmlsec1 with fresh times. The
// provider table is installed in the state, as a successful /samlinfo leaves it.
#include "signon/saml_acs.hpp"

#include "fakes/fake_bt.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/seal_blob.hpp"
#include "fakes/testkit.hpp"
#include "http/server.hpp"
#include "signon/saml_fixtures.hpp"
#include "signon/saml_logout.hpp"
#include "signon/saml_request.hpp"
#include "signon/setup_request.hpp"
#include "signon/state_protection.hpp"
#include "support/base32.hpp"
#include "support/base64.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <future>

namespace bx::signon {
namespace {

using testkit::FormEncode;

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;
using testing::SignedResponse;
using testing::SignWhat;
using testing::XsTime;

// In lower case, because it is the key of the provider table and the login state's PrvPk is looked
// up as written: the same UUID in capitals gives smlacs015.
constexpr const char* kProvider = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kRequestId = "id-6c1b2f4e-8a7d-4e3b-9c2a-1f0e5d4c3b2a";
// Used twice: the fake business tier's blobs are sealed with it, and it ends the entity ID that an
// assertion must name as its audience.
constexpr const char* kBtInstanceId = "bt1";
// The acknowledgement a login needs: the boolean true at exactly this place. The cases for
// smlacs029 move it, change its type or set it to false.
constexpr const char* kClaimsReceived = R"({"o":{"i":{"CustomObject":{"claimsReceived":true}}}})";
constexpr const char* kFixedText = "Check http server log for error details";

const std::map<std::string, std::string> kUrlEncoded = {{"Content-Type", "application/x-www-form-urlencoded"}};

// A provider that lets a login pass. Tests copy it and change one member, so a refusal can be
// traced to that member. The query in SloUrl shows that a logout redirect keeps it.
samlProviderConfig Provider() {
  samlProviderConfig provider;
  provider.IdpEntityId = testing::kFixtureIdp;
  provider.SsoUrl = "https://idp.example/sso";
  provider.SloUrl = "https://idp.example/logout?from=sp";
  provider.SigningCertificates = {testing::CertificatePem("rsa")};
  provider.ProviderPk = kProvider;
  provider.UseFrontChannelLogout = true;
  return provider;
}

// Each test gets its own state, fake business tier and server. SetUp prepares the state without
// serving, so a test can still change it before it calls Start; Install may also be called later,
// between requests.
class SamlAcs : public ::testing::Test {
 protected:
  // Tests read encryptKey, mSamlKey and mOidcKey from this state, so the keys are made here,
  // before a test body seals or wraps anything.
  void SetUp() override {
    ASSERT_FALSE(InitSamlXml());
    fake_.SetAnswer("SAMLLoginResult", {.body = kClaimsReceived});
    state_ = std::make_shared<SignonState>();
    state_->settings.GetDocUrl = fake_.Url();
    state_->settings.BtInstanceId = kBtInstanceId;
    state_->Prefix = "/brindlex";
    state_->BtClient = http::Client::Make(nullptr, true);
    MakeSetupKey(*state_);
    MakeSignOnKeys(*state_);
    Install({{kProvider, Provider()}});
  }
  // A test that did not call Start has no server to close. Otherwise Serve must have ended before
  // the server object is destroyed, hence the wait. The clock is reset here too, because a failed
  // ASSERT leaves a test before its own reset.
  void TearDown() override {
    if (server_) {
      server_->Close();
      serving_.wait();
    }
    state_->BtClient->CloseIdle();
    SetSamlClock(nullptr);
  }

  // Replaces the whole table at once. It is stored before the flag, so that a handler that finds
  // the setup complete also finds the table.
  void Install(SamlProviderTable table, bool complete = true) {
    state_->samlProviders.store(std::make_shared<const SamlProviderTable>(std::move(table)));
    state_->samlSetupComplete.store(complete);
  }

  // Must run before Base, Acs, Login, Fresh and Post are used, since they all need the server's
  // port. Port 0 lets the system pick a free one.
  void Start() {
    http::Router router;
    router.Handle("/brindlex/samlacs", SamlResponse, kSamlAcsRouteOptions);
    router.Handle("/brindlex/samllogout", SamlLogoutHandler);
    router.Handle("/brindlex/samlinfo", SetSamlServerInfo);
    router.Handle("/brindlex/samlreq", SamlInitiate);
    // The server shares state_ with the test, which is how a later Install reaches the running
    // handlers.
    server_ = std::make_unique<http::Server>(std::move(router), nullptr, http::Limits{}, state_);
    ASSERT_FALSE(server_->Listen(":0"));
    // Serve runs on the runtime's own threads, so the test thread is free to make blocking
    // requests; the future tells TearDown when it has ended.
    serving_ = asio::co_spawn(http::Runtime(), server_->Serve(), asio::use_future);
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/brindlex/"; }
  std::string Acs() const { return Base() + "samlacs"; }

  // A login state blob as the business tier seals it, wrapped as /samlreq wraps it.
  std::string RelayState(json::object members, const std::string& key = {}) const {
    // Two layers: the inner blob is sealed under the instance ID, the outer one encrypted with a
    // key of the state. An empty key means mSamlKey; FormCases passes mOidcKey to get a state made
    // for the other protocol.
    const std::string blob = testkit::SealBtBlob(json::serialize(members), kBtInstanceId);
    Opened<std::string> sealed = Encrypt(blob, key.empty() ? state_->mSamlKey : key);
    return support::Base64Encode(sealed.value, support::kBase64SignOn);
  }
  // The members of a login that passes. PrvPk must be a key of the installed table, and
  // AuthnRequestId must equal the IN_RESPONSE_TO that Fresh signs.
  json::object Login() const {
    return {{"authToken", "tok-1"}, {"PrvPk", kProvider}, {"BaseUrl", Base()}, {"AuthnRequestId", kRequestId}};
  }

  // Signed now, for this server's ACS and entity ID.
  std::string Fresh(std::map<std::string, std::string> values = {}, SignWhat what = SignWhat::assertion) const {
    // One instant serves all times, so they agree with each other: the conditions hold from 60
    // seconds before it to 300 seconds after it.
    const auto now = std::chrono::system_clock::now();
    std::map<std::string, std::string> all = {
        {"RESPONSE_INSTANT", XsTime(now)},          {"ASSERTION_INSTANT", XsTime(now)},
        {"NOT_BEFORE", XsTime(now - 60s)},          {"NOT_ON_OR_AFTER", XsTime(now + 300s)},
        {"CONFIRM_NOT_ON_OR_AFTER", XsTime(now + 300s)}, {"ACS", Acs()},
        {"AUDIENCE", Base() + kBtInstanceId},       {"IN_RESPONSE_TO", kRequestId},
    };
    // The caller's values go in last and win over the defaults; names without a default, such as
    // ASSERTION_ID, are added.
    for (auto& [name, value] : values) all[name] = value;
    return SignedResponse(all, what);
  }

  // Both values are form-encoded because standard Base64 may hold a plus sign, which a form reader
  // would turn into a blank.
  static std::string Body(const std::string& xml, const std::string& relayState) {
    return "SAMLResponse=" + FormEncode(support::Base64Encode(xml)) + "&RelayState=" + FormEncode(relayState);
  }

  // The query is appended as it stands, so it must bring its own question mark and be encoded
  // already.
  testkit::HttpAnswer Post(const std::string& body, const std::map<std::string, std::string>& headers = kUrlEncoded,
                           const std::string& method = "POST", const std::string& query = {}) {
    return testkit::HttpRequest(server_->port(), method, "/brindlex/samlacs" + query, headers, body);
  }

  // The answer is an error object with the fixed text, and the log names the code with the request path.
  void ExpectCode(const testkit::HttpAnswer& answer, const testkit::LogCapture& log, const std::string& code) {
    // A refusal is also sent with status 200, so tests for a successful login look for the 302
    // instead.
    EXPECT_EQ(answer.status, 200u);
    EXPECT_NE(answer.body.find(kFixedText), std::string::npos) << answer.body;
    // The codes are looked for in the log, so the LogCapture must exist before the request is
    // sent.
    EXPECT_TRUE(log.Contains(code)) << code << "\n" << log.text();
    EXPECT_TRUE(log.Contains("/brindlex/samlacs")) << log.text();
  }

  // Counts just the posts of this document, so other requests to the fake do not disturb the
  // number. Each comparison adds 0 or 1.
  std::size_t LoginResults() const {
    std::size_t count = 0;
    for (const testkit::ReceivedRequest& received : fake_.Received())
      count += received.document_id == "SAMLLoginResult";
    return count;
  }

  // Declared first and so destroyed last, after the server and the test's hold on the state whose
  // client talks to it.
  testkit::FakeBt fake_;
  std::shared_ptr<SignonState> state_;
  std::unique_ptr<http::Server> server_;
  std::future<boost::system::error_code> serving_;
};

// Follows one login to its end, then takes the posted envelope apart. The size checks make an
// extra member fail the test as well as a missing one.
TEST_F(SamlAcs, ASignedResponseReachesTheBusinessTierAndTheBrowserGoesToTheStartPage) {
  Start();
  testkit::LogCapture log;
  const std::string relayState = RelayState(Login());
  testkit::HttpAnswer answer = Post(Body(Fresh(), relayState));
  ASSERT_EQ(answer.status, 302u) << answer.body << log.text();
  // The start page is built from the BaseUrl in the login state, which here is this server's own
  // address.
  EXPECT_EQ(answer.headers[http::bhttp::field::location], Base() + "rs/index.htm?claimsRecvd=true");

  ASSERT_EQ(LoginResults(), 1u);
  // Kept in a local, since envelope, o, i and params below are references into it.
  const std::vector<testkit::ReceivedRequest> received = fake_.Received();
  const json::object& envelope = received.back().envelope.as_object();
  ASSERT_EQ(envelope.size(), 1u);
  const json::object& o = envelope.at("o").as_object();
  ASSERT_EQ(o.size(), 1u);
  const json::object& i = o.at("i").as_object();
  EXPECT_EQ(i.at("T>"), "jParameterList");
  const json::object& params = i.at("params").as_object();
  EXPECT_EQ(params.size(), 3u);
  EXPECT_EQ(params.at("sessionToken"), "");
  EXPECT_EQ(params.at("requestedDocumentID"), "SAMLLoginResult");
  // RecordPK carries the identity record as Base32 of its JSON text, so it is decoded before the
  // comparison.
  std::optional<std::string> record = support::Base32Decode(params.at("RecordPK").as_string());
  ASSERT_TRUE(record);

  // The blob exactly as the business tier made it, the members in the record's order, none empty left in.
  Opened<LoginState> opened = recoverSamlRelayState(*state_, relayState);
  ASSERT_FALSE(opened.error);
  // Compared as text, not as parsed JSON, because a parsed comparison would not notice a changed
  // member order.
  const std::string expected =
      R"({"state":")" + opened.value.blob + R"(","providerPk":")" + kProvider + R"(","inResponseTo":")" + kRequestId +
      R"(","nameID":"alice@example.com","attributeStatements":[{"attributes":[{"friendlyName":"mail",)"
      R"("name":"urn:oid:0.9.2342.19200300.100.1.3","nameFormat":"urn:oasis:names:tc:SAML:2.0:attrname-format:uri",)"
      R"("values":[{"type":"xs:string","value":"alice@example.com"}]},)"
      R"({"name":"groups","values":[{"value":"staff"},{"value":"admins"}]}]}]})";
  EXPECT_EQ(*record, expected);
  // Nothing of the identity or the state reaches the log.
  EXPECT_FALSE(log.Contains("alice")) << log.text();
  EXPECT_FALSE(log.Contains(opened.value.blob)) << log.text();
}

// As a user meets it: the business tier pushes its providers, the browser goes through /samlreq, and the IdP's
// page posts a response signed now.
TEST_F(SamlAcs, TheWholeFlowFromTheProviderSettingsToTheStartPage) {
  // Drops the table that SetUp installed, so the login can pass just if /samlinfo really fills it.
  Install({}, false);
  Start();
  // Just these three members are pushed, which shows that a login works without the others that
  // Provider() sets.
  json::object provider{{"IdpEntityId", testing::kFixtureIdp},
                        {"SsoUrl", "https://idp.example/sso"},
                        {"SigningCertificates", json::array{testing::CertificatePem("rsa")}}};
  // ProviderInfo is keyed by the same UUID that Login() puts in PrvPk; that is how the login finds
  // the provider pushed here.
  json::object settings{{"BtInstanceId", kBtInstanceId},
                        {"RecordPk", state_->encryptKey},
                        {"ProviderInfo", json::object{{kProvider, provider}}}};
  testkit::HttpAnswer pushed = testkit::HttpRequest(
      server_->port(), "GET",
      "/brindlex/samlinfo?info=" + testkit::SealBtBlob(json::serialize(settings), kBtInstanceId));
  ASSERT_EQ(pushed.status, 200u) << pushed.body;

  // Sealed but not wrapped: /samlreq adds the outer layer itself. The blob is kept to be compared
  // with the record's state at the end.
  const std::string login = testkit::SealBtBlob(json::serialize(Login()), kBtInstanceId);
  testkit::HttpAnswer redirect = testkit::HttpRequest(server_->port(), "GET", "/brindlex/samlreq?state=" + login);
  ASSERT_EQ(redirect.status, 302u) << redirect.body;
  const std::string location(redirect.headers[http::bhttp::field::location]);
  const std::size_t at = location.find("&RelayState=");
  ASSERT_NE(at, std::string::npos) << location;
  // The name with its ampersand and equals sign is 12 characters long. With at = 100 and the next
  // separator at 300, the value starts at 112 and has 300 - 100 - 12 = 188 characters. Without a
  // separator the length is huge and substr stops at the end of the text.
  const std::string relayState = location.substr(at + 12, location.find_first_of("&#", at + 12) - at - 12);

  testkit::HttpAnswer answer = Post(Body(Fresh(), relayState));
  ASSERT_EQ(answer.status, 302u) << answer.body;
  EXPECT_EQ(answer.headers[http::bhttp::field::location], Base() + "rs/index.htm?claimsRecvd=true");
  ASSERT_EQ(LoginResults(), 1u);
  const std::vector<testkit::ReceivedRequest> received = fake_.Received();
  std::optional<std::string> record =
      support::Base32Decode(received.back().envelope.at("o").at("i").at("params").at("RecordPK").as_string());
  ASSERT_TRUE(record);
  EXPECT_EQ(json::parse(*record).at("state").as_string(), login);
  // The same post again is a replay.
  testkit::LogCapture log;
  // Fresh signs again here, so the refusal does not depend on the two posts being equal byte for
  // byte.
  ExpectCode(Post(Body(Fresh(), relayState)), log, "smlacs037");
}

// Here the signature covers the whole response instead of the assertion. That is enough while the
// provider does not set RequireSignedAssertions; with it, such a response gives smlacs026.
TEST_F(SamlAcs, AResponseSignedAsAWholeAlsoPasses) {
  Start();
  EXPECT_EQ(Post(Body(Fresh({}, SignWhat::response), RelayState(Login()))).status, 302u);
}

// All cases but the multipart one build on the same signed response or on none. That works because
// a single case gets through to a login; a second passing case would need its own ASSERTION_ID, or
// it would be refused as a replay.
TEST_F(SamlAcs, FormCases) {
  Start();
  const std::string relayState = RelayState(Login());
  // Encoded ahead, because the cases write their bodies by hand to repeat, drop or move a field,
  // which Body cannot do.
  const std::string response = FormEncode(support::Base64Encode(Fresh()));
  const std::string relay = FormEncode(relayState);
  // The same login members as in relay, wrapped with the other key, so the key alone causes the
  // refusal.
  const std::string oidcRelay = FormEncode(RelayState(Login(), state_->mOidcKey));
  // The limit applies to the Base64 text as posted. At exactly kSamlResponseLimit characters the
  // size check passes and validation refuses the content with smlacs025; one more character gives
  // smlacs008.
  const std::string exactly(kSamlResponseLimit, 'A');
  const std::string boundary = "b0undary";
  // A well-formed multipart body with a good response and state, so that nothing but its content
  // type can be the reason for the refusal.
  const std::string multipart = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"SAMLResponse\"\r\n\r\n" +
                                support::Base64Encode(Fresh()) + "\r\n--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"RelayState\"\r\n\r\n" + relayState +
                                "\r\n--" + boundary + "--\r\n";
  struct Case {
    const char* name;
    std::string method;
    std::string query;
    std::map<std::string, std::string> headers;
    std::string body;
    const char* code;
  };
  // A null code means that the login succeeds. In the blank case the plus sign and %20 decode to
  // two blanks, which count as no value; in the last case %3C%3E decodes to <>, which is outside
  // the Base64 alphabet.
  const Case cases[] = {
      {"GET", "GET", "", {}, "", "smlacs002"},
      {"SAMLResponse twice", "POST", "", kUrlEncoded, "SAMLResponse=" + response + "&SAMLResponse=" + response +
                                                           "&RelayState=" + relay, "smlacs007"},
      {"SAMLResponse only in the query", "POST", "?SAMLResponse=" + response, kUrlEncoded, "RelayState=" + relay,
       "smlacs007"},
      {"blank SAMLResponse", "POST", "", kUrlEncoded, "SAMLResponse=+%20&RelayState=" + relay, "smlacs007"},
      {"SAMLart in the body", "POST", "", kUrlEncoded,
       "SAMLResponse=" + response + "&RelayState=" + relay + "&SAMLart=x", "smlacs032"},
      {"SAMLart in the query", "POST", "?SAMLart=x", kUrlEncoded, "SAMLResponse=" + response + "&RelayState=" + relay,
       "smlacs032"},
      {"exactly 2 MiB passes the size check", "POST", "", kUrlEncoded,
       "SAMLResponse=" + exactly + "&RelayState=" + relay, "smlacs025"},
      {"one byte more", "POST", "", kUrlEncoded, "SAMLResponse=" + exactly + "A&RelayState=" + relay, "smlacs008"},
      {"a broken escape", "POST", "", kUrlEncoded, "SAMLResponse=" + response + "%zz&RelayState=" + relay,
       "smlacs006"},
      {"multipart has no fields", "POST", "", {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
       multipart, "smlacs007"},
      {"Content-Type in capitals with a charset", "POST", "",
       {{"Content-Type", "Application/X-WWW-Form-Urlencoded; charset=UTF-8"}},
       "SAMLResponse=" + response + "&RelayState=" + relay, nullptr},
      {"no RelayState", "POST", "", kUrlEncoded, "SAMLResponse=" + response, "smlacs009"},
      {"RelayState twice", "POST", "", kUrlEncoded,
       "SAMLResponse=" + response + "&RelayState=" + relay + "&RelayState=" + relay, "smlacs009"},
      {"RelayState too large", "POST", "", kUrlEncoded,
       "SAMLResponse=" + response + "&RelayState=" + std::string(kSamlRelayStateLimit + 1, 'A'), "smlacs010"},
      {"an OpenID Connect RelayState", "POST", "", kUrlEncoded, "SAMLResponse=" + response + "&RelayState=" + oidcRelay,
       "smlacs011"},
      {"not Base64", "POST", "", kUrlEncoded, "SAMLResponse=%3C%3E&RelayState=" + relay, "smlacs025"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that a code logged by an earlier one cannot satisfy the
    // check.
    testkit::LogCapture log;
    testkit::HttpAnswer answer = Post(c.body, c.headers, c.method, c.query);
    if (!c.code) {
      EXPECT_EQ(answer.status, 302u) << answer.body << log.text();
      continue;
    }
    ExpectCode(answer, log, c.code);
  }
}

// The answer to a request whose head is written whole and whose body is cut short: what a client that
// announces a body over the limit gets, before it has sent it.
testkit::HttpAnswer AnnounceOnly(unsigned short port, const std::string& head) {
  // Works on a plain blocking socket, since the head announces more bytes than are ever sent. The
  // read returns once the server has answered, without waiting for the rest of the body.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  asio::write(socket, asio::buffer(head));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> response;
  boost::system::error_code ec;
  boost::beast::http::read(socket, buffer, response, ec);
  testkit::HttpAnswer answer;
  answer.ok = !ec;
  answer.status = response.result_int();
  answer.body = response.body();
  return answer;
}

TEST_F(SamlAcs, ABodyOverFourMiBIsRefusedWithTheHandlersOwnCode) {
  Start();
  testkit::LogCapture log;
  // Announces one byte more than the limit but sends just the 13 characters of the field name and
  // its equals sign. The refusal therefore has to come from the announced length.
  const std::string head = "POST /brindlex/samlacs HTTP/1.1\r\nHost: x\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(kSamlAcsBodyLimit + 1) + "\r\n\r\nSAMLResponse=";
  ExpectCode(AnnounceOnly(server_->port(), head), log, "smlacs006");
  EXPECT_EQ(fake_.requests_received(), 0u);
}

TEST_F(SamlAcs, BeforeSettingsAndWithoutAnInstanceIdNothingIsRead) {
  // An empty table and an unset flag: the state as it is before /samlinfo has delivered anything.
  Install({}, false);
  Start();
  {
    testkit::LogCapture log;
    // The post itself is a good one, so the refusal comes from the missing settings.
    ExpectCode(Post(Body(Fresh(), RelayState(Login()))), log, "smlacs004");
  }
  EXPECT_EQ(fake_.requests_received(), 0u);  // no setup request from here
}

TEST_F(SamlAcs, TheLoginStateAndTheProvider) {
  // Takes the provider by value, changes the copy and returns it, so a case can state its one
  // difference in place.
  auto without = [](samlProviderConfig provider, auto change) {
    change(provider);
    return provider;
  };
  struct Case {
    const char* name;
    json::object login;
    samlProviderConfig provider;
    const char* code;
  };
  // Comes before the cases are built, because Login() puts the server's port into BaseUrl.
  Start();
  // A null value removes the member; another value replaces it. This keeps a missing member apart
  // from a blank one.
  auto login = [this](const char* member, json::value value) {
    json::object object = Login();
    if (value.is_null()) {
      object.erase(member);
    } else {
      object[member] = value;
    }
    return object;
  };
  // Each case alters one thing. A UUID in capitals is well formed and passes the check behind
  // smlacs014, but finds no table entry. The stranger's certificate can be read, so it gets past
  // smlacs024 and fails when the signature is checked. The last case passes because Fresh signs
  // the assertion by default.
  const Case cases[] = {
      {"no authToken", login("authToken", " "), Provider(), "smlacs012"},
      {"no PrvPk", login("PrvPk", nullptr), Provider(), "smlacs013"},
      {"PrvPk not a UUID", login("PrvPk", "provider-1"), Provider(), "smlacs014"},
      {"PrvPk in capitals", login("PrvPk", "0F8FAD5B-D9CB-469F-A165-70867728950E"), Provider(), "smlacs015"},
      {"BaseUrl not http", login("BaseUrl", "ftp://h/brindlex/"), Provider(), "smlacs016"},
      {"AuthnRequestId without hyphens", login("AuthnRequestId", "id-6c1b2f4e8a7d4e3b9c2a1f0e5d4c3b2a"), Provider(),
       "smlacs017"},
      {"no IdP entity ID", Login(), without(Provider(), [](auto& p) { p.IdpEntityId = " "; }), "smlacs018"},
      {"no SSO URL", Login(), without(Provider(), [](auto& p) { p.SsoUrl = ""; }), "smlacs019"},
      {"encrypted assertions required", Login(),
       without(Provider(), [](auto& p) { p.RequireEncryptedAssertions = true; }), "smlacs020"},
      {"AcsUrl not http", Login(), without(Provider(), [](auto& p) { p.AcsUrl = "mailto:x@y"; }), "smlacs021"},
      {"a broken signing certificate", Login(),
       without(Provider(), [](auto& p) { p.SigningCertificates = {"MIIB"}; }), "smlacs024"},
      {"no signing certificate", Login(), without(Provider(), [](auto& p) { p.SigningCertificates = {}; }),
       "smlacs024"},
      {"another IdP's certificate", Login(),
       without(Provider(), [](auto& p) { p.SigningCertificates = {testing::CertificatePem("stranger")}; }),
       "smlacs025"},
      {"signed assertions required", Login(),
       without(Provider(), [](auto& p) { p.RequireSignedAssertions = true; }), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Swaps the provider under the running server; the next request sees the new table.
    Install({{kProvider, c.provider}});
    testkit::LogCapture log;
    testkit::HttpAnswer answer = Post(Body(Fresh(), RelayState(c.login)));
    if (!c.code) {
      EXPECT_EQ(answer.status, 302u) << answer.body << log.text();
      continue;
    }
    ExpectCode(answer, log, c.code);
  }
}

TEST_F(SamlAcs, TheResponseMustMatchThisLogin) {
  Start();
  struct Case {
    const char* name;
    std::map<std::string, std::string> values;
    SignWhat what;
    const char* code;
  };
  // In the last case the response's own instant is old while the assertion's is current. The whole
  // response is signed, so the signature covers that instant too.
  const Case cases[] = {
      {"audience is the ACS URL", {{"AUDIENCE", "ACS"}}, SignWhat::assertion, "smlacs033"},
      {"another request", {{"IN_RESPONSE_TO", "id-00000000-0000-0000-0000-000000000000"}}, SignWhat::assertion,
       "smlacs034"},
      {"another ACS", {{"ACS", "http://127.0.0.1:1/brindlex/samlacs"}}, SignWhat::assertion, "smlacs034"},
      {"issued ten minutes ago", {{"RESPONSE_INSTANT", XsTime(std::chrono::system_clock::now() - 600s)}},
       SignWhat::response, "smlacs025"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> values = c.values;
    // The word ACS in the table stands for this server's own URL and is filled in here. The
    // audience has to be the entity ID, which ends in the instance ID, so even the right ACS URL
    // is refused.
    if (values.count("AUDIENCE") && values["AUDIENCE"] == "ACS") values["AUDIENCE"] = Acs();
    testkit::LogCapture log;
    ExpectCode(Post(Body(Fresh(values, c.what), RelayState(Login()))), log, c.code);
  }
}

// The committed fixtures, posted with the consumer's clock at their instant: the login state names the base URL
// they were made for, which the server never needs to be reached at.
TEST_F(SamlAcs, TheFixturesAtTheirInstant) {
  // Set before the first post, because the fixtures carry fixed times that the real clock would
  // refuse.
  SetSamlClock([] { return SamlClock::time_point(testing::kFixtureInstant); });
  Start();
  json::object login = Login();
  login["BaseUrl"] = "https://sp.example/brindlex/";
  login["AuthnRequestId"] = testing::kFixtureRequestId;
  // Goes with ok_response_signed, whose assertion has no signature of its own; without this flag
  // that fixture passes the assertion checks.
  samlProviderConfig signedAssertions = Provider();
  signedAssertions.RequireSignedAssertions = true;
  struct Case {
    const char* fixture;
    const char* code;  // none: the start page
    samlProviderConfig provider;
  };
  // One fixture in this table logs in, so no case meets an assertion that an earlier one has used
  // up.
  const Case cases[] = {
      {"ok_response_signed", "smlacs026", signedAssertions},
      {"bad_tampered_name_id", "smlacs025", Provider()},
      {"bad_assertion_in_extensions", "smlacs025", Provider()},
      {"own_audience_is_acs", "smlacs033", Provider()},
      {"own_holder_of_key", "smlacs034", Provider()},
      {"own_no_name_id", "smlacs027", Provider()},
      {"own_idp_initiated", "smlacs028", Provider()},
      {"own_no_destination", "smlacs035", Provider()},
      {"own_response_issuer", "smlacs036", Provider()},
      {"ok_comment_in_name_id", nullptr, Provider()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Install({{kProvider, c.provider}});
    testkit::LogCapture log;
    testkit::HttpAnswer answer = Post(Body(testing::FixtureResponse(c.fixture), RelayState(login)));
    if (c.code) {
      ExpectCode(answer, log, c.code);
    } else {
      EXPECT_EQ(answer.status, 302u) << answer.body << log.text();
      EXPECT_EQ(answer.headers[http::bhttp::field::location],
                "https://sp.example/brindlex/rs/index.htm?claimsRecvd=true");
    }
  }
  // Ten minutes later the same response is too old.
  SetSamlClock([] { return SamlClock::time_point(testing::kFixtureInstant) + 600s; });
  testkit::LogCapture log;
  // The response may be used until about 360 seconds after its instant, so 600 seconds is well
  // past it. This fixture has not been posted before, and the code is that of validation, not of a
  // replay.
  ExpectCode(Post(Body(testing::FixtureResponse("ok_assertion_signed"), RelayState(login))), log, "smlacs025");
  SetSamlClock(nullptr);
}

TEST_F(SamlAcs, ABusinessTierThatDoesNotAcknowledgeGives029AndTheAssertionStaysUsed) {
  Start();
  struct Case {
    const char* name;
    testkit::FakeAnswer answer;
  };
  // The first and last answers hold a proper acknowledgement, so the status and the size alone
  // must cause the refusal. The padding is as long as the limit, and the JSON around it takes the
  // answer over.
  const Case cases[] = {
      {"status 500", {.status = 500, .body = kClaimsReceived}},
      {"claimsReceived false", {.body = R"({"o":{"i":{"CustomObject":{"claimsReceived":false}}}})"}},
      {"claimsReceived as a text", {.body = R"({"o":{"i":{"CustomObject":{"claimsReceived":"true"}}}})"}},
      {"no inner part", {.body = R"({"o":{"CustomObject":{"claimsReceived":true}}})"}},
      {"not JSON", {.body = "<html>"}},
      {"over 1 MiB", {.body = R"({"o":{"i":{"CustomObject":{"claimsReceived":true},"pad":")" +
                               std::string(kSamlLoginResultAnswerLimit, 'x') + R"("}}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetAnswer("SAMLLoginResult", c.answer);
    // The case's index makes the assertion ID, from _a0 to _a5. With one ID for all, the second
    // case would already be refused as a replay.
    const std::string body = Body(Fresh({{"ASSERTION_ID", std::string("_a") + std::to_string(&c - cases)}}),
                                  RelayState(Login()));
    {
      testkit::LogCapture log;
      ExpectCode(Post(body), log, "smlacs029");
      EXPECT_FALSE(log.Contains("Business Tier rejected")) << log.text();
    }
    // The business tier may have acted on it: the same post is a replay now.
    fake_.SetAnswer("SAMLLoginResult", {.body = kClaimsReceived});
    testkit::LogCapture log;
    // Sends the same bytes while the fake would now acknowledge them, so the refusal can no longer
    // come from the business tier's answer.
    ExpectCode(Post(body), log, "smlacs037");
  }
}

TEST_F(SamlAcs, TheSamePostTwiceAtOnceLogsInOnce) {
  Start();
  // The delay keeps the first login waiting for the business tier while the second post arrives.
  // The assertion must therefore be marked as used before that call, not after its answer.
  fake_.SetAnswer("SAMLLoginResult", {.body = kClaimsReceived, .delay = 200ms});
  const std::string body = Body(Fresh(), RelayState(Login()));
  testkit::LogCapture log;
  // The async policy starts a thread for each post; a deferred one would run them one after the
  // other in get().
  auto first = std::async(std::launch::async, [&] { return Post(body); });
  auto second = std::async(std::launch::async, [&] { return Post(body); });
  const unsigned statuses[] = {first.get().status, second.get().status};
  // Either post may win, so the successes are counted instead of expecting a certain one.
  EXPECT_EQ(std::count(std::begin(statuses), std::end(statuses), 302u), 1);
  EXPECT_EQ(LoginResults(), 1u);
  EXPECT_TRUE(log.Contains("smlacs037")) << log.text();
}

TEST_F(SamlAcs, AFullReplayCacheRefusesNewLogins) {
  // Room for one assertion, put in place before Start so that the first request already meets it.
  state_->samlReplay = std::make_shared<SamlReplayCache>(1);
  Start();
  EXPECT_EQ(Post(Body(Fresh({{"ASSERTION_ID", "_one"}}), RelayState(Login()))).status, 302u);
  testkit::LogCapture log;
  // The assertion _one is still within its time and keeps its place, so _two is refused with a
  // code of its own and does not push the first one out.
  ExpectCode(Post(Body(Fresh({{"ASSERTION_ID", "_two"}}), RelayState(Login()))), log, "smlacs038");
  EXPECT_EQ(LoginResults(), 1u);
}

TEST_F(SamlAcs, Logout) {
  samlProviderConfig noFrontChannel = Provider();
  noFrontChannel.UseFrontChannelLogout = false;
  samlProviderConfig notHttp = Provider();
  notHttp.SloUrl = "javascript:alert(1)";
  samlProviderConfig blank = Provider();
  blank.SloUrl = " ";
  // One usable provider and three that each lack one condition for a redirect to the provider's
  // page; their keys differ in the first digit.
  Install({{kProvider, Provider()},
           {"11111111-2222-3333-4444-555555555555", noFrontChannel},
           {"21111111-2222-3333-4444-555555555555", notHttp},
           {"31111111-2222-3333-4444-555555555555", blank}});
  Start();
  // The fallback is a path without scheme or host, because a logout request carries no login state
  // to take a BaseUrl from.
  const std::string start = "/brindlex/rs/index.htm";
  struct Case {
    const char* name;
    std::string method;
    std::string query;
    std::string location;
  };
  // The second query decodes to the UUID in capitals, in braces and with a blank at both ends, and
  // still finds the lower-case key. With two values the unknown first one decides, although the
  // second would match. A POST goes to the start page even with a good provider.
  const Case cases[] = {
      {"the provider's logout page", "GET", std::string("?provider=") + kProvider,
       "https://idp.example/logout?from=sp"},
      {"a key in capitals, braced, with blanks", "GET", "?provider=+%7B0F8FAD5B-D9CB-469F-A165-70867728950E%7D+",
       "https://idp.example/logout?from=sp"},
      {"the first value counts", "GET", "?provider=nope&provider=" + std::string(kProvider), start},
      {"no front-channel flag", "GET", "?provider=11111111-2222-3333-4444-555555555555", start},
      {"a non-http SloUrl", "GET", "?provider=21111111-2222-3333-4444-555555555555", start},
      {"a blank SloUrl", "GET", "?provider=31111111-2222-3333-4444-555555555555", start},
      {"an unknown provider", "GET", "?provider=41111111-2222-3333-4444-555555555555", start},
      {"no provider", "GET", "", start},
      {"POST", "POST", std::string("?provider=") + kProvider, start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::HttpAnswer answer = testkit::HttpRequest(server_->port(), c.method, "/brindlex/samllogout" + c.query);
    EXPECT_EQ(answer.status, 302u);
    EXPECT_EQ(answer.headers[http::bhttp::field::location], c.location);
    // Checked for both targets, so that a browser does not reuse a stored redirect after the
    // provider's settings have changed.
    EXPECT_EQ(answer.headers[http::bhttp::field::cache_control], "no-cache, no-store");
    EXPECT_EQ(answer.headers[http::bhttp::field::pragma], "no-cache");
  }
}

}  // namespace
}  // namespace bx::signon
