// Sign-on across several servers: two real bx_http nodes with one key file and one redis-server, nginx in front
// of them taking the nodes in turn, the fake business tier, and the real identity providers of tests/idp. Settings
// pushed to one node reach the other through the store; whole logins whose requests alternate between the nodes;
// a SAML response replayed to the other node, and one offered while the store is down, log no one in.
#include "fakes/fake_bt.hpp"
#include "fakes/nginx_balancer.hpp"
#include "fakes/redis_server.hpp"
#include "fakes/seal_blob.hpp"
#include "fakes/testkit.hpp"
#include "signon/oidc_peers.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace bx::signon {
namespace {

using testkit::WaitFor;
using testkit::Count;

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::IdentityProvider;
using testing::QueryParam;
using testing::Target;
using testkit::FormEncode;
using testkit::HttpAnswer;
using testkit::HttpRequest;

constexpr const char* kBtId = "bt-instance-7";
constexpr const char* kSecret = "client-secret-9";
constexpr const char* kSamlProvider = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
constexpr const char* kClaimsTrue = R"({"o":{"i":{"CustomObject":{"claimsReceived":true}}}})";

// The text of an HTML attribute as the SAML provider's pages escape it ("&#NN;").
std::string Unescape(std::string text) {
  static const std::regex entity("&#(\\d+);");
  std::string out;
  std::sregex_iterator it(text.begin(), text.end(), entity), end;
  std::size_t at = 0;
  for (; it != end; ++it) {
    out += text.substr(at, it->position() - at);
    out += static_cast<char>(std::stoi((*it)[1]));
    at = it->position() + it->length();
  }
  return out + text.substr(at);
}

std::string Field(const std::string& page, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(page, match, std::regex("name=\"" + name + "\" value=\"([^\"]*)\""))) return {};
  return Unescape(match[1]);
}

// tests/idp/saml_idp.mjs, signing with the committed test key, serving logins for the given prefix.
class SamlIdentityProvider {
 public:
  explicit SamlIdentityProvider(const std::string& spBase) {
    const auto keys = std::filesystem::path(BX_TEST_DATA) / "saml";
    const auto config = dir_.path() / "saml-idp.json";
    testkit::WriteFile(config, json::serialize(json::object{{"port", 0},
                                                            {"key", (keys / "rsa.key").string()},
                                                            {"cert", (keys / "rsa.crt").string()},
                                                            {"sp_bases", json::array{spBase}}}));
    child_ = std::make_unique<testkit::Child>(
        std::vector<std::string>{"/usr/bin/env", "node", std::string(BX_IDP_DIR) + "/saml_idp.mjs", config.string()},
        std::map<std::string, std::string>{});
    if (auto line = child_->ReadLine(60s)) {
      entityId_ = *line;
      port_ = testing::PortOf(entityId_);
    }
  }
  const std::string& entityId() const { return entityId_; }
  unsigned short port() const { return port_; }

 private:
  testkit::TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<testkit::Child> child_;
  std::string entityId_;
};

class SeveralServersSignOn : public ::testing::Test {
 protected:
  struct Node {
    unsigned short port = 0;
    std::unique_ptr<testkit::ServerProcess> process;
  };

  void SetUp() override {
    fake_.SetAnswer("OidLoginResult", testkit::FakeAnswer{.body = kClaimsTrue});
    fake_.SetAnswer("SAMLLoginResult", testkit::FakeAnswer{.body = kClaimsTrue});
    a_.port = testkit::FreePort();
    b_.port = testkit::FreePort();
    nginx_ = std::make_unique<testkit::NginxBalancer>(std::vector<unsigned short>{a_.port, b_.port});
    keyFile_ = WriteKeyFile("signon.key", std::string(48, 'k'));
    StartNode(a_, keyFile_);
    StartNode(b_, keyFile_);
  }

  std::filesystem::path WriteKeyFile(const std::string& name, const std::string& secret) {
    const auto path = dir_.path() / name;
    testkit::WriteFile(path, secret);
    ::chmod(path.c_str(), 0600);
    return path;
  }

