// Traced errors: error values whose text names the place that made them (a short fixed tag) and when, and
// gains one line per caller that passes them on.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace bx::support {

// Carries only its text: nothing refers back to the error it was made from.
struct ClnErr {
  std::string text;
};
using Err = std::optional<ClnErr>;

// "message - tag - 2024-03-02T14:05:09-05:00"
Err NewClnErr(std::string_view tag, std::string_view message);
// None for no error; else a new traced error with the tag and the error's text.
Err ErrIfErr(std::string_view tag, const Err& err);
Err ErrIfErr(std::string_view tag, const std::optional<std::string>& err);
Err ErrIfErr(std::string_view tag, const boost::system::error_code& err);
// None for no error; else the old text, a line feed, ">", the message, " - ", the tag.
Err TraceIfErr(const Err& err, std::string_view tag, std::string_view message);

// Local time as RFC 3339 with whole seconds and the zone offset ("Z" when the offset is zero).
std::string Rfc3339Local(std::chrono::system_clock::time_point when);

}  // namespace bx::support
