// The test kit's log capture: what it keeps of each line, and what the logs write to once it is gone.
#include "fakes/log_capture.hpp"

#include "support/log.hpp"

#include <gtest/gtest.h>

namespace bx::testkit {
namespace {

TEST(LogCapture, KeepsMessagesInOrderAndTheRawLines) {
  LogCapture log(Logs::Both);
  support::StdLog().Println("first", 1);
  support::DebugLog().Println("second");
  support::StdLog().Println("ends with a line feed\n");

  EXPECT_EQ(log.lines(), (std::vector<std::string>{"first 1", "second", "ends with a line feed"}));
  EXPECT_EQ(log.text(), "first 1\nsecond\nends with a line feed\n");
  const std::vector<std::string> raw = log.raw();
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_TRUE(raw[1].starts_with("debug: ")) << raw[1];
  for (const std::string& line : raw) EXPECT_TRUE(line.ends_with("\n")) << line;
  EXPECT_EQ(log.raw_text(), raw[0] + raw[1] + raw[2]);
  // Only the length is compared, as the stamp changes with the clock: 20 characters for date, time
  // and two spaces plus 8 for "first 1\n" make 28. That also pins that the standard log puts no
  // prefix before its stamp.
  EXPECT_EQ(raw[0].size(), std::string("YYYY/MM/DD HH:MM:SS first 1\n").size());
  EXPECT_TRUE(log.Contains("second\n"));  // searches the raw lines
  EXPECT_FALSE(log.Contains("third"));

  // Clear drops what was kept but leaves the capture in place, so the next line becomes the only
  // one.
  log.Clear();
  EXPECT_TRUE(log.lines().empty());
  support::DebugLog().Println("after clear");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"after clear"});
}

// Each capture sits in its own block because its destructor has to run before the check that
// follows. The debug log is on only while a capture names it.
TEST(LogCapture, CapturesOnlyTheLogItNamesAndPutsItBack) {
  {
    LogCapture standard(Logs::Std);
    EXPECT_FALSE(support::DebugLog().enabled());
    support::DebugLog().Println("dropped");
    EXPECT_TRUE(standard.lines().empty());
  }
  EXPECT_TRUE(support::StdLog().enabled());
  {
    LogCapture debug(Logs::Debug);
    EXPECT_TRUE(support::DebugLog().enabled());
  }
  EXPECT_FALSE(support::DebugLog().enabled());
}

}  // namespace
}  // namespace bx::testkit