  void StartNode(Node& node, const std::filesystem::path& keyFile) {
    node.process = std::make_unique<testkit::ServerProcess>(
        R"({"locals":{"use_unencrypted_http":true,"debug":true,"port":)" + std::to_string(node.port) +
        R"(,"bt_instance_id":")" + kBtId + R"(","get_doc_url":")" + fake_.Url() + R"(","grant_store_url":")" +
        redis_.Url() + R"(","signon_key_file":")" + keyFile.string() + R"("}})");
    node.process->Start();
    ASSERT_TRUE(node.process->WaitForPort(node.port)) << node.process->Stderr();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/brindlex/"; }

  // The setup key that a node sends with its setup request; every node with the key file sends the same.
  std::string SetupKey(const Node& node) {
    HttpRequest(node.port, "GET", "/brindlex/rs/index.htm");
    std::string key;
    WaitFor([&] {
      for (const auto& request : fake_.Received())
        if (request.document_id == "OidInfoRequest")
          key = request.envelope.at("o").at("i").at("params").at("RecordPK").as_string();
      return !key.empty();
    });
    return key;
  }

  std::string OpenIdSettings(const std::string& key, const std::string& issuer) {
    json::object provider{{"ProviderUrl", issuer}, {"ClientId", "bx-basic"}, {"ClientSecret", kSecret}};
    json::object settings{{"BtInstanceId", kBtId},
                          {"RecordPk", key},
                          {"UseOpenId", true},
                          {"ProviderInfo", json::object{{"main", std::move(provider)}}}};
    return testkit::SealBtBlob(json::serialize(settings), kBtId);
  }
  std::string SamlSettings(const std::string& key, const SamlIdentityProvider& idp) {
    const std::string certificate =
        testkit::ReadFile(std::filesystem::path(BX_TEST_DATA) / "saml" / "rsa.crt");
    json::object provider{{"IdpEntityId", idp.entityId()},
                          {"SsoUrl", "http://127.0.0.1:" + std::to_string(idp.port()) + "/sso"},
                          {"AcsUrl", Base() + "samlacs"},
                          {"SigningCertificates", json::array{certificate}}};
    json::object settings{{"BtInstanceId", kBtId}, {"RecordPk", key},
                          {"ProviderInfo", json::object{{kSamlProvider, std::move(provider)}}}};
    return testkit::SealBtBlob(json::serialize(settings), kBtId);
  }
  HttpAnswer Push(const Node& node, const std::string& route, const std::string& blob) {
    return HttpRequest(node.port, "GET", "/brindlex/" + route + "?info=" + blob);
  }
  // Pushes to A alone and waits until B has installed the settings from the store.
  void PushToAAndWaitForB(const std::string& route, const std::string& blob, const std::string& finished) {
    HttpAnswer pushed = Push(a_, route, blob);
    ASSERT_EQ(pushed.status, 200u);
    ASSERT_EQ(pushed.body, "");
    ASSERT_TRUE(WaitFor([&] { return b_.process->Stdout().find(finished) != std::string::npos; }))
        << b_.process->Stdout();
  }

  // The source tag that a node's log holds for an error object's id.
  std::string Tag(const HttpAnswer& answer, const Node& node) {
    boost::system::error_code ec;
    json::value body = json::parse(answer.body, ec);
    if (ec || !body.is_object() || !body.as_object().contains("err_id"))
      return "(no error object: " + answer.body + ")";
    const std::regex line("Id: " + std::string(body.at("err_id").as_string()) + " SourceId: (\\S+)");
    std::string tag = "(not logged)";
    WaitFor([&] {
      std::smatch match;
      const std::string log = node.process->Stdout();
      if (!std::regex_search(log, match, line)) return false;
      tag = match[1];
      return true;
    }, 10s);
    return tag;
  }

  const Node& NodeAt(unsigned short port) const { return port == a_.port ? a_ : b_; }
  const Node& Other(unsigned short port) const { return port == a_.port ? b_ : a_; }

  // The node that served the first request to the path through the balancer. nginx writes its line once the
  // answer is sent, which may be a moment after the client has it.
  unsigned short ServedBy(const std::string& path) const {
    unsigned short node = 0;
    WaitFor([&] {
      for (const auto& passed : nginx_->Log())
        if (passed.path == path) node = passed.node;
      return node != 0;
    }, 10s);
    return node;
  }
  // Every request through the balancer went to the other node than the one before it.
  void ExpectAlternation() const {
    const auto log = nginx_->Log();
    ASSERT_GE(log.size(), 2u);
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_TRUE(log[i].node == a_.port || log[i].node == b_.port) << log[i].path;
      if (i > 0) EXPECT_NE(log[i].node, log[i - 1].node) << i << ": " << log[i].path;
    }
  }

  std::size_t Received(const std::string& document) const {
    std::size_t count = 0;
    for (const auto& request : fake_.Received()) count += request.document_id == document;
    return count;
  }

  struct SamlPost {
    std::string body;      // the form the provider's page posts to the consumer
    unsigned short sealedBy = 0;  // the node that answered /samlreq
    std::string error;
  };
  // From /samlreq through the balancer, over the provider's login page, to the form its answer page posts.
  SamlPost WalkSamlLogin(const SamlIdentityProvider& idp, int login) {
    SamlPost walk;
    char requestId[64];
    std::snprintf(requestId, sizeof requestId, "id-6f1c2b9e-4d3a-4e8f-9b21-%012d", login);
    json::object blob{{"PrvPk", kSamlProvider}, {"BaseUrl", Base()}, {"authToken", "auth-" + std::to_string(login)},
                      {"AuthnRequestId", requestId}};
    const std::size_t before = nginx_->Log().size();
    HttpAnswer start = HttpRequest(nginx_->port(), "GET",
                                   "/brindlex/samlreq?state=" + testkit::SealBtBlob(json::serialize(blob), kBtId));
    if (start.status != 302) return {{}, 0, "samlreq answered " + std::to_string(start.status) + ": " + start.body};
    WaitFor([&] { return nginx_->Log().size() > before; }, 10s);
    const auto logged = nginx_->Log();
    if (logged.size() <= before) return {{}, 0, "the balancer logged no /samlreq"};
    walk.sealedBy = logged[before].node;
    const std::string sso(start.headers[boost::beast::http::field::location]);
    HttpAnswer page = HttpRequest(idp.port(), "GET", Target(sso));
    // nginx writes its line once the answer is sent, which may be a moment after the provider has it.
    WaitFor([&] { return nginx_->Log().size() >= before + 2; }, 5s);
    const std::string id = Field(page.body, "id");
    if (page.status != 200 || id.empty()) return {{}, 0, "login page " + std::to_string(page.status) + page.body};
    HttpAnswer answer = HttpRequest(idp.port(), "POST", "/login",
                                    {{"Content-Type", "application/x-www-form-urlencoded"}},
                                    "id=" + id + "&username=demo&password=any");
    const std::string response = Field(answer.body, "SAMLResponse"), relay = Field(answer.body, "RelayState");
    if (answer.status != 200 || response.empty() || relay.empty())
      return {{}, 0, "provider answered " + std::to_string(answer.status) + answer.body};
    walk.body = "SAMLResponse=" + FormEncode(response) + "&RelayState=" + FormEncode(relay);
    return walk;
  }
  HttpAnswer PostToConsumer(unsigned short port, const std::string& body) {
    return HttpRequest(port, "POST", "/brindlex/samlacs", {{"Content-Type", "application/x-www-form-urlencoded"}},
                       body);
  }

  testkit::TempDir dir_;
  testkit::RedisServer redis_;
  testkit::FakeBt fake_;
  std::filesystem::path keyFile_;
  Node a_, b_;
  std::unique_ptr<testkit::NginxBalancer> nginx_;
};

