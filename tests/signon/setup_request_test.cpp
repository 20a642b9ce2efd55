// The setup request and the wait of a sign-on request for provider settings, against the fake business tier.
#include "signon/setup_request.hpp"

#include "fakes/fake_bt.hpp"
#include "fakes/log_capture.hpp"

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

}  // namespace
}  // namespace bx::signon
