// Base64 (RFC 4648): the standard and the URL-safe alphabet, with or without "=" padding, in one codec.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bx::support {

enum class Base64Alphabet { standard, url };

struct Base64Form {
  Base64Alphabet alphabet = Base64Alphabet::standard;
  bool padding = true;
};

inline constexpr Base64Form kBase64Std{Base64Alphabet::standard, true};
inline constexpr Base64Form kBase64RawStd{Base64Alphabet::standard, false};
inline constexpr Base64Form kBase64Url{Base64Alphabet::url, true};
inline constexpr Base64Form kBase64RawUrl{Base64Alphabet::url, false};

std::string Base64Encode(std::string_view bytes, Base64Form form = kBase64Std);

struct Base64Decoded {
  std::string bytes;
  std::optional<std::string> error;  // "illegal base64 data at input byte N"
};

// Strict: a character outside the form's alphabet (with padding: "=" anywhere but the end of the last group,
// without padding: any "=") or a length that cannot end a group is an error naming the first bad byte.
// Bits left over in the last character are ignored.
Base64Decoded Base64Decode(std::string_view text, Base64Form form = kBase64Std);

}  // namespace bx::support
