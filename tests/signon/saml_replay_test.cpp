// The replay cache: one use per (IdP, assertion ID) while the assertion lives, a full cache refuses rather than
// forgets, and many threads at once let exactly one use through. The same rules in a real redis-server shared
// by two clients, and a store that is gone refuses instead of letting an assertion through unchecked.
#include "signon/saml_replay.hpp"

#include "fakes/fake_bt.hpp"
#include "fakes/redis_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace bx::signon {
namespace {

using namespace std::chrono_literals;
const SamlClock::time_point T = SamlClock::time_point(std::chrono::sys_days{std::chrono::January / 1 / 2026});

TEST(SamlReplayCache, OneUseWhileTheAssertionLives) {
  SamlReplayCache cache;
  EXPECT_EQ(cache.Use("idp", "_a", T + 60s, T), SamlReplayOutcome::first_use);
  EXPECT_EQ(cache.Use("idp", "_a", T + 60s, T + 59s), SamlReplayOutcome::replayed);
  // Another IdP's assertion may carry the same ID; the key's parts cannot run into each other.
  EXPECT_EQ(cache.Use("idp2", "_a", T + 60s, T), SamlReplayOutcome::first_use);
  EXPECT_EQ(cache.Use("id", "p_a", T + 60s, T), SamlReplayOutcome::first_use);
  // At its expiry the entry is gone, since no check could pass it any more.
  EXPECT_EQ(cache.Use("idp", "_a", T + 120s, T + 60s), SamlReplayOutcome::first_use);
  EXPECT_EQ(cache.Use("idp", "_a", T + 120s, T + 61s), SamlReplayOutcome::replayed);
}

TEST(SamlReplayCache, AFullCacheRefusesUntilEntriesExpire) {
  SamlReplayCache cache(3);
  EXPECT_EQ(cache.Use("idp", "_1", T + 10s, T), SamlReplayOutcome::first_use);
  EXPECT_EQ(cache.Use("idp", "_2", T + 20s, T), SamlReplayOutcome::first_use);
  EXPECT_EQ(cache.Use("idp", "_3", T + 30s, T), SamlReplayOutcome::first_use);
  EXPECT_EQ(cache.Use("idp", "_4", T + 30s, T + 1s), SamlReplayOutcome::full);
  // A used one is still a replay, not a full cache.
  EXPECT_EQ(cache.Use("idp", "_2", T + 20s, T + 1s), SamlReplayOutcome::replayed);
  // The purge on insertion makes room as the oldest expire.
  EXPECT_EQ(cache.Use("idp", "_4", T + 30s, T + 10s), SamlReplayOutcome::first_use);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.Use("idp", "_5", T + 40s, T + 25s), SamlReplayOutcome::first_use);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(SamlReplayCache, ManyThreadsAtOnceLetExactlyOneUseThrough) {
  SamlReplayCache cache;
  std::atomic<int> first{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      if (cache.Use("idp", "_same", T + 60s, T) == SamlReplayOutcome::first_use) ++first;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(first.load(), 1);
}

// Two nodes' clients on one store.
class SharedReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* client : {&a_, &b_})
      *client = std::make_shared<gateway::RedisClient>(
          gateway::RedisEndpoint{"127.0.0.1", redis_.port(), 0, {}},
          std::vector<boost::asio::any_io_executor>{io_.context().get_executor()}, 1);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!(a_->Reachable() && b_->Reachable()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(a_->Reachable() && b_->Reachable());
  }
  SamlReplayOutcome Use(gateway::RedisClient& client, std::string_view idp, std::string_view id,
                        SamlClock::time_point expires, SamlClock::time_point now) {
    return io_.Run(UseSamlAssertionInStore(client, idp, id, expires, now));
  }
  gateway::RedisResult Command(std::vector<std::string> args) { return io_.Run(a_->Execute(std::move(args))); }

  testkit::RedisServer redis_;
  testkit::IoThreads io_{2};
  std::shared_ptr<gateway::RedisClient> a_, b_;
};

TEST_F(SharedReplay, AnAssertionUsedOnOneNodeIsAReplayOnTheOther) {
  const auto now = SamlClock::now();
  EXPECT_EQ(Use(*a_, "idp", "_assertion-1", now + 60s, now), SamlReplayOutcome::first_use);
  EXPECT_EQ(Use(*b_, "idp", "_assertion-1", now + 60s, now), SamlReplayOutcome::replayed);
  EXPECT_EQ(Use(*a_, "idp", "_assertion-1", now + 60s, now), SamlReplayOutcome::replayed);
  // The pair is the key: another IdP's assertion of the same ID, and texts that would run together, are new.
  EXPECT_EQ(Use(*b_, "idp2", "_assertion-1", now + 60s, now), SamlReplayOutcome::first_use);
  EXPECT_EQ(Use(*b_, "id", "p_assertion-1", now + 60s, now), SamlReplayOutcome::first_use);
  // Dead already: nothing could replay it, so nothing is kept.
  EXPECT_EQ(Use(*a_, "idp", "_dead", now, now), SamlReplayOutcome::first_use);

  gateway::RedisResult keys = Command({"KEYS", "*"});
  ASSERT_FALSE(keys.failure);
  ASSERT_EQ(keys.reply.elements.size(), 3u);
  for (const gateway::RedisReply& key : keys.reply.elements) {
    EXPECT_EQ(key.str.rfind(kSamlReplayKeyPrefix, 0), 0u) << key.str;
    EXPECT_EQ(key.str.find("assertion"), std::string::npos) << key.str;
    EXPECT_EQ(key.str.find("idp"), std::string::npos) << key.str;
    // The entry lives as long as the assertion could pass, and no longer.
    gateway::RedisResult ttl = Command({"PTTL", key.str});
    EXPECT_GT(ttl.reply.integer, 50'000) << key.str;
    EXPECT_LE(ttl.reply.integer, 60'000) << key.str;
  }
}

TEST_F(SharedReplay, AnEntryEndsWithItsAssertionAndAFarExpiryStaysInTheStoresRange) {
  const auto now = SamlClock::now();
  EXPECT_EQ(Use(*a_, "idp", "_short", now + 150ms, now), SamlReplayOutcome::first_use);
  EXPECT_EQ(Use(*b_, "idp", "_short", now + 150ms, now), SamlReplayOutcome::replayed);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Use(*b_, "idp", "_short", now + 150ms, now), SamlReplayOutcome::first_use);
  const auto far = SamlClock::time_point(std::chrono::sys_days{std::chrono::January / 1 / 2200});
  EXPECT_EQ(Use(*a_, "idp", "_far", far, now), SamlReplayOutcome::first_use);
  EXPECT_EQ(Use(*b_, "idp", "_far", far, now), SamlReplayOutcome::replayed);
}

TEST_F(SharedReplay, AStoreThatIsGoneRefusesEveryUse) {
  const auto now = SamlClock::now();
  redis_.Stop();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (a_->Reachable() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Use(*a_, "idp", "_while-down", now + 60s, now), SamlReplayOutcome::unreachable);
  EXPECT_EQ(Use(*a_, "idp", "_while-down", now + 60s, now), SamlReplayOutcome::unreachable);
}

}  // namespace
}  // namespace bx::signon
