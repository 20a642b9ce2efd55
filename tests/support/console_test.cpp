/*
 * Drives a ConsoleEcho through callbacks that stand in for the console: one that blocks, one that
 * throws and one that just collects. Print answers whether a text was queued, and Flush waits for
 * the queue to empty or its time to run out, so the tests read what was written only after a
 * successful Flush. Text that found no room shows up later as a DroppedNotice line in the output.
 */
#include "support/console.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace bx::support {
namespace {

constexpr std::chrono::seconds kGenerous{30};

// A console that takes its first text and then does not come back until the test lets it.
struct StalledConsole {
  ConsoleEcho::Output Output() {
    return [this](std::string_view text) {
      std::unique_lock lock(mutex);
      out.append(text);
      ++calls;
      changed.notify_all();
      // The wait releases the mutex, so WaitForFirstText and Read can get in while the echo is
      // stuck here. Once reading is true, later texts pass straight through.
      changed.wait(lock, [&] { return reading; });
    };
  }
  void WaitForFirstText() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return calls > 0; });
  }
  void Read() {
    std::lock_guard lock(mutex);
    reading = true;
    changed.notify_all();
  }
  std::string text() {
    std::lock_guard lock(mutex);
    return out;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  int calls = 0;
  bool reading = false;
};

TEST(ConsoleEcho, DropsWhatFindsNoRoomAndSaysHowManyOnceTheConsoleReadsAgain) {
  // Each text is charged its size and the overhead; the limit holds exactly two of ten bytes.
  const std::size_t two = 2 * (10 + kConsoleTextOverhead);
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::string> stalled;  // printed while the console does not read
    std::vector<bool> queued;
    std::string written;               // after "first\n", before "after\n"
  } cases[] = {
      {"all fit", two, {"123456789\n", "abcdefghi\n"}, {true, true}, "123456789\nabcdefghi\n"},
      {"one too many", two, {"123456789\n", "abcdefghi\n", "dropped..\n"}, {true, true, false},
       "123456789\nabcdefghi\n" + DroppedNotice(1)},
      {"after a drop, a small text that would fit is dropped too", two + kConsoleTextOverhead + 4,
       {"123456789\n", "abcdefghi\n", "dropped..\n", "x\n"}, {true, true, false, false},
       "123456789\nabcdefghi\n" + DroppedNotice(2)},
      {"a text larger than the queue goes when the queue is empty", 10, {std::string(100, 'L') + "\n", "y\n"},
       {true, false}, std::string(100, 'L') + "\n" + DroppedNotice(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StalledConsole console;
    // Declared after the console, so it is destroyed first and its callback never outlives the
    // state it captures.
    ConsoleEcho echo(console.Output(), c.limit);
    ASSERT_TRUE(echo.Print("first\n"));
    // The first text must have left the queue before the others are printed, or it would take up
    // room the limits are counted for. In the third case 4 bytes and one overhead remain after two
    // texts: "x\n" would fit, yet is refused because a drop is pending.
    console.WaitForFirstText();
    std::vector<bool> queued;
    for (const std::string& text : c.stalled) queued.push_back(echo.Print(text));
    EXPECT_EQ(queued, c.queued);
    EXPECT_FALSE(echo.Flush(std::chrono::milliseconds(1)));
    console.Read();
    ASSERT_TRUE(echo.Flush(kGenerous));
    EXPECT_TRUE(echo.Print("after\n"));
    ASSERT_TRUE(echo.Flush(kGenerous));
    EXPECT_EQ(console.text(), "first\n" + c.written + "after\n");
  }
}

TEST(ConsoleEcho, TheDroppedNoticeCountsTheLines) {
  EXPECT_EQ(DroppedNotice(1), "console: 1 line dropped while standard output was not keeping up\n");
  EXPECT_EQ(DroppedNotice(1200), "console: 1200 lines dropped while standard output was not keeping up\n");
}

TEST(ConsoleEcho, AFailingConsoleIsReportedOnceOnStandardErrorAndTheEchoGoesOn) {
  std::mutex mutex;
  std::string out;
  int failures = 2;
  ConsoleEcho echo([&](std::string_view text) {
    std::lock_guard lock(mutex);
    // Counts 2, 1, 0: the first two texts throw and the third is written. Flushing after each
    // print settles which text meets which failure.
    if (failures-- > 0) throw std::runtime_error("console gone");
    out.append(text);
  });
  testing::internal::CaptureStderr();
  echo.Print("one\n");
  // Flush succeeds although the text was lost: a failed write still leaves the queue.
  ASSERT_TRUE(echo.Flush(kGenerous));
  echo.Print("two\n");
  ASSERT_TRUE(echo.Flush(kGenerous));
  echo.Print("three\n");
  ASSERT_TRUE(echo.Flush(kGenerous));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "console: writing to standard output failed: console gone\n");
  std::lock_guard lock(mutex);
  EXPECT_EQ(out, "three\n");
}

TEST(ConsoleEcho, EmptyTextIsNothing) {
  std::string out;
  ConsoleEcho echo([&](std::string_view text) { out.append(text); });
  EXPECT_TRUE(echo.Print(""));
  echo.Print("x");
  ASSERT_TRUE(echo.Flush(kGenerous));
  EXPECT_EQ(out, "x");
}

}  // namespace
}  // namespace bx::support
