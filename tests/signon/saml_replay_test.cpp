// The replay cache: one use per (IdP, assertion ID) while the assertion lives, a full cache refuses rather than
// forgets, and many threads at once let exactly one use through.
#include "signon/saml_replay.hpp"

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

}  // namespace
}  // namespace bx::signon
