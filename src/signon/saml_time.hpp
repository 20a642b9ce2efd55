// The SAML clock: the skew and age limits of a response, an injectable clock, and the xs:dateTime reader.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace bx::signon {

using SamlClock = std::chrono::system_clock;

// Both ways: an IdP's clock a few minutes off is common, and the whole window (age, skew, skew) stays under
// ten minutes, which bounds how long the replay cache keeps an assertion.
inline constexpr std::chrono::seconds kSamlClockSkew{180};
// An IdP's page posts within seconds; 180 s leaves room for a page without script that the user submits.
inline constexpr std::chrono::seconds kSamlResponseMaxAge{180};

// The time of the ACS's checks; tests replace it (null restores the system clock).
using SamlNowFn = std::function<SamlClock::time_point()>;
void SetSamlClock(SamlNowFn clock);
SamlClock::time_point SamlNow();

// xs:dateTime: YYYY-MM-DDThh:mm:ss, any number of fraction digits, then "Z", an offset of at most 14 hours
// or nothing (read as UTC). "24:00:00" is the next day's midnight. Anything else is none.
std::optional<SamlClock::time_point> ParseXsDateTime(std::string_view text);

}  // namespace bx::signon
