// Several real bx_http processes on one real redis-server and one fake business tier: grants made on one node
// serve on another, outlive their node, and a store that goes away and comes back under a running node.
#include "fakes/fake_bt.hpp"
#include "fakes/redis_server.hpp"
#include "fakes/testkit.hpp"
#include "signon/oauth2_token.hpp"
#include "signon/rs384.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace bx::signon {
namespace {

using testkit::WaitFor;
using testkit::Count;

using testkit::FormEncode;

using namespace std::chrono_literals;
namespace json = boost::json;
using testkit::HttpAnswer;
using testkit::ServerProcess;

// Every node answers for the one name of the site, as behind a load balancer.
constexpr const char* kSite = "site.example";
// The responder in SetUp is given this token, so a relay made with a bearer grant must show it at
// the business tier. A relay made with a cookie shows the cookie's value instead, which tells the
// two paths apart.
constexpr std::string_view kSession = "session-from-bt";

// The store and the fake business tier belong to the fixture, while each test keeps its nodes as
// locals. The nodes therefore go first at the end of a test, and a node can be replaced in
// mid-test without losing what the store holds.
class SeveralServers : public ::testing::Test {
 protected:
  struct Node {
    std::unique_ptr<ServerProcess> process;
    unsigned short port = 0;
  };

  void SetUp() override {
    fake_.SetResponder(testing::VerifyJwtResponder(key_, std::string(kSession)));
    fake_.SetAnswer("Echo", {});
  }

  // The text in extra is spliced in right after the last member, so it must be empty or start with
  // a comma and hold whole JSON members, such as ,"name":"value".
  std::string Settings(unsigned short port, const std::string& extra = {}) const {
    return R"({"locals":{"get_doc_url":")" + fake_.Url() + R"(","use_unencrypted_http":true,"debug":true,"port":)" +
           std::to_string(port) + R"(,"bt_instance_id":"bt-instance-7","grant_store_url":")" + redis_.Url() + "\"" +
           extra + "}}";
  }

  // Port 0 picks a free port; any other value is used as it is, which lets a test bring a node
  // back at its old address.
  Node StartNode(unsigned short port = 0) {
    Node node;
    node.port = port ? port : testkit::FreePort();
    node.process = std::make_unique<ServerProcess>(Settings(node.port));
    node.process->Start();
    // An ASSERT macro returns void and cannot be used in a function that returns a Node, so a
    // failed start is recorded here and the test runs on.
    EXPECT_TRUE(node.process->WaitForPort(node.port)) << node.process->Stderr();
    // The node opens its store connections beside start-up; the first grant waits for them.
    return node;
  }

  // Each call signs a new jti: the first gives jti-1, the next jti-2. Callers may thus retry
  // freely, and a test that wants a reuse must keep the string and send it twice. The audience
  // names the site and not a port, so one assertion suits every node.
  std::string Assertion() {
    // Rounding down to whole seconds keeps iat and nbf from lying ahead of the clock; exp follows
    // 120 seconds later.
    const std::int64_t now =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string claims = R"({"aud":"http://)" + std::string(kSite) + R"(/brindlex/aj","exp":)" +
                               std::to_string(now + 120) + R"(,"iat":)" + std::to_string(now) + R"(,"nbf":)" +
                               std::to_string(now) + R"(,"iss":"client-1","sub":"client-1","jti":"jti-)" +
                               std::to_string(++jti_) + R"("})";
    return key_.SignedJwt(R"({"alg":"RS384","typ":"JWT"})", claims);
  }

  HttpAnswer Token(const Node& node, const std::string& assertion) {
    const std::string body = "grant_type=" + FormEncode(kClientCredentials) +
                             "&client_assertion_type=" + FormEncode(kJwtBearerAssertionType) +
                             "&client_assertion=" + FormEncode(assertion);
    return testkit::HttpRequest(node.port, "POST", "/brindlex/oauth2/token",
                                {{"Content-Type", "application/x-www-form-urlencoded"}, {"Host", kSite}}, body);
  }
  // A grant from the node, waiting with a generous limit for the node's store connections to open.
  std::string Grant(const Node& node) {
    std::string grant;
    // Every try sends a fresh assertion, because one whose jti was already recorded would be
    // refused however often it was repeated. If no try succeeds, the failure is recorded and the
    // grant stays empty.
    EXPECT_TRUE(WaitFor([&] {
      HttpAnswer answer = Token(node, Assertion());
      if (answer.status != 200) return false;
      grant = json::parse(answer.body).at("access_token").as_string();
      return true;
    })) << node.process->LogFile();
    return grant;
  }

  HttpAnswer Relay(const Node& node, const std::map<std::string, std::string>& credentials) {
    // The caller's map is copied and then completed, so Content-Type and Host are the same
    // whatever credentials are passed.
    std::map<std::string, std::string> headers = credentials;
    headers["Content-Type"] = "application/json";
    headers["Host"] = kSite;
    return testkit::HttpRequest(
        node.port, "POST", "/brindlex/aj", headers,
        R"({"o":{"page_id":"p1","i":{"T>":"jParameterList","params":{"requestedDocumentID":"Echo"}}}})");
  }
  // The session token the business tier got with the last relayed request.
  std::string LastSessionToken() const {
    const auto received = fake_.Received();
    // The tier may also receive requests that are not relays. If the newest one is not an Echo,
    // the text returned here equals no session token, and the caller's comparison fails with a
    // readable reason.
    if (received.empty() || received.back().document_id != "Echo") return "(no relayed request)";
    return std::string(received.back().envelope.at("o").at("i").at("params").at("sessionToken").as_string());
  }

  testkit::RedisServer redis_;
  testkit::FakeBt fake_;
  testing::Rs384Key key_{std::filesystem::path(BX_TEST_DATA) / "tls" / "rsa_key.pem"};
  // GoogleTest builds a new fixture for each test, and with it a new store, so starting again at
  // jti-1 collides with nothing.
  int jti_ = 0;
};

