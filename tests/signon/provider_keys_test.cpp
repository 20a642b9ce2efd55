// A provider's key set against a scripted key-set server: fetched on first use, refreshed once for a new kid
// however many verifications ask at once, and not fetched again while it knows the kid. And a provider too
// slow to answer discovery.
#include "signon/oidc_provider.hpp"

#include "fakes/fake_bt.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/testkit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

namespace bx::signon {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Connects a provider to a fake key-set server whose content a test can swap, and verifies
// prepared tokens through it on several threads. What is measured is the number of requests the
// fake has received, beside the result of each verification.
class ProviderKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures_ = json::parse(testkit::ReadFile(std::filesystem::path(BX_TEST_DATA) / "oidc" / "fixtures.json"))
                    .as_object();
    for (const auto& key : fixtures_.at("jwks").at("keys").as_array()) {
      // The key with the kid "rs" is held back from the first set, so a token signed with it is
      // unknown until a test serves all_.
      if (key.at("kid").as_string() != "rs") without_rs_.push_back(key);
      all_.push_back(key);
    }
    Serve(without_rs_);
    auto provider = std::make_shared<Provider>();
    provider->issuer = std::string(fixtures_.at("issuer").as_string());
    provider->jwks_uri = jwks_.Url("/jwks");
    provider->algs = {JwsAlg::RS256, JwsAlg::PS256};
    provider_ = provider;
    // The verifier holds the same provider object for the whole test, so keys fetched by one
    // verification are there for the next. A new test starts with a new provider and without keys.
    verifier_ = IDTokenVerifier{provider_, {provider->issuer, std::string(fixtures_.at("clientId").as_string()),
                                            provider->algs}};
    client_ = http::Client::Make(nullptr, true, OidcClientLimits());
  }
  void TearDown() override { client_->CloseIdle(); }

  // Changes what later fetches receive; keys that the provider already holds are not touched.
  void Serve(const json::array& keys) {
    jwks_.SetDefaultAnswer(testkit::FakeAnswer{.body = json::serialize(json::object{{"keys", keys}})});
  }
  // An unknown name gives an empty token, which shows up as a failed verification in the tests
  // that expect success.
  std::string Token(std::string_view name) {
    for (const auto& row : fixtures_.at("cases").as_array())
      if (row.at("name").as_string() == name) return std::string(row.at("token").as_string());
    return {};
  }
  // Starts the check and returns at once, so calls can overlap on the threads of io_. The time
  // comes from the fixtures, which keeps the prepared tokens from expiring with the real clock.
  std::future<IdTokenResult> Verify(const std::string& token) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(fixtures_.at("now").as_int64()));
    return asio::co_spawn(io_.context(),
                          VerifyWithProvider(client_, verifier_, token, std::string(fixtures_.at("nonce").as_string()),
                                             now),
                          asio::use_future);
  }
  std::size_t Fetches() const { return jwks_.requests_received(); }

  testkit::LogCapture log_{testkit::Logs::Both};
  json::object fixtures_;
  json::array without_rs_, all_;
  testkit::FakeBt jwks_;
  testkit::IoThreads io_{4};
  std::shared_ptr<const Provider> provider_;
  IDTokenVerifier verifier_;
  std::shared_ptr<http::Client> client_;
};

TEST_F(ProviderKeysTest, ANewKidIsFetchedOnceForAllWhoAskAndAKnownKidIsNeverFetchedAgain) {
  EXPECT_EQ(Verify(Token("ps256")).get().error, "");
  EXPECT_EQ(Fetches(), 1u);
  // Right after a fetch an unknown kid costs nothing: a burst of made-up kids cannot hammer the provider.
  EXPECT_NE(Verify(Token("rs256")).get().error, "");
  EXPECT_EQ(Fetches(), 1u);

  Serve(all_);  // the provider rotates in "rs"
  // A refresh for an unknown kid is possible only once this gap has passed since the last fetch;
  // the 200 ms are a margin.
  std::this_thread::sleep_for(kJwksRefreshGap + 200ms);
  std::vector<std::future<IdTokenResult>> burst;
  // The hundred checks start before any result is awaited, so many meet the missing key together.
  // The count may rise from 1 to 2 and no further.
  for (int i = 0; i < 100; ++i) burst.push_back(Verify(Token("rs256")));
  for (auto& result : burst) EXPECT_EQ(result.get().error, "");
  EXPECT_EQ(Fetches(), 2u);

  std::vector<std::future<IdTokenResult>> many;
  // Odd numbers take rs256 and even ones ps256, 500 of each. Both kids are known by now, so the
  // count must stay at 2.
  for (int i = 0; i < 1000; ++i) many.push_back(Verify(Token(i % 2 ? "rs256" : "ps256")));
  for (auto& result : many) EXPECT_EQ(result.get().error, "");
  EXPECT_EQ(Fetches(), 2u);
}

TEST_F(ProviderKeysTest, AnEmptyOrBrokenKeySetVerifiesNothing) {
  for (const char* body : {R"({"keys":[]})", "<html>not keys</html>"}) {
    testkit::FakeBt other;
    other.SetDefaultAnswer(testkit::FakeAnswer{.body = body});
    auto provider = std::make_shared<Provider>(*provider_);
    // The copy would otherwise share its key store with provider_; a new one makes sure that the
    // keys have to come from the server of this round.
    provider->keys = std::make_shared<ProviderKeys>();
    provider->jwks_uri = other.Url("/jwks");
    IDTokenVerifier verifier{provider, verifier_.settings};
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(fixtures_.at("now").as_int64()));
    IdTokenResult result = asio::co_spawn(io_.context(),
                                          VerifyWithProvider(client_, verifier, Token("rs256"),
                                                             std::string(fixtures_.at("nonce").as_string()), now),
                                          asio::use_future)
                               .get();
    EXPECT_NE(result.error, "") << body;
    // Done while this round's server still exists, so that no idle connection to it is left in the
    // client, which the next round uses again.
    client_->CloseIdle();
  }
}

// The server would answer 10 seconds after the exchange limit, and the test allows 8 seconds
// beyond it. Passing therefore means that the client gave up by itself, at least 2 seconds before
// an answer could come.
TEST(DiscoveryTest, AProviderTooSlowToAnswerFailsOnceTheExchangeLimitPasses) {
  testkit::LogCapture log;
  testkit::FakeBt slow;
  slow.SetDefaultAnswer(testkit::FakeAnswer{.delay = kProviderExchangeTimeout + 10s});
  testkit::IoThreads io;
  auto client = http::Client::Make(nullptr, true, OidcClientLimits());
  const auto started = std::chrono::steady_clock::now();
  Discovered found = io.Run(Discover(client, slow.Url("")));
  EXPECT_FALSE(found.provider);
  EXPECT_NE(found.error, "");
  // Given up by the client's own limit, well before the provider would have answered.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kProviderExchangeTimeout + 8s);
  client->CloseIdle();
}

}  // namespace
}  // namespace bx::signon
