/*
 * Checks how error texts are built: a message, a tag and a local RFC 3339 time, then one line for
 * each level of tracing. The time depends on the process-wide TZ variable, so tests that check the
 * zone in the text hold a ZoneScope while they run. Functions that wrap an error must pass "no
 * error" through unchanged.
 */
#include "support/errs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace bx::support {
namespace {

// Sets the process time zone for one test and puts the old one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // Copied into a string at once, since the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    // A TZ that was unset must be unset again: an empty value would mean UTC, not the system's
    // default zone.
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Rfc3339Local, OffsetOrZ) {
  // 2024-03-02T19:05:09Z
  auto when = std::chrono::system_clock::from_time_t(1709406309);
  // POSIX zone strings count hours west of Greenwich, so their sign is the reverse of the printed
  // offset: "<-05>5" is -05:00. With "<+0530>-5:30", 19:05:09 plus 5:30 passes midnight, so the
  // date moves to 3 March.
  struct Case {
    const char* zone;
    const char* want;
  } cases[] = {
      {"UTC0", "2024-03-02T19:05:09Z"},
      {"<-05>5", "2024-03-02T14:05:09-05:00"},
      {"<+0530>-5:30", "2024-03-03T00:35:09+05:30"},
      {"<-0930>9:30", "2024-03-02T09:35:09-09:30"},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.zone);
    EXPECT_EQ(Rfc3339Local(when), c.want) << c.zone;
  }
  // Fractions of a second are dropped, not rounded.
  ZoneScope zone("UTC0");
  EXPECT_EQ(Rfc3339Local(when + std::chrono::milliseconds(999)), "2024-03-02T19:05:09Z");
}

TEST(ClnErr, NewTextIsMessageTagAndTime) {
  ZoneScope zone("<-05>5");
  Err err = NewClnErr("abc123", "Something failed");
  ASSERT_TRUE(err);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err->text, m,
                               std::regex(R"(Something failed - abc123 - (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)-05:00)")))
      << err->text;
}

TEST(ClnErr, TracingAddsOneLinePerLevel) {
  Err first = NewClnErr("tag001", "disk full");
  // The inner call runs first, so the lines read from the place of failure outwards.
  Err traced = TraceIfErr(TraceIfErr(first, "tag002", "Saving file"), "tag003", "Handling request");
  ASSERT_TRUE(traced);
  EXPECT_EQ(traced->text, first->text + "\n>Saving file - tag002\n>Handling request - tag003");
  // The original keeps its own text.
  EXPECT_EQ(first->text.find('\n'), std::string::npos);
}

TEST(ClnErr, NoErrorStaysNone) {
  EXPECT_FALSE(TraceIfErr(std::nullopt, "tag002", "Saving file"));
  EXPECT_FALSE(ErrIfErr("tag004", Err{}));
  EXPECT_FALSE(ErrIfErr("tag004", std::optional<std::string>{}));
  EXPECT_FALSE(ErrIfErr("tag004", boost::system::error_code{}));
}

TEST(ClnErr, ErrIfErrStartsANewTraceFromTheText) {
  ZoneScope zone("UTC0");
  Err wrapped = ErrIfErr("tag005", std::optional<std::string>("unexpected end of input"));
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(std::regex_match(wrapped->text, std::regex(R"(unexpected end of input - tag005 - \S+Z)")))
      << wrapped->text;

  Err inner = NewClnErr("tag006", "inner");
  Err again = ErrIfErr("tag007", inner);
  ASSERT_TRUE(again);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves out
  // the changing time.
  EXPECT_EQ(again->text.rfind(inner->text + " - tag007 - ", 0), 0u) << again->text;

  Err coded = ErrIfErr("tag008", std::make_error_code(std::errc::permission_denied));
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->text.rfind("Permission denied - tag008 - ", 0), 0u) << coded->text;
}

}  // namespace
}  // namespace bx::support
