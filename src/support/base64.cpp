#include "support/base64.hpp"

#include <array>
#include <cstdint>

namespace bx::support {

namespace {

constexpr std::string_view kStdChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable MakeTable(std::string_view chars) {
  DecodeTable table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < chars.size(); ++i) table[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kStdTable = MakeTable(kStdChars);
constexpr DecodeTable kUrlTable = MakeTable(kUrlChars);

std::optional<std::string> Corrupt(std::size_t at) {
  return "illegal base64 data at input byte " + std::to_string(at);
}

// Writes the bytes of a group holding `count` sextets (2, 3 or 4) accumulated in `bits`; returns the end.
char* Flush(char* to, std::uint32_t bits, int count) {
  if (count == 4) {
    to[0] = static_cast<char>(bits >> 16);
    to[1] = static_cast<char>(bits >> 8);
    to[2] = static_cast<char>(bits);
    return to + 3;
  }
  if (count == 3) {
    bits >>= 2;
    to[0] = static_cast<char>(bits >> 8);
    to[1] = static_cast<char>(bits);
    return to + 2;
  }
  if (count == 2) {
    to[0] = static_cast<char>(bits >> 4);
    return to + 1;
  }
  return to;
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Form form) {
  std::string_view chars = form.alphabet == Base64Alphabet::url ? kUrlChars : kStdChars;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Whole groups written through a pointer: a file chunk is 200 KiB, and four push_backs per group cost more
  // than the coding itself.
  out.resize(bytes.size() / 3 * 4);
  char* to = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t bits = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                         static_cast<unsigned char>(bytes[i + 2]);
    to[0] = chars[bits >> 18 & 63];
    to[1] = chars[bits >> 12 & 63];
    to[2] = chars[bits >> 6 & 63];
    to[3] = chars[bits & 63];
    to += 4;
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t bits = static_cast<unsigned char>(bytes[i]) << 16;
  if (rest == 2) bits |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  out.push_back(chars[bits >> 18 & 63]);
  out.push_back(chars[bits >> 12 & 63]);
  if (rest == 2) out.push_back(chars[bits >> 6 & 63]);
  if (form.padding) out.append(rest == 2 ? "=" : "==");
  return out;
}

Base64Decoded Base64Decode(std::string_view text, Base64Form form) {
  Base64Decoded result;
  result.error = Base64DecodeTo(text, form, result.bytes);
  if (result.error) result.bytes.clear();
  return result;
}

std::optional<std::string> Base64DecodeTo(std::string_view text, Base64Form form, std::string& out) {
  const DecodeTable& table = form.alphabet == Base64Alphabet::url ? kUrlTable : kStdTable;
  // Room for the most the text can hold (three bytes per four characters, two for a last part group), written
  // through a pointer and cut to what was written at the end.
  out.clear();
  out.resize(text.size() / 4 * 3 + 2);
  char* const begin = out.data();
  char* to = begin;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Whole groups of four alphabet characters, the bulk of any text, skip the checks below. A group with
    // anything else in it (padding, a line break, a wrong byte) goes the careful way, which starts at the same
    // group boundary and so finds the same faults at the same positions; the fast way resumes after it.
    for (; i + 4 <= n; i += 4, to += 3) {
      const int a = table[static_cast<unsigned char>(text[i])];
      const int b = table[static_cast<unsigned char>(text[i + 1])];
      const int c = table[static_cast<unsigned char>(text[i + 2])];
      const int d = table[static_cast<unsigned char>(text[i + 3])];
      if ((a | b | c | d) < 0) break;
      const std::uint32_t bits = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
      to[0] = static_cast<char>(bits >> 16);
      to[1] = static_cast<char>(bits >> 8);
      to[2] = static_cast<char>(bits);
    }
    if (i >= n) break;
    std::size_t start = i;
    std::size_t last = i;  // the group's last character so far
    std::uint32_t bits = 0;
    int count = 0;
    while (count < 4 && i < n) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (form.skip_line_breaks && (c == '\r' || c == '\n')) {
        ++i;
        if (count == 0) start = i;
        continue;
      }
      if (c == '=' && form.padding) {
        // "=" may stand only for the third and fourth or the fourth sextet of the final group.
        if (count < 2) return Corrupt(i);
        std::size_t needed = static_cast<std::size_t>(4 - count);
        for (std::size_t k = 0; k < needed; ++k) {
          if (i + k >= n) return Corrupt(start);
          if (text[i + k] != '=') return Corrupt(i + k);
        }
        if (i + needed != n) return Corrupt(i + needed);
        to = Flush(to, bits, count);
        out.resize(static_cast<std::size_t>(to - begin));
        return std::nullopt;
      }
      std::int8_t value = table[c];
      if (value < 0) return Corrupt(i);
      bits = bits << 6 | static_cast<std::uint32_t>(value);
      last = i;
      ++count;
      ++i;
    }
    if (count == 0) break;  // only line breaks after the last group
    if (count < 4) {
      // The input ended inside a group: one sextet is never a byte, and the padded form needs its "=".
      if (count == 1 || form.padding) return Corrupt(start);
      const std::uint32_t spare = count == 2 ? 0xf : 0x3;
      if (form.zero_spare_bits && (bits & spare) != 0) return Corrupt(last);
    }
    to = Flush(to, bits, count);
  }
  out.resize(static_cast<std::size_t>(to - begin));
  return std::nullopt;
}

}  // namespace bx::support