TEST_F(SeveralServersSignOn, SettingsPushedToOneNodeReachTheOtherAndEachNodeChecksThemItself) {
  SamlIdentityProvider idp(Base());
  ASSERT_FALSE(idp.entityId().empty());
  IdentityProvider openid(json::array{json::object{
      {"client_id", "bx-basic"}, {"client_secret", kSecret}, {"redirect_uris", json::array{Base() + "oidrsp"}}}});
  ASSERT_TRUE(openid.ready());
  const std::string key = SetupKey(a_);
  ASSERT_FALSE(key.empty());
  // A third node on the same store whose key file differs: it takes the blobs and refuses them itself.
  Node c;
  c.port = testkit::FreePort();
  StartNode(c, WriteKeyFile("other.key", std::string(48, 'o')));

  const std::string samlBlob = SamlSettings(key, idp), openIdBlob = OpenIdSettings(key, openid.issuer());
  ASSERT_NO_FATAL_FAILURE(PushToAAndWaitForB("samlinfo", samlBlob, "Finished SetSamlServerInfo."));
  ASSERT_NO_FATAL_FAILURE(PushToAAndWaitForB("oidinfo", openIdBlob, "Finished SetOpenIdServerInfo."));
  // B was never pushed to and sent no request of its own: its poll found both.
  const std::string logB = b_.process->Stdout();
  EXPECT_NE(logB.find("provider settings taken from the store: samlinfo"), std::string::npos) << logB;
  EXPECT_NE(logB.find("provider settings taken from the store: oidinfo"), std::string::npos) << logB;
  EXPECT_EQ(logB.find("IN SAML SERVERINFO"), std::string::npos);
  HttpAnswer metadata = HttpRequest(b_.port, "GET", "/brindlex/samlmetadata");
  EXPECT_EQ(metadata.status, 200u) << metadata.body;
  EXPECT_NE(metadata.body.find("Location=\"" + Base() + "samlacs\""), std::string::npos) << metadata.body;

  ASSERT_TRUE(WaitFor([&] {
    const std::string log = c.process->Stdout();
    return log.find("SourceId: smlinfo005 Err: RecordPk does not match encryption key") != std::string::npos &&
           log.find("SourceId: nkvpqhsu2g Err: RecordPk does not match encryption key") != std::string::npos;
  })) << c.process->Stdout();
  // Each blob is tried once, not at every poll.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Count(c.process->Stdout(), "SourceId: smlinfo005"), 1u);
  for (const std::string& blob : {samlBlob, openIdBlob}) {
    EXPECT_EQ(logB.find(blob.substr(0, 40)), std::string::npos);
    EXPECT_EQ(c.process->Stdout().find(blob.substr(0, 40)), std::string::npos);
  }
  EXPECT_EQ(logB.find(kSecret), std::string::npos);
}

