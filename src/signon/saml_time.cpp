/*
 * Supplies the current time from a replaceable clock and reads xs:dateTime text into time points.
 * The clock is a shared pointer in an atomic, so it can be replaced while other threads ask for
 * the time. The reader checks the 19 fixed characters, then an optional fraction and an optional
 * zone, and refuses text with anything left over.
 */
#include "signon/saml_time.hpp"

#include <atomic>
#include <memory>

namespace bx::signon {

namespace {

// Null, also the initial state, stands for the system clock.
std::atomic<std::shared_ptr<const SamlNowFn>> samlClock;

// Exactly count digits at text[at...]; -1 when any is not a digit.
int Digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

void SetSamlClock(SamlNowFn clock) {
  // An empty function is stored as null, so SamlNow never calls one.
  samlClock.store(clock ? std::make_shared<const SamlNowFn>(std::move(clock)) : nullptr);
}

SamlClock::time_point SamlNow() {
  // The local pointer keeps the function alive during the call, even if another thread replaces
  // the clock meanwhile.
  std::shared_ptr<const SamlNowFn> clock = samlClock.load();
  return clock ? (*clock)() : SamlClock::now();
}

std::optional<SamlClock::time_point> ParseXsDateTime(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDThh:mm:ss is 19 characters.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  const int yearValue = Digits(text, 0, 4), monthValue = Digits(text, 5, 2), dayValue = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  // Digits gives -1 for a non-digit, so this catches malformed fields and the year 0000 together.
  if (yearValue < 1 || monthValue < 0 || dayValue < 0 || hour < 0 || minute < 0 || second < 0)
    return std::nullopt;
  const year_month_day date{year(yearValue), month(static_cast<unsigned>(monthValue)),
                            day(static_cast<unsigned>(dayValue))};
  // The calendar check refuses days such as 2023-02-29. Second 60 is refused as well, so a leap
  // second does not parse.
  if (!date.ok() || minute > 59 || second > 59) return std::nullopt;
  if (hour > 24) return std::nullopt;

  std::size_t at = 19;
  nanoseconds fraction{0};
  bool fractionNonZero = false;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t first = at;
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (scale > 0) {
        // In ".5" the digit adds 5 * 100,000,000 ns, which is 500 ms. After nine digits the scale
        // is 0, and further ones are read but add nothing.
        fraction += nanoseconds((text[at] - '0') * scale);
        scale /= 10;
      }
      // Dropped digits still count here, so "24:00:00.0000000001" is refused.
      fractionNonZero = fractionNonZero || text[at] != '0';
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  if (hour == 24 && (minute != 0 || second != 0 || fractionNonZero)) return std::nullopt;

  minutes offset{0};
  if (at < text.size()) {
    if (text[at] == 'Z') {
      ++at;
    } else if (text[at] == '+' || text[at] == '-') {
      // In "+02:00" the hours start one past the sign, the colon is at three and the minutes at
      // four. Digits checks the bounds, so a cut-off zone gives -1.
      const int offsetHours = Digits(text, at + 1, 2), offsetMinutes = Digits(text, at + 4, 2);
      if (offsetHours < 0 || offsetMinutes < 0 || at + 3 >= text.size() || text[at + 3] != ':' ||
          offsetMinutes > 59 || offsetHours * 60 + offsetMinutes > 14 * 60)
        return std::nullopt;
      offset = minutes(offsetHours * 60 + offsetMinutes);
      if (text[at] == '-') offset = -offset;
      at += 6;
    } else {
      return std::nullopt;
    }
  }
  if (at != text.size()) return std::nullopt;

  const sys_days days{date};
  // Local time is ahead of UTC by the offset, hence the minus: 10:00:00+02:00 becomes 08:00:00
  // UTC.
  const seconds whole = days.time_since_epoch() + hours(hour) + minutes(minute) + seconds(second) - offset;
  // The clock counts nanoseconds in 64 bits, about 292 years either side of 1970; a time outside that (and a
  // second's room for the fraction) cannot be held, so it is refused rather than wrapped.
  constexpr seconds kClockReach = duration_cast<seconds>(SamlClock::duration::max()) - seconds(1);
  if (whole > kClockReach || whole < -kClockReach) return std::nullopt;
  return SamlClock::time_point(duration_cast<SamlClock::duration>(whole) + fraction);
}

}  // namespace bx::signon
