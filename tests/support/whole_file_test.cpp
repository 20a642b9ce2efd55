/*
 * Pins down ReadWholeFile's contract: a file of up to the cap comes back whole, and anything
 * longer is an error with no bytes. The first two tests use real files in a temporary folder and
 * compare content or error fields. The last swaps the file for a pipe, because what is left in a
 * pipe shows how much the reader consumed.
 */
#include "support/whole_file.hpp"

#include "fakes/testkit.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace bx::support {
namespace {

using Kind = WholeFileError::Kind;

TEST(WholeFile, ReadsUpToTheCapAndRefusesMore) {
  testkit::TempDir dir;
  constexpr std::size_t kCap = 100;
  struct Case {
    const char* name;
    std::string content;  // nothing written when the case reads the folder or a missing file
    std::string path;
    std::optional<Kind> failure;
    int number;
    std::string reason;
  };
  auto file = [&](const char* name) { return (dir.path() / name).string(); };
  // The explicit length 7 keeps the bytes after the embedded zero, where a plain C string would
  // stop at "abc".
  const Case cases[] = {
      {"empty", "", file("empty"), std::nullopt, 0, ""},
      {"small, with a zero byte", std::string("abc\0def", 7), file("small"), std::nullopt, 0, ""},
      {"exactly the cap", std::string(kCap, 'x'), file("at_cap"), std::nullopt, 0, ""},
      {"one byte over", std::string(kCap + 1, 'x'), file("over"), Kind::too_large, 0, "larger than 100 bytes"},
      {"far over", std::string(200 * 1024, 'x'), file("far_over"), Kind::too_large, 0, "larger than 100 bytes"},
      {"missing", "", file("missing"), Kind::open, ENOENT, "No such file or directory"},
      {"a folder", "", dir.path().string(), Kind::read, EISDIR, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing path must stay absent to give ENOENT, and the folder cannot be written as a
    // file.
    if (c.path != file("missing") && c.path != dir.path().string()) testkit::WriteFile(c.path, c.content);
    WholeFile read = ReadWholeFile(c.path, kCap);
    // Must be fatal, since the lines below dereference the error.
    ASSERT_EQ(read.ok(), !c.failure);
    if (!c.failure) {
      EXPECT_EQ(read.bytes, c.content);
      continue;
    }
    EXPECT_EQ(read.error->kind, *c.failure);
    EXPECT_EQ(read.error->number, c.number);
    EXPECT_EQ(read.error->Reason(), c.reason);
    EXPECT_TRUE(read.bytes.empty());
  }
}

TEST(WholeFile, AFileOfManyChunksIsReadWhole) {
  testkit::TempDir dir;
  std::string content;
  // Running numbers make stretches of the content differ, so a dropped, repeated or swapped chunk
  // breaks the comparison.
  for (int i = 0; content.size() < 300 * 1024; ++i) content += std::to_string(i) + ",";
  const std::string path = (dir.path() / "long").string();
  testkit::WriteFile(path, content);
  WholeFile read = ReadWholeFile(path, content.size());
  ASSERT_TRUE(read.ok()) << read.error->Reason();
  EXPECT_EQ(read.bytes, content);
}

TEST(WholeFile, ReadsNoMoreThanTheCapAndOneByte) {
  // A pipe holds what the reader did not take: of 100 bytes, a cap of 10 may take 11.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string bytes(100, 'p');
  ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), 100);
  // The write end stays open, so a reader that wants more waits; this closes it if the reader hangs.
  std::promise<void> returned;
  // Waits for the promise or 20 seconds, then closes the write end, which gives a stuck reader end
  // of file.
  std::thread watchdog([&, done = returned.get_future()] {
    done.wait_for(std::chrono::seconds(20));
    ::close(ends[1]);
  });
  WholeFile read = ReadWholeFile("/proc/self/fd/" + std::to_string(ends[0]), 10);
  returned.set_value();
  watchdog.join();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error->kind, Kind::too_large);
  char rest[200];
  // 100 written less 11 taken leaves 89.
  EXPECT_EQ(::read(ends[0], rest, sizeof rest), 89);
  ::close(ends[0]);
}

}  // namespace
}  // namespace bx::support
