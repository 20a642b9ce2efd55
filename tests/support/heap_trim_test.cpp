#include "support/heap_trim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace bx::support {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t MiB = 1024 * 1024;

TEST(HeapTrimRule, TrimsOnceGrowthAboveTheSlackStops) {
  struct Case {
    const char* name;
    std::vector<double> readings;  // MiB, one per interval; the first is the floor
    std::vector<bool> trims;            // after each reading but the first
  };
  const Case cases[] = {
      {"quiet process", {10, 10, 11, 10}, {false, false, false}},
      {"growth within the slack", {10, 30, 41, 41}, {false, false, false}},
      {"a burst, then quiet", {10, 200, 900, 900, 40, 40}, {false, false, true, false, false}},
      {"shrinking counts as not growing", {10, 500, 450}, {false, true}},
      {"steady high load trims each time, cheaply", {10, 300, 300, 300}, {false, true, true}},
      {"growth again after a trim waits for its end", {10, 300, 300, 20, 400, 800, 800}, {false, true, false, false, false, true}},
      // A page touched now and then by a quiet server is no burst under way; a rise of more than 1 MiB is.
      {"a rise of a few pages after the burst", {10, 90, 90.5, 90.9}, {false, true, true}},
      {"a rise of 2 MiB", {10, 90, 92, 92}, {false, false, true}},
  };
  for (const Case& c : cases) {
    HeapTrimRule rule(32 * MiB);
    ASSERT_EQ(c.readings.size(), c.trims.size() + 1) << c.name;
    auto bytes = [](double mib) { return static_cast<std::size_t>(mib * MiB); };
    EXPECT_FALSE(rule.Check(bytes(c.readings[0]))) << c.name;
    for (std::size_t at = 1; at < c.readings.size(); ++at)
      EXPECT_EQ(rule.Check(bytes(c.readings[at])), c.trims[at - 1]) << c.name << ", reading " << at;
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = false;  // ASan's allocator keeps freed memory in its quarantine
#else
constexpr bool kOwnAllocator = true;
#endif

// Small blocks freed with one in 32 kept, so no free top can shrink: the pages stay resident until a trim.
void AllocateAndFragment(std::size_t bytes, std::vector<std::unique_ptr<char[]>>& kept) {
  constexpr std::size_t kBlock = 4000;
  std::vector<std::unique_ptr<char[]>> blocks;
  for (std::size_t made = 0; made < bytes; made += kBlock) {
    blocks.emplace_back(new char[kBlock]);
    for (std::size_t at = 0; at < kBlock; at += 512) blocks.back()[at] = 1;  // resident, not just reserved
  }
  for (std::size_t at = 0; at < blocks.size(); at += 32) kept.push_back(std::move(blocks[at]));
}

TEST(HeapTrimmer, GivesAFreedBurstBackOnceItEnds) {
  if (!kOwnAllocator) GTEST_SKIP() << "glibc's allocator is not the one in use";
  std::vector<std::unique_ptr<char[]>> kept;
  HeapTrimmer trimmer(50ms);
  std::this_thread::sleep_for(100ms);  // the trimmer's first reading, its floor, is taken before the burst
  // On a thread of its own, so the blocks come from an arena of their own as a burst's requests' do.
  std::thread([&] { AllocateAndFragment(256 * MiB, kept); }).join();
  const std::size_t after_burst = ResidentBytes();
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (trimmer.trims() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_GT(trimmer.trims(), 0u);
  const std::size_t after_trim = ResidentBytes();
  EXPECT_LT(after_trim + 128 * MiB, after_burst) << after_burst / MiB << " MiB before, " << after_trim / MiB << " after";
}

// What a thread frees goes back to the system without any trim, whether it was one large body or many blocks
// just below the mmap threshold that filled its arena's top: a quiet I/O thread keeps none of a burst's bodies.
TEST(HeapThresholds, AThreadKeepsNoFreedBodyResident) {
  if (!kOwnAllocator) GTEST_SKIP() << "glibc's allocator is not the one in use";
  SetHeapThresholds();
  struct Case {
    const char* name;
    std::size_t block;
    std::size_t count;
  };
  const Case cases[] = {
      {"one body just below 4 MiB", 4 * MiB - 4096, 1},
      {"bodies just above the mmap threshold", kMmapThreshold + 4096, 16},
      {"blocks just below it, 8 MB in all", kMmapThreshold - 4096, 8'000'000 / (kMmapThreshold - 4096)},
  };
  for (const Case& c : cases) {
    const std::size_t before = ResidentBytes();
    std::thread([&] {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (std::size_t made = 0; made < c.count; ++made) {
        blocks.emplace_back(new char[c.block]);
        for (std::size_t at = 0; at < c.block; at += 4096) blocks.back()[at] = 1;
      }
    }).join();
    const std::size_t after = ResidentBytes();
    EXPECT_LT(after, before + 2 * MiB) << c.name << ": " << before / 1024 << " KiB before, " << after / 1024
                                       << " KiB after";
  }
}

TEST(HeapTrimmer, StopsAtOnceWhenDestroyed) {
  const auto started = std::chrono::steady_clock::now();
  { HeapTrimmer trimmer(1h); }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace bx::support
