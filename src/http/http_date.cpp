/*
 * Converts between a time and the text of an HTTP date, in UTC both ways, so the server's time
 * zone has no effect. Writing takes the names from fixed English tables. Reading picks one of
 * three layouts by where the first comma stands, and accepts a date only if the layout covers the
 * whole trimmed text.
 */
#include "http/http_date.hpp"

#include "support/ascii.hpp"

#include <cstdio>

namespace bx::http {

namespace {

// Indexed by tm_wday, where 0 is Sunday; kMonths is indexed by tm_mon, where 0 is January, so the
// order must stay.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int monthIndex(std::string_view name) {
  for (int i = 0; i < 12; ++i)
    if (name == kMonths[i]) return i;
  return -1;
}

}  // namespace

std::size_t FormatHttpDate(std::time_t time, char (&out)[40]) {
  std::tm gmt{};
  gmtime_r(&time, &gmt);
  int n = std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[gmt.tm_wday], gmt.tm_mday,
                        kMonths[gmt.tm_mon], gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min, gmt.tm_sec);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string HttpDate(std::time_t time) {
  char text[40];
  // The call in the argument list fills text before the constructor copies from it.
  return std::string(text, FormatHttpDate(time, text));
}

std::time_t ParseHttpDate(std::string_view text) {
  // IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT",
  // asctime "Sun Nov  6 08:49:37 1994".
  std::string s(support::TrimBlanks(text));
  std::tm tm{};
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  auto valid = [&] {
    int m = monthIndex(month);
    // Second 60 is let through for a leap second; timegm carries it into the next minute.
    if (m < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    tm.tm_mon = m;
    tm.tm_mday = day;
    tm.tm_year = year - 1900;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return true;
  };
  std::size_t comma = s.find(',');
  if (comma == 3) {
    // %n is not counted among the 6 results; it stores how far the scan came. For "Sun, 06 Nov
    // 1994 08:49:37 GMT" that is 25, plus the 4 skipped bytes 29, the full length.
    if (std::sscanf(s.c_str() + 4, " %2d %3s %4d %2d:%2d:%2d GMT%n", &day, month, &year, &hour, &minute, &second,
                    &consumed) == 6 &&
        static_cast<std::size_t>(consumed) + 4 == s.size() && valid())
      return timegm(&tm);
    return -1;
  }
  if (comma != std::string::npos) {
    if (std::sscanf(s.c_str() + comma + 1, " %2d-%3s-%2d %2d:%2d:%2d GMT%n", &day, month, &year, &hour, &minute,
                    &second, &consumed) == 6 &&
        static_cast<std::size_t>(consumed) + comma + 1 == s.size()) {
      // 94 becomes 1994, 69 becomes 2069 and 70 becomes 1970; this must precede valid(), which
      // subtracts 1900.
      year += year < 70 ? 2000 : 1900;
      if (valid()) return timegm(&tm);
    }
    return -1;
  }
  char weekday[4] = {};
  if (std::sscanf(s.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", weekday, month, &day, &hour, &minute, &second, &year,
                  &consumed) == 7 &&
      static_cast<std::size_t>(consumed) == s.size() && valid())
    return timegm(&tm);
  return -1;
}

}  // namespace bx::http
