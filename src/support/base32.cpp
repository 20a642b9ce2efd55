/*
 * Encoding packs five bytes into a 40-bit block and cuts it into eight 5-bit characters, and
 * decoding reverses this, refusing malformed text as a whole.
 */
#include "support/base32.hpp"

namespace bx::support {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  for (std::size_t i = 0; i < bytes.size(); i += 5) {
    std::size_t n = std::min<std::size_t>(5, bytes.size() - i);
    unsigned long long block = 0;
    for (std::size_t j = 0; j < 5; ++j)
      block = (block << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    // Characters that carry data for n bytes: one byte, 8 bits, needs two, so "f" becomes "MY" and
    // six "=".
    static constexpr std::size_t kChars[] = {0, 2, 4, 5, 7, 8};
    for (std::size_t j = 0; j < 8; ++j)
      out.push_back(j < kChars[n] ? kAlphabet[(block >> (35 - 5 * j)) & 31] : '=');
  }
  return out;
}

std::optional<std::string> Base32Decode(std::string_view text) {
  if (text.size() % 8 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 8) {
    unsigned long long block = 0;
    std::size_t chars = 0;
    for (std::size_t j = 0; j < 8; ++j) {
      char c = text[i + j];
      int v;
      // Only capitals are accepted, and "=" only in the last group.
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      else if (c >= '2' && c <= '7') v = c - '2' + 26;
      else if (c == '=' && i + 8 == text.size()) v = -1;
      else return std::nullopt;
      if (v < 0) {
        // Once padding starts, the rest of the group must be padding too.
        for (std::size_t k = j; k < 8; ++k)
          if (text[i + k] != '=') return std::nullopt;
        break;
      }
      block |= static_cast<unsigned long long>(v) << (35 - 5 * j);
      ++chars;
    }
    // Whole bytes for each character count; 1, 3 and 6 come from no encoding and are refused.
    // Seven characters hold 35 bits: four bytes, with three spare bits ignored.
    static constexpr int kBytes[] = {0, -1, 1, -1, 2, 3, -1, 4, 5};
    int n = kBytes[chars];
    if (n < 0) return std::nullopt;
    for (int j = 0; j < n; ++j) out.push_back(static_cast<char>((block >> (32 - 8 * j)) & 0xff));
  }
  return out;
}

}  // namespace bx::support
