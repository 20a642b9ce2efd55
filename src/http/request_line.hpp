// The request line's version where Beast refuses it (Beast takes HTTP/1.0 and HTTP/1.1 only): RFC 9112 reads a
// later HTTP/1 minor version as the highest one the server speaks, and wants 505 for another major version.
#pragma once

#include <cstddef>
#include <string_view>

namespace bx::http {

// Rewrites the version at the end of the line (without its CRLF) to "HTTP/1.1" where Beast would refuse it.
// Gives 10 * major + minor for a major version other than 1, for the 505 answer, and 0 otherwise (also when
// the line ends in no version at all, which Beast then refuses as before).
inline unsigned SettleRequestLineVersion(char* line, std::size_t size) {
  const std::string_view text(line, size);
  const std::size_t space = text.rfind(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view version = text.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7]))
    return 0;
  const auto major = static_cast<unsigned>(version[5] - '0');
  const auto minor = static_cast<unsigned>(version[7] - '0');
  if (major == 1 && minor <= 1) return 0;
  line[space + 1 + 5] = '1';
  line[space + 1 + 7] = '1';
  return major == 1 ? 0 : 10 * major + minor;
}

}  // namespace bx::http
