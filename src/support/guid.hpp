// GUID text (RFC 4122) to its 16 bytes and back. The report file names and the SAML message ids read it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bx::support {

using Guid = std::array<std::uint8_t, 16>;

namespace guid_detail {

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens exactly at 8, 13, 18 and 23 when `hyphens`.
inline std::optional<Guid> ParseDigits(std::string_view text, bool hyphens) {
  Guid guid{};
  std::size_t at = 0;
  for (std::size_t byte = 0; byte < guid.size(); ++byte) {
    if (hyphens && (at == 8 || at == 13 || at == 18 || at == 23)) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
    const int high = HexValue(text[at]);
    const int low = HexValue(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    guid[byte] = static_cast<std::uint8_t>(high * 16 + low);
    at += 2;
  }
  return guid;
}

inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace guid_detail

// The forms, told apart by length: 36 characters with hyphens, 32 hex digits, the 36-character form in braces,
// and "urn:uuid:" (any case) before the 36-character form. Hex digits in either case.
inline std::optional<Guid> ParseGuid(std::string_view text) {
  switch (text.size()) {
    case 36:
      return guid_detail::ParseDigits(text, true);
    case 32:
      return guid_detail::ParseDigits(text, false);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return guid_detail::ParseDigits(text.substr(1, 36), true);
    case 45:
      if (!guid_detail::StartsWithNoCase(text, "urn:uuid:")) return std::nullopt;
      return guid_detail::ParseDigits(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

// The canonical form: 36 lower-case characters with hyphens.
inline std::string FormatGuid(const Guid& guid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t byte = 0; byte < guid.size(); ++byte) {
    if (byte == 4 || byte == 6 || byte == 8 || byte == 10) text.push_back('-');
    text.push_back(kDigits[guid[byte] >> 4]);
    text.push_back(kDigits[guid[byte] & 0x0f]);
  }
  return text;
}

}  // namespace bx::support
