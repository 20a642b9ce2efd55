#include "gateway/relay_budget.hpp"

#include "fakes/fake_bt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace bx::gateway {
namespace {

using namespace std::chrono_literals;
using Outcome = MemoryBudget::Outcome;

// A grant as the test keeps it: the outcome, and the share (held until the test drops it).
struct Taken {
  Outcome outcome;
  MemoryBudget::Share share;
};

std::future<Taken> Ask(testkit::IoThreads& threads, const std::shared_ptr<MemoryBudget>& budget,
                       std::uint64_t bytes, bool first = false) {
  return asio::co_spawn(
      threads.context(),
      [budget, bytes, first]() -> asio::awaitable<Taken> {
        MemoryBudget::Grant grant = co_await budget->Acquire(bytes, first);
        co_return Taken{grant.outcome, std::move(grant.share)};
      },
      asio::use_future);
}

// Waits (with a generous limit) until so many requests are in line.
bool InLine(const MemoryBudget& budget, std::size_t count) {
  for (int i = 0; i < 2000 && budget.waiting() != count; ++i) std::this_thread::sleep_for(5ms);
  return budget.waiting() == count;
}

bool Ready(std::future<Taken>& future) { return future.wait_for(0s) == std::future_status::ready; }

TEST(MemoryBudget, WhatFitsIsGrantedAtOnceAndTheRestInOrder) {
  testkit::IoThreads threads(1);
  auto budget = MemoryBudget::Make({.total = 100, .wait = 60s, .max_waiters = 8});

  Taken held = Ask(threads, budget, 60).get();
  ASSERT_EQ(held.outcome, Outcome::granted);
  EXPECT_EQ(held.share.bytes(), 60u);

  std::future<Taken> large = Ask(threads, budget, 50);
  ASSERT_TRUE(InLine(*budget, 1));
  // It would fit, but waits behind the one ahead of it, so a large share is never passed over.
  std::future<Taken> small = Ask(threads, budget, 10);
  ASSERT_TRUE(InLine(*budget, 2));
  // An answer's share goes ahead of ordinary requests.
  Taken answer = Ask(threads, budget, 10, true).get();
  EXPECT_EQ(answer.outcome, Outcome::granted);
  EXPECT_EQ(budget->in_use(), 70u);
  EXPECT_FALSE(Ready(large));
  EXPECT_FALSE(Ready(small));

  // Shrinking gives back enough for both in line.
  held.share.ShrinkTo(30);
  Taken first_in_line = large.get();
  Taken second_in_line = small.get();
  EXPECT_EQ(first_in_line.outcome, Outcome::granted);
  EXPECT_EQ(second_in_line.outcome, Outcome::granted);
  EXPECT_EQ(budget->in_use(), 100u);
  EXPECT_EQ(budget->waiting(), 0u);

  held = {};
  answer = {};
  first_in_line.share.Release();
  second_in_line = {};
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(MemoryBudget, TimeLimitAndLengthOfTheLine) {
  testkit::IoThreads threads(1);
  auto budget = MemoryBudget::Make({.total = 100, .wait = 300ms, .max_waiters = 1});
  Taken held = Ask(threads, budget, 100).get();

  std::future<Taken> waiting = Ask(threads, budget, 1);
  ASSERT_TRUE(InLine(*budget, 1));
  Taken refused = Ask(threads, budget, 1).get();  // the line is full: no wait at all
  EXPECT_EQ(refused.outcome, Outcome::queue_full);
  EXPECT_FALSE(refused.share);

  Taken late = waiting.get();
  EXPECT_EQ(late.outcome, Outcome::timed_out);
  EXPECT_FALSE(late.share);
  EXPECT_EQ(budget->waiting(), 0u);
  EXPECT_EQ(budget->in_use(), 100u);
}

TEST(MemoryBudget, OneWhoGivesUpAtTheHeadLetsTheNextIn) {
  testkit::IoThreads threads(1);
  auto budget = MemoryBudget::Make({.total = 100, .wait = 400ms, .max_waiters = 8});
  Taken held = Ask(threads, budget, 90).get();
  std::future<Taken> head = Ask(threads, budget, 50);
  ASSERT_TRUE(InLine(*budget, 1));
  std::this_thread::sleep_for(100ms);
  std::future<Taken> behind = Ask(threads, budget, 5);  // fits, but waits behind the head until it leaves
  ASSERT_TRUE(InLine(*budget, 2));

  EXPECT_EQ(head.get().outcome, Outcome::timed_out);
  Taken next = behind.get();
  EXPECT_EQ(next.outcome, Outcome::granted);
  EXPECT_EQ(budget->in_use(), 95u);
}

TEST(MemoryBudget, AShareAboveTheTotalWaitsToRunAlone) {
  testkit::IoThreads threads(1);
  auto budget = MemoryBudget::Make({.total = 100, .wait = 60s, .max_waiters = 8});
  Taken held = Ask(threads, budget, 1).get();
  std::future<Taken> huge = Ask(threads, budget, 1'000'000);
  ASSERT_TRUE(InLine(*budget, 1));
  held = {};
  Taken alone = huge.get();
  EXPECT_EQ(alone.outcome, Outcome::granted);
  EXPECT_EQ(alone.share.bytes(), 100u);
}

TEST(MemoryBudget, WaitersOnOtherThreadsAreWokenByAShareGivenBack) {
  // Each waiter waits on its own context, as requests do on the server's cores; the share is given back from a
  // third thread. The time limit is far beyond the test's, so only a wake-up can grant them.
  std::vector<std::unique_ptr<testkit::IoThreads>> cores;
  for (int n = 0; n < 3; ++n) cores.push_back(std::make_unique<testkit::IoThreads>(1));
  auto budget = MemoryBudget::Make({.total = 30, .wait = 600s, .max_waiters = 8});
  Taken held = Ask(*cores[0], budget, 30).get();
  std::vector<std::future<Taken>> waiting;
  for (int n = 0; n < 3; ++n) waiting.push_back(Ask(*cores[n], budget, 10));
  ASSERT_TRUE(InLine(*budget, 3));
  std::thread([&] { held.share.Release(); }).join();
  for (auto& future : waiting) {
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get().outcome, Outcome::granted);
  }
  EXPECT_EQ(budget->in_use(), 0u);  // the grants were dropped with their futures
}

}  // namespace
}  // namespace bx::gateway