TEST_F(SeveralServersSignOn, AWholeOpenIdLoginWithItsRequestsOnAlternateNodes) {
  IdentityProvider openid(json::array{json::object{
      {"client_id", "bx-basic"}, {"client_secret", kSecret}, {"redirect_uris", json::array{Base() + "oidrsp"}}}});
  ASSERT_TRUE(openid.ready());
  ASSERT_NO_FATAL_FAILURE(
      PushToAAndWaitForB("oidinfo", OpenIdSettings(SetupKey(a_), openid.issuer()), "Finished SetOpenIdServerInfo."));

  json::object blob{{"PrvPk", "main"}, {"BaseUrl", Base()}, {"Purpose", "login-42"}};
  auto walk = testing::WalkLogin(Base() + "oidreq?state=" + testkit::SealBtBlob(json::serialize(blob), kBtId),
                                 "user-1");
  ASSERT_EQ(walk.error, "");
  ASSERT_EQ(walk.callback.rfind(Base() + "oidrsp?", 0), 0u) << walk.callback;
  ASSERT_TRUE(QueryParam(walk.callback, "code"));
  HttpAnswer answer = HttpRequest(nginx_->port(), "GET", Target(walk.callback));
  ASSERT_EQ(answer.status, 302u) << answer.body;
  EXPECT_EQ(answer.headers[boost::beast::http::field::location], Base() + "rs/index.htm?claimsRecvd=true");
  EXPECT_EQ(Received("OidLoginResult"), 1u);

  // The login began on one node and ended on the other.
  const unsigned short started = ServedBy("/brindlex/oidreq"), ended = ServedBy("/brindlex/oidrsp");
  ExpectAlternation();
  ASSERT_NE(started, 0);
  ASSERT_NE(ended, 0);
  EXPECT_NE(started, ended);
  EXPECT_NE(NodeAt(started).process->Stdout().find("IN OPENID REQUEST"), std::string::npos);
  EXPECT_EQ(NodeAt(started).process->Stdout().find("IN OPENID RESPONSE"), std::string::npos);
  EXPECT_NE(NodeAt(ended).process->Stdout().find("IN OPENID RESPONSE"), std::string::npos);
  EXPECT_NE(NodeAt(ended).process->Stdout().find("claims recieved: true"), std::string::npos);
}

