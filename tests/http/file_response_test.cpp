/*
 * Checks HTTP date conversion, Range header parsing and the choice of status and ranges for a file
 * answer. The first two tests call the date and range parsers on their own, while the last one
 * passes whole request headers to DecideFileAnswer. The range and decision tables share one file
 * size, and the dates turn around one modification time, so a row's expected numbers can be worked
 * out by hand.
 */
#include "http/file_response.hpp"
#include "http/http_date.hpp"

#include <gtest/gtest.h>

namespace bx::http {
namespace {

constexpr std::time_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// Offsets run from 0 to 999, so "bytes=900-" must resolve to start 900 and length 100.
constexpr std::uint64_t kSize = 1000;

TEST(HttpDate, WritesAndReadsTheThreeForms) {
  EXPECT_EQ(HttpDate(kModified), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), kModified);
  // The two-digit year 94 has to come out as 1994.
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), kModified);
  // This form names no zone and pads the day with a space. It must be read as GMT, or the result
  // would differ from kModified.
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), kModified);
  EXPECT_EQ(ParseHttpDate("yesterday"), -1);
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), -1);
}

// The return value tells well-formed from malformed, not satisfiable from unsatisfiable:
// "bytes=1000-" starts one past the last byte and gives true with no ranges. Both ends are
// inclusive, so 0-99 is 100 bytes, and a range past the end is cut: 990-2000 leaves 10 bytes.
TEST(ParseRange, Forms) {
  struct Case {
    const char* header;
    bool wellFormed;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // start, length
  };
  const Case cases[] = {
      {"bytes=0-99", true, {{0, 100}}},
      {"bytes=900-", true, {{900, 100}}},
      {"bytes=-100", true, {{900, 100}}},
      {"bytes=-5000", true, {{0, 1000}}},
      {"bytes=990-2000", true, {{990, 10}}},
      {"bytes=0-0, 10-19", true, {{0, 1}, {10, 10}}},
      {"bytes=1000-", true, {}},  // not satisfiable
      {"bytes=5-1", false, {}},
      {"bytes=abc", false, {}},
      {"items=0-1", false, {}},
      {"bytes=", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<ByteRange> ranges;
    EXPECT_EQ(ParseRange(c.header, kSize, ranges), c.wellFormed);
    if (!c.wellFormed) continue;
    ASSERT_EQ(ranges.size(), c.ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].start, c.ranges[i].first);
      EXPECT_EQ(ranges[i].length, c.ranges[i].second);
    }
  }
}

TEST(DecideFileAnswer, ConditionalsAndRanges) {
  using F = bhttp::field;
  using S = bhttp::status;
  // The second date is one second before the file's time, the smallest step an HTTP date can show,
  // so the rows pin the comparison at equality: a file changed exactly at the given time counts as
  // unmodified.
  const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT", before = "Sun, 06 Nov 1994 08:49:36 GMT";
  struct Case {
    const char* name;
    bhttp::verb method;
    std::vector<std::pair<F, std::string>> headers;
    S status;
    std::size_t ranges;
  };
  // A full 200 answer counts as one range, and 304, 412 and 416 as none. 0-999 twice asks for 2000
  // bytes of a 1000-byte file, so the answer is the whole file instead.
  const Case cases[] = {
      {"plain GET", bhttp::verb::get, {}, S::ok, 1},
      {"not modified since", bhttp::verb::get, {{F::if_modified_since, at}}, S::not_modified, 0},
      {"modified since", bhttp::verb::get, {{F::if_modified_since, before}}, S::ok, 1},
      {"HEAD not modified", bhttp::verb::head, {{F::if_modified_since, at}}, S::not_modified, 0},
      {"POST ignores if-modified-since", bhttp::verb::post, {{F::if_modified_since, at}}, S::ok, 1},
      {"unmodified since fails", bhttp::verb::get, {{F::if_unmodified_since, before}}, S::precondition_failed, 0},
      {"unmodified since holds", bhttp::verb::get, {{F::if_unmodified_since, at}}, S::ok, 1},
      {"if-none-match star", bhttp::verb::get, {{F::if_none_match, "*"}}, S::not_modified, 0},
      {"if-none-match other tag", bhttp::verb::get, {{F::if_none_match, "\"abc\""}}, S::ok, 1},
      {"if-none-match hides if-modified-since", bhttp::verb::get,
       {{F::if_none_match, "\"abc\""}, {F::if_modified_since, at}}, S::ok, 1},
      {"if-match other tag", bhttp::verb::get, {{F::if_match, "\"abc\""}}, S::precondition_failed, 0},
      {"one range", bhttp::verb::get, {{F::range, "bytes=0-9"}}, S::partial_content, 1},
      {"two ranges", bhttp::verb::get, {{F::range, "bytes=0-9,20-29"}}, S::partial_content, 2},
      {"range beyond the end", bhttp::verb::get, {{F::range, "bytes=5000-"}}, S::range_not_satisfiable, 0},
      {"malformed range ignored", bhttp::verb::get, {{F::range, "bytes=x-y"}}, S::ok, 1},
      {"overlaps adding up beyond the file", bhttp::verb::get, {{F::range, "bytes=0-999,0-999"}}, S::ok, 1},
      {"if-range date matches", bhttp::verb::get, {{F::range, "bytes=0-9"}, {F::if_range, at}}, S::partial_content, 1},
      {"if-range date differs", bhttp::verb::get, {{F::range, "bytes=0-9"}, {F::if_range, before}}, S::ok, 1},
      {"if-range tag never matches", bhttp::verb::get, {{F::range, "bytes=0-9"}, {F::if_range, "\"x\""}}, S::ok, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bhttp::request_header<> request;
    request.method(c.method);
    for (const auto& [field, value] : c.headers) request.set(field, value);
    FileDecision decision = DecideFileAnswer(request, kSize, kModified);
    EXPECT_EQ(decision.status, c.status);
    EXPECT_EQ(decision.ranges.size(), c.ranges);
  }
}

}  // namespace
}  // namespace bx::http
