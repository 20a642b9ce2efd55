/*
 * Checks an arena that serves Boost.JSON as a memory resource and gives all its memory back at
 * once. One test parses a document into it and compares the result with one on the heap; the
 * others call allocate directly and look at alignment, the byte count and the resident memory
 * after Release.
 */
#include "support/page_arena.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace bx::support {
namespace {

namespace json = boost::json;

// The VmRSS line gives the resident size in KiB; stol skips the blanks before the number. The
// result is -1 if there is no such line.
long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(PageArena, HoldsADocumentLikeTheHeap) {
  const std::string text = R"({"o":{"i":{"Rows":[[1,"two",3.5,true,null],[{"k":"v"}]],"s":")" + std::string(5000, 's') +
                           R"("},"page_id":"p"}})";
  PageArena arena;
  json::value on_pages = json::parse(text, json::storage_ptr(&arena));
  EXPECT_EQ(on_pages, json::parse(text));
  EXPECT_EQ(json::serialize(on_pages), json::serialize(json::parse(text)));
  EXPECT_GT(arena.used(), 5000u);
  EXPECT_TRUE(on_pages.storage().is_deallocate_trivial());
}

TEST(PageArena, AlignsEveryAllocationAndTakesOnesLargerThanABlock) {
  PageArena arena;
  json::memory_resource& resource = arena;
  std::size_t asked = 0;
  for (std::size_t align : {1u, 8u, 16u, 64u, 4096u}) {
    for (std::size_t bytes : {1u, 3u, 100u}) {
      void* memory = resource.allocate(bytes, align);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % align, 0u) << align;
      std::memset(memory, 0x5a, bytes);
      asked += bytes;
    }
  }
  const std::size_t huge = kPageArenaLastBlock + 12345;
  char* big = static_cast<char*>(resource.allocate(huge, 16));
  big[0] = big[huge - 1] = 1;
  // used() counts the bytes asked for, without padding for alignment: five alignments times 1 + 3
  // + 100 make 520, plus the large block.
  EXPECT_EQ(arena.used(), asked + huge);
  arena.Release();
  EXPECT_EQ(arena.used(), 0u);
  void* again = resource.allocate(10, 8);  // usable again after a release
  EXPECT_NE(again, nullptr);
}

TEST(PageArena, ReleaseGivesThePagesBackToTheSystem) {
  constexpr std::size_t kBytes = 96 * 1024 * 1024;
  PageArena arena;
  json::memory_resource& resource = arena;
  const long before = ResidentKib();
  // The memset matters, since pages count as resident only once they are touched.
  for (std::size_t done = 0; done < kBytes; done += 1024 * 1024)
    std::memset(resource.allocate(1024 * 1024, 16), 1, 1024 * 1024);
  const long written = ResidentKib();
  EXPECT_GT(written - before, 90 * 1024);
  arena.Release();
  EXPECT_LT(ResidentKib() - before, 6 * 1024);
}

}  // namespace
}  // namespace bx::support