TEST_F(SeveralServersSignOn, AWholeSamlLoginOnAlternateNodesAndItsResponseReplayedToTheOtherNode) {
  SamlIdentityProvider idp(Base());
  ASSERT_FALSE(idp.entityId().empty());
  const std::string key = SetupKey(a_);
  ASSERT_NO_FATAL_FAILURE(PushToAAndWaitForB("samlinfo", SamlSettings(key, idp), "Finished SetSamlServerInfo."));

  SamlPost walk = WalkSamlLogin(idp, 1);
  ASSERT_EQ(walk.error, "");
  // The provider read the metadata through the balancer on the way. The consumer must get the response on the
  // node that did not seal its RelayState: nginx takes the nodes in turn, so one more request when it would not.
  if (nginx_->Log().back().node != walk.sealedBy) HttpRequest(nginx_->port(), "GET", "/brindlex/rs/index.htm");
  HttpAnswer consumed = PostToConsumer(nginx_->port(), walk.body);
  ASSERT_EQ(consumed.status, 302u) << consumed.body;
  EXPECT_EQ(consumed.headers[boost::beast::http::field::location], Base() + "rs/index.htm?claimsRecvd=true");
  EXPECT_EQ(Received("SAMLLoginResult"), 1u);
  const unsigned short consumer = ServedBy("/brindlex/samlacs");
  ExpectAlternation();
  EXPECT_NE(consumer, walk.sealedBy);
  EXPECT_NE(ServedBy("/brindlex/samlmetadata"), 0);

  // The same response on the node that has not seen it: the store knows it was used.
  HttpAnswer replayed = PostToConsumer(Other(consumer).port, walk.body);
  EXPECT_EQ(replayed.status, 200u);
  EXPECT_EQ(Tag(replayed, Other(consumer)), "smlacs037");
  EXPECT_EQ(Received("SAMLLoginResult"), 1u);

  // With the store gone a fresh response is refused, not taken unchecked.
  SamlPost fresh = WalkSamlLogin(idp, 2);
  ASSERT_EQ(fresh.error, "");
  redis_.Stop();
  ASSERT_TRUE(WaitFor([&] { return a_.process->Stdout().find("cannot be reached") != std::string::npos; }));
  HttpAnswer refused = PostToConsumer(a_.port, fresh.body);
  EXPECT_EQ(refused.status, 200u);
  EXPECT_EQ(Tag(refused, a_), "smlacs039");
  EXPECT_EQ(Received("SAMLLoginResult"), 1u);
  // Settings pushed now could reach no other node: the push says so, and the business tier may push again.
  HttpAnswer unshared = Push(a_, "samlinfo", SamlSettings(key, idp));
  EXPECT_EQ(unshared.status, 200u);
  EXPECT_EQ(Tag(unshared, a_), "smlinfo009");
}

}  // namespace
}  // namespace bx::signon