TEST_F(SeveralServers, AGrantOfOneNodeServesOnTheOtherAndOneAssertionEarnsOneGrant) {
  Node a = StartNode();
  Node b = StartNode();
  const std::string grant = Grant(a);
  ASSERT_EQ(grant.size(), 16u);

  HttpAnswer relayed = Relay(b, {{"Authorization", "Bearer " + grant}});
  ASSERT_TRUE(relayed.ok);
  EXPECT_EQ(relayed.status, 200u);
  // Status 200 alone proves nothing: a relay whose grant is refused also answers 200 and carries
  // this text in its body.
  EXPECT_EQ(relayed.body.find("Check http server log"), std::string::npos) << relayed.body;
  EXPECT_EQ(LastSessionToken(), kSession);

  // The same assertion, first to A and then to B: one grant.
  const std::string assertion = Assertion();
  EXPECT_EQ(Token(a, assertion).status, 200u);
  HttpAnswer again = Token(b, assertion);
  // The assertion is still within its 120 seconds and A has just accepted it. B can know of its
  // use only through the store, and the log line below pins the refusal to the jti.
  EXPECT_EQ(again.status, 400u);
  EXPECT_TRUE(WaitFor([&] {
    return b.process->LogFile().find("frbel0to5r Err: Reuse of jti is not allowed") != std::string::npos;
  })) << b.process->LogFile();
  // Whoever holds a grant can use it, so it must not appear in the log of the node that issued it
  // or of the one that served it.
  for (const Node* node : {&a, &b}) EXPECT_EQ(node->process->LogFile().find(grant), std::string::npos);
}

TEST_F(SeveralServers, AGrantOutlivesARestartOfTheNodeThatIssuedIt) {
  Node a = StartNode();
  const std::string grant = Grant(a);
  ASSERT_FALSE(grant.empty());
  const unsigned short port = a.port;
  EXPECT_EQ(a.process->Signal(SIGTERM), 0);
  a = StartNode(port);

  // The new process may not have opened its store connections yet, so the same grant is offered
  // until the error text is gone. The session check that follows proves that the relay really
  // reached the tier.
  EXPECT_TRUE(WaitFor([&] {
    return Relay(a, {{"Authorization", "Bearer " + grant}}).body.find("Check http server log") == std::string::npos;
  })) << a.process->LogFile();
  EXPECT_EQ(LastSessionToken(), kSession);
}

