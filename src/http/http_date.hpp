// HTTP dates: the IMF-fixdate form written ("Sun, 06 Nov 1994 08:49:37 GMT") and all three forms read.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace bx::http {

inline constexpr std::size_t kHttpDateSize = 29;

// Writes the date into out (no terminating NUL needed by callers) and gives its length; no allocation.
std::size_t FormatHttpDate(std::time_t time, char (&out)[40]);
std::string HttpDate(std::time_t time);
// -1 when the text is none of the three forms.
std::time_t ParseHttpDate(std::string_view text);

}  // namespace bx::http
