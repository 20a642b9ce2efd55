// The setup request and the wait of a sign-on request for provider settings, against the fake business tier.
#include "signon/setup_request.hpp"

#include "fakes/fake_bt.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/redis_server.hpp"
#include "fakes/seal_blob.hpp"
#include "signon/shared_settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace bx::signon {
namespace {

using namespace std::chrono_literals;

class WaitForSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.settings.GetDocUrl = fake_.Url();
    state_.BtClient = http::Client::Make(nullptr, true);
    MakeSetupKey(state_);
  }
  void TearDown() override { state_.BtClient->CloseIdle(); }

  std::size_t SetupRequests() const {
    std::size_t count = 0;
    for (const auto& request : fake_.Received()) count += request.document_id == "OidInfoRequest";
    return count;
  }

  testkit::LogCapture log_;
  testkit::FakeBt fake_;
  testkit::IoThreads io_;
  SignonState state_;
};

TEST_F(WaitForSetupTest, OneSetupRequestCarriesTheKeyAndAFlagSetMeanwhileEndsTheWait) {
  std::atomic<bool> flag{false};
  // The business tier pushes its settings on another task while the request waits.
  std::thread pusher([&] {
    std::this_thread::sleep_for(250ms);
    flag = true;
  });
  EXPECT_TRUE(io_.Run(WaitForSetup(state_, flag)));
  pusher.join();
  ASSERT_EQ(SetupRequests(), 1u);
  const auto received = fake_.Received();
  const auto& params = received.front().envelope.at("o").at("i").at("params");
  EXPECT_EQ(params.at("RecordPK").as_string(), state_.encryptKey);
  EXPECT_EQ(state_.encryptKey.size(), 56u);
}

TEST_F(WaitForSetupTest, AFlagThatStaysFalseEndsAfterElevenWaits) {
  std::atomic<bool> flag{false};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(io_.Run(WaitForSetup(state_, flag)));
  // Eleven waits of 100 ms, whatever the machine's load adds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kSetupWaits * kSetupWaitStep);
  EXPECT_EQ(SetupRequests(), 1u);
}

TEST_F(WaitForSetupTest, AFlagAlreadySetNeedsNoWaitButStillSendsTheSetupRequest) {
  std::atomic<bool> flag{true};
  EXPECT_TRUE(io_.Run(WaitForSetup(state_, flag)));
  EXPECT_EQ(SetupRequests(), 1u);
}

// With a shared store: the store is read before the business tier is asked, and again while the request waits.
class WaitForSharedSetupTest : public WaitForSetupTest {
 protected:
  void SetUp() override {
    WaitForSetupTest::SetUp();
    state_.settings.BtInstanceId = "bt1";
    state_.Prefix = "/brindlex";
    for (auto* client : {&state_.grantStoreClient, &other_}) {
      *client = std::make_shared<gateway::RedisClient>(
          gateway::RedisEndpoint{"127.0.0.1", redis_.port(), 0, {}},
          std::vector<boost::asio::any_io_executor>{io_.context().get_executor()}, 1);
    }
    state_.settingsShare = std::make_shared<SettingsShare>(state_.grantStoreClient);
    otherNode_ = std::make_shared<SettingsShare>(other_);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!(state_.grantStoreClient->Reachable() && other_->Reachable()) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(state_.grantStoreClient->Reachable() && other_->Reachable());
  }
  // What another node shares after its push: SAML settings with no provider, for this node's setup key.
  std::optional<std::string> ShareFromOtherNode() {
    const std::string blob = testkit::SealBtBlob(
        R"({"BtInstanceId":"bt1","RecordPk":")" + state_.encryptKey + R"(","ProviderInfo":{}})", "bt1");
    return io_.Run(otherNode_->Share(SettingsKind::saml, blob));
  }

  testkit::RedisServer redis_;
  std::shared_ptr<gateway::RedisClient> other_;
  std::shared_ptr<SettingsShare> otherNode_;
};

TEST_F(WaitForSharedSetupTest, SettingsAlreadyInTheStoreNeedNoSetupRequest) {
  ASSERT_EQ(ShareFromOtherNode(), std::nullopt);
  EXPECT_TRUE(io_.Run(WaitForSetup(state_, state_.samlSetupComplete)));
  EXPECT_EQ(SetupRequests(), 0u);
  EXPECT_TRUE(state_.samlProviders.load()->empty());
}

TEST_F(WaitForSharedSetupTest, AnEmptyStoreSendsTheSetupRequestAndAShareMeanwhileEndsTheWait) {
  // The business tier's answer reaches the other node, which shares it while this request waits.
  std::thread pusher([&] {
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(ShareFromOtherNode(), std::nullopt);
  });
  EXPECT_TRUE(io_.Run(WaitForSetup(state_, state_.samlSetupComplete)));
  pusher.join();
  EXPECT_EQ(SetupRequests(), 1u);
  EXPECT_FALSE(state_.oidSetupComplete.load());
}

TEST_F(WaitForSharedSetupTest, AShareThatCannotBeWrittenSaysWhy) {
  redis_.Stop();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (other_->Reachable() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::optional<std::string> failed = ShareFromOtherNode();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->rfind("the store is not reachable", 0), 0u) << *failed;
  EXPECT_FALSE(io_.Run(WaitForSetup(state_, state_.samlSetupComplete)));
  EXPECT_EQ(SetupRequests(), 1u);
}

}  // namespace
}  // namespace bx::signon