TEST_F(SeveralServers, AStoreThatGoesAwayRefusesGrantsOnlyAndIsFoundAgain) {
  Node a = StartNode();
  const std::string grant = Grant(a);
  ASSERT_FALSE(grant.empty());

  redis_.Stop();
  // Waiting until the node has noticed the loss makes the refusals below come from a known outage.
  ASSERT_TRUE(WaitFor([&] { return a.process->LogFile().find("cannot be reached") != std::string::npos; }));
  HttpAnswer refused = Token(a, Assertion());
  EXPECT_EQ(refused.status, 400u);
  HttpAnswer bearer = Relay(a, {{"Authorization", "Bearer " + grant}});
  EXPECT_EQ(bearer.status, 200u);
  EXPECT_NE(bearer.body.find("Check http server log for error details"), std::string::npos) << bearer.body;
  // Everything that needs no grant goes on.
  HttpAnswer cookie = Relay(a, {{"Cookie", "BRINDLEX-SESSION-ID=cookie-session"}});
  EXPECT_EQ(cookie.body.find("Check http server log"), std::string::npos) << cookie.body;
  EXPECT_EQ(LastSessionToken(), "cookie-session");
  EXPECT_TRUE(WaitFor([&] {
    // Two lines are needed, one for the refused token request and one for the refused bearer
    // relay.
    const std::string log = a.process->LogFile();
    return log.find("frbel0to5r Err: Grant store is not reachable") != std::string::npos &&
           log.find("y2b44kd8a2 Err: Grant store is not reachable") != std::string::npos;
  })) << a.process->LogFile();

  // The node keeps running with unchanged settings, so it has to find the store again by itself.
  redis_.Start();
  const std::string after = Grant(a);
  EXPECT_FALSE(after.empty());
  // The log file is written in batches; the line may follow the grant by some seconds.
  EXPECT_TRUE(WaitFor([&] { return a.process->LogFile().find("answers again") != std::string::npos; }));
  const std::string log = a.process->LogFile();
  // One outage gives one line for the loss and one for the return, however many requests and tries
  // fell in between.
  EXPECT_EQ(Count(log, "cannot be reached"), 1u) << log;
  EXPECT_EQ(Count(log, "answers again"), 1u) << log;
}

TEST_F(SeveralServers, AStoreReachedOverTlsServesGrantsWithTheLocalCaTrusted) {
  const std::filesystem::path tls = std::filesystem::path(BX_TEST_DATA) / "bt_tls";
  // This is a second store with its own certificate, beside the fixture's plain one, which this
  // node is never told about.
  testkit::RedisServer store("", {(tls / "localhost.crt").string(), (tls / "localhost.key").string()});
  Node node;
  node.port = testkit::FreePort();
  std::string settings = Settings(node.port, R"(,"local_ca_cert_file_path":")" + (tls / "ca.crt").string() + "\"");
  // Settings writes the fixture's store URL, so it is swapped here for the TLS one; the search
  // relies on that URL standing in the text exactly as Url() gives it.
  settings.replace(settings.find(redis_.Url()), redis_.Url().size(), store.Url());
  node.process = std::make_unique<ServerProcess>(settings);
  node.process->Start();
  ASSERT_TRUE(node.process->WaitForPort(node.port)) << node.process->Stderr();
  const std::string grant = Grant(node);
  ASSERT_EQ(grant.size(), 16u);
  EXPECT_EQ(Relay(node, {{"Authorization", "Bearer " + grant}}).body.find("Check http server log"), std::string::npos);
  EXPECT_EQ(LastSessionToken(), kSession);
  EXPECT_NE(node.process->Stdout().find("grant store: shared, at rediss://"), std::string::npos);
}

TEST_F(SeveralServers, SettingsThatCannotBeServedStopStartUp) {
  testkit::TempDir dir;
  const auto open_key = dir.path() / "signon.key";
  // The key has the same form as a usable one, so the file mode set next is what the start must
  // stumble over.
  testkit::WriteFile(open_key, std::string(48, 'k'));
  ::chmod(open_key.c_str(), 0644);
  struct Case {
    std::string name;
    std::string extra;
    std::string line;
  };
  const std::vector<Case> cases{
      {"key file readable by others", R"(,"signon_key_file":")" + open_key.string() + "\"",
       "start-up cannot continue: signon_key_file " + open_key.string() + " may be read by others"},
      {"password in the URL", "", "start-up cannot continue: grant_store_url: a user or password in the URL"},
      {"missing password file", R"(,"grant_store_password_file":")" + (dir.path() / "none").string() + "\"",
       "start-up cannot continue: grant_store_password_file"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const unsigned short port = testkit::FreePort();
    std::string settings = Settings(port, row.extra);
    // The row is picked out by its name, which must match the table exactly. Its fault lies in
    // grant_store_url, a member that Settings writes itself, so extra cannot express it.
    if (row.name == "password in the URL") {
      const std::string url = redis_.Url();
      settings.replace(settings.find(url), url.size(), "redis://:pw@127.0.0.1:" + std::to_string(redis_.port()));
    }
    ServerProcess server(settings);
    server.Start();
    const int status = server.WaitExit();
    // Neither 0 nor -1 will do: the server has to end with a failure status of its own, such as 1.
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    EXPECT_NE(server.Stderr().find(row.line), std::string::npos) << server.Stderr();
    EXPECT_FALSE(testkit::PortOpen(port));
  }
}

}  // namespace
}  // namespace bx::signon
