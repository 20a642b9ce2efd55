// /samlmetadata over real sockets: the document byte for byte, which provider tables give one, and the plain
// answers of a refusal.
#include "signon/saml_server.hpp"

#include <chrono>
#include <mutex>
#include <thread>

namespace bx::signon::saml_testing {
namespace {

namespace bhttp = boost::beast::http;

constexpr const char* kMetadata =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<EntityDescriptor xmlns=\"urn:oasis:names:tc:SAML:2.0:metadata\" entityID=\"https://h/brindlex/bt1\">\n"
    "  <SPSSODescriptor protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
    "AuthnRequestsSigned=\"false\">\n"
    "    <NameIDFormat>urn:oasis:names:tc:SAML:2.0:nameid-format:transient</NameIDFormat>\n"
    "    <AssertionConsumerService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" "
    "Location=\"https://h/brindlex/samlacs\" index=\"1\" isDefault=\"true\"/>\n"
    "  </SPSSODescriptor>\n"
    "</EntityDescriptor>\n";

// Unlike a fixture that starts the server in SetUp, this one leaves it to each test, because one
// of them has to start without a business tier ID.
class SamlMetadataTest : public SamlServer {
 protected:
  json::object WithAcs(const char* acsUrl) {
    json::object provider = GoodProvider();
    provider["AcsUrl"] = acsUrl;
    return provider;
  }
  // A failed assertion in here leaves only this helper, so the calling test goes on.
  void ExpectUnavailable(const testkit::HttpAnswer& answer, unsigned status = 503) {
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.body, "SAML service provider metadata is unavailable.\n");
    EXPECT_EQ(answer.headers[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(answer.headers["X-Content-Type-Options"], "nosniff");
  }
};

TEST_F(SamlMetadataTest, TheDocumentByteForByte) {
  Start();
  PushOk(json::object{{kProviderA, WithAcs("https://h/brindlex/samlacs")}});
  // Counted after the push, which may log lines of its own, so that the last check shows that
  // serving the document adds none.
  const std::size_t logged = log_.lines().size();
  testkit::HttpAnswer answer = Get("/brindlex/samlmetadata");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, kMetadata);
  EXPECT_EQ(answer.headers[bhttp::field::content_type], "application/samlmetadata+xml; charset=utf-8");
  EXPECT_EQ(answer.headers["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(log_.lines().size(), logged) << log_.text();
}

TEST_F(SamlMetadataTest, WhichProviderTablesGiveADocument) {
  Start();
  struct Case {
    const char* name;
    json::object providers;
    const char* location;  // none: 503
  };
  const Case cases[] = {
      {"two providers with the same ACS URL",
       {{kProviderA, WithAcs("https://h/brindlex/samlacs")}, {kProviderB, WithAcs(" https://h/brindlex/samlacs ")}},
       "https://h/brindlex/samlacs"},
      {"one with an ACS URL, one without",
       {{kProviderA, GoodProvider()}, {kProviderB, WithAcs("HTTPS://h:8443/brindlex/samlacs")}},
       "https://h:8443/brindlex/samlacs"},
      {"different ACS URLs",
       {{kProviderA, WithAcs("https://h/brindlex/samlacs")}, {kProviderB, WithAcs("https://g/brindlex/samlacs")}},
       nullptr},
      {"an ACS URL with a query", {{kProviderA, WithAcs("https://h/brindlex/samlacs?x=1")}}, nullptr},
      {"an ACS URL with a fragment", {{kProviderA, WithAcs("https://h/brindlex/samlacs#f")}}, nullptr},
      {"a slash after samlacs", {{kProviderA, WithAcs("https://h/brindlex/samlacs/")}}, nullptr},
      {"another prefix", {{kProviderA, WithAcs("https://h/other/samlacs")}}, nullptr},
      {"no prefix", {{kProviderA, WithAcs("https://h/samlacs")}}, nullptr},
      {"an ACS URL that is not one", {{kProviderA, WithAcs("ftp://h/brindlex/samlacs")}}, nullptr},
      {"no provider gives an ACS URL", {{kProviderA, GoodProvider()}}, nullptr},
      {"no provider", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each push replaces the whole table, so no case depends on the one before it. The last case
    // pushes an empty table, which still counts as settings: the 503 comes without a setup
    // request.
    PushOk(c.providers);
    testkit::HttpAnswer answer = Get("/brindlex/samlmetadata");
    if (!c.location) {
      ExpectUnavailable(answer);
      continue;
    }
    ASSERT_EQ(answer.status, 200u) << answer.body;
    // The closing quote is part of the search, so a location with anything after the expected URL
    // does not match.
    EXPECT_NE(answer.body.find(std::string("Location=\"") + c.location + "\""), std::string::npos) << answer.body;
  }
  // Settings were installed before every request: none waited or asked the business tier.
  EXPECT_EQ(SetupRequests(), 0u);
}

TEST_F(SamlMetadataTest, OnlyGet) {
  Start();
  // With these settings a GET would succeed, so the 405 can only come from the method.
  PushOk(json::object{{kProviderA, WithAcs("https://h/brindlex/samlacs")}});
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    testkit::HttpAnswer answer = Get("/brindlex/samlmetadata", method);
    EXPECT_EQ(answer.status, 405u) << method;
    EXPECT_EQ(answer.headers[bhttp::field::allow], "GET") << method;
    EXPECT_EQ(answer.body, "Method not allowed.\n") << method;
    EXPECT_EQ(answer.headers[bhttp::field::content_type], "text/plain; charset=utf-8");
  }
}

TEST_F(SamlMetadataTest, BeforeAnySettingsOneSetupRequestAndA503) {
  Start();
  const auto started = std::chrono::steady_clock::now();
  ExpectUnavailable(Get("/brindlex/samlmetadata"));
  // Eleven waits of 100 ms on a timer; the machine's load may only add to it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kSetupWaits * kSetupWaitStep);
  // One request in all, although the server waits many times: the later waits do not ask again.
  // The assertion also guards the access to the first received request below.
  ASSERT_EQ(SetupRequests(), 1u);
  const auto received = fake_.Received();
  EXPECT_EQ(received.front().envelope.at("o").at("i").at("params").at("RecordPK").as_string(), state_->encryptKey);
}

TEST_F(SamlMetadataTest, SettingsPushedDuringTheWaitAreServed) {
  Start();
  const std::string blob = SettingsBlob(json::object{{kProviderA, WithAcs("https://h/brindlex/samlacs")}});
  // The responder assigns the thread while the test body later joins it, so both take this lock.
  std::mutex mutex;
  std::thread pusher;
  // The business tier answers the setup request by pushing its settings, as it does in production.
  fake_.SetResponder([&](const testkit::ReceivedRequest& request) -> std::optional<testkit::FakeAnswer> {
    if (request.document_id != "OidInfoRequest") return std::nullopt;
    std::lock_guard lock(mutex);
    // The push runs on its own thread so that the setup request can be answered without waiting
    // for it. It borrows blob by reference, which is sound because the thread is joined before the
    // test ends.
    pusher = std::thread([&blob, port = server_->port()] {
      testkit::HttpRequest(port, "GET", "/brindlex/samlinfo?info=" + blob);
    });
    return testkit::FakeAnswer{};
  });
  testkit::HttpAnswer answer = Get("/brindlex/samlmetadata");
  // These checks must not be fatal ones: leaving the test early would skip the join, and
  // destroying a thread that is still joinable ends the program.
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, kMetadata);
  EXPECT_EQ(SetupRequests(), 1u);
  // The responder refers to local variables of this test, so it is taken out before they go away.
  fake_.SetResponder(nullptr);
  std::lock_guard lock(mutex);
  if (pusher.joinable()) pusher.join();
}

TEST_F(SamlMetadataTest, NoBusinessTierIdNoDocumentAndNoSetupRequest) {
  // Without an ID there is no entityID to write, so the answer is a 503 and the business tier is
  // not asked, unlike a server that merely lacks settings.
  Start("");
  ExpectUnavailable(Get("/brindlex/samlmetadata"));
  EXPECT_EQ(SetupRequests(), 0u);
}

}  // namespace
}  // namespace bx::signon::saml_testing
