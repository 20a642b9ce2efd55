// Base64 (RFC 4648): the standard and the URL-safe alphabet, with or without "=" padding, in one codec.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bx::support {

enum class Base64Alphabet { standard, url };

struct Base64Form {
  Base64Alphabet alphabet = Base64Alphabet::standard;
  bool padding = true;
  // Decoding only: CR and LF are passed over wherever they stand (error positions still count them).
  bool skip_line_breaks = false;
  // Decoding only: the unused bits of the last character must be zero (RFC 4648 3.5), so that each byte
  // string has exactly one text and no change of a character can go unnoticed.
  bool zero_spare_bits = false;
};

inline constexpr Base64Form kBase64Std{Base64Alphabet::standard, true};
inline constexpr Base64Form kBase64RawStd{Base64Alphabet::standard, false};
inline constexpr Base64Form kBase64Url{Base64Alphabet::url, true};
inline constexpr Base64Form kBase64RawUrl{Base64Alphabet::url, false};
// Sign-on's sealed texts (business-tier blobs and protected states): URL-safe, no "=", line breaks skipped,
// spare bits zero. Encoding with it gives the same text as kBase64RawUrl.
inline constexpr Base64Form kBase64SignOn{Base64Alphabet::url, false, true, true};

std::string Base64Encode(std::string_view bytes, Base64Form form = kBase64Std);

// Room for the text of n bytes (the padded length; the unpadded forms need no more).
constexpr std::size_t Base64EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }
// Writes the text of bytes at out, which has room for Base64EncodedSize(bytes.size()), and gives its length:
// for a caller that places the text straight inside a larger one.
std::size_t Base64EncodeTo(std::string_view bytes, char* out, Base64Form form = kBase64Std);

struct Base64Decoded {
  std::string bytes;
  std::optional<std::string> error;  // "illegal base64 data at input byte N"
};

// Strict: a character outside the form's alphabet (with padding: "=" anywhere but the end of the last group,
// without padding: any "=") or a length that cannot end a group is an error naming the first bad byte.
// Bits left over in the last character are ignored unless the form says otherwise.
Base64Decoded Base64Decode(std::string_view text, Base64Form form = kBase64Std);

// Room for the bytes of a text of n characters.
constexpr std::size_t Base64DecodedSize(std::size_t n) { return n / 4 * 3 + 2; }
struct Base64DecodedTo {
  std::size_t count = 0;             // bytes written (those before the fault, when error is set)
  std::optional<std::string> error;  // as Base64Decode's
};
// Base64Decode into out, which has room for Base64DecodedSize(text.size()) bytes: for a caller that keeps
// its own buffer.
Base64DecodedTo Base64DecodeTo(std::string_view text, char* out, Base64Form form = kBase64Std);
// The same into out, which is resized to the bytes written and keeps its capacity, so that a caller decoding
// many texts reuses one buffer. Returns the error; out holds no meaningful bytes after one.
std::optional<std::string> Base64DecodeTo(std::string_view text, Base64Form form, std::string& out);

}  // namespace bx::support
