#include "support/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

// The fast way's tables: each character's sextet already in its place in the group's 24 bits, and a
// character outside the alphabet as a value above them, so one OR of four looks-ups both decodes a group and
// tells whether it was whole.
struct GroupTables {
  std::array<std::uint32_t, 256> at[4];
};
constexpr std::uint32_t kNotInAlphabet = 0x01000000;

constexpr GroupTables MakeGroupTables(std::string_view chars) {
  GroupTables tables{};
  for (int place = 0; place < 4; ++place)
    for (auto& entry : tables.at[place]) entry = kNotInAlphabet;
  for (std::size_t i = 0; i < chars.size(); ++i)
    for (int place = 0; place < 4; ++place)
      tables.at[place][static_cast<unsigned char>(chars[i])] = static_cast<std::uint32_t>(i) << (18 - 6 * place);
  return tables;
}

constexpr GroupTables kStdGroups = MakeGroupTables(kStdChars);
constexpr GroupTables kUrlGroups = MakeGroupTables(kUrlChars);

// Two characters for each 12 bits, so a group of three bytes takes two look-ups instead of four.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable MakePairTable(std::string_view chars) {
  PairTable table{};
  for (std::size_t bits = 0; bits < table.size(); ++bits) table[bits] = {chars[bits >> 6], chars[bits & 63]};
  return table;
}

constexpr PairTable kStdPairs = MakePairTable(kStdChars);
constexpr PairTable kUrlPairs = MakePairTable(kUrlChars);

#if defined(__x86_64__) && defined(__GNUC__)
#define BX_BASE64_AVX2 1

// 32 characters of the standard alphabet a turn while all 32 are in it (the nibble tables of Wojciech Mula's
// and Daniel Lemire's AVX2 decoder, as aklomp/base64 lays them out); gives how many characters it took, a
// multiple of 32. Each turn stores 32 bytes of which 24 count, so it stops 40 characters short of the end,
// where the room that Base64DecodedSize promises is still 30 bytes or more. What it leaves, the scalar way
// takes, with every fault found there.
__attribute__((target("avx2"))) std::size_t DecodeStandardAvx2(const char* text, std::size_t n, char* out) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack_shuffle = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5,
                                                4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t i = 0;
  for (; i + 40 <= n; i += 32, out += 24) {
    __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(chars, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(chars, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i eq_2f = _mm256_cmpeq_epi8(chars, mask_2f);
    chars = _mm256_add_epi8(chars, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles)));
    const __m256i pairs = _mm256_maddubs_epi16(chars, _mm256_set1_epi32(0x01400140));
    __m256i bytes = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, pack_shuffle), pack_lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  return i;
}

// 24 bytes to 32 characters of the standard alphabet a turn (the same authors' encoder); gives how many bytes
// it took, a multiple of 24. Each turn loads 32 bytes, so it stops 32 bytes short of the end.
__attribute__((target("avx2"))) std::size_t EncodeStandardAvx2(const char* bytes, std::size_t n, char* out) {
  // Each lane's 12 bytes, three to every 32-bit word (with one repeated), in the order the multiplies want.
  const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14, 15, 13, 14, 11, 12,
                                         10, 11, 8, 9, 7, 8, 5, 6, 4, 5);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                                           -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 24, out += 32) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
    // Bytes 0..11 to the low lane's words 1..3, bytes 12..23 to the high lane's words 0..2.
    in = _mm256_permutevar8x32_epi32(in, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)),
                                            _mm256_set1_epi32(0x04000040));
    const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)),
                                           _mm256_set1_epi32(0x01000010));
    const __m256i sextets = _mm256_or_si256(high, low);
    __m256i places = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    places = _mm256_sub_epi8(places, _mm256_cmpgt_epi8(sextets, _mm256_set1_epi8(25)));
    const __m256i chars = _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, places));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return i;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

std::string Corrupt(std::size_t at) { return "illegal base64 data at input byte " + std::to_string(at); }

// Writes the bytes of a group holding `count` sextets (2, 3 or 4) accumulated in `bits`; gives the end.
char* Flush(char* out, std::uint32_t bits, int count) {
  if (count == 4) {
    out[0] = static_cast<char>(bits >> 16);
    out[1] = static_cast<char>(bits >> 8);
    out[2] = static_cast<char>(bits);
    return out + 3;
  }
  if (count == 3) {
    bits >>= 2;
    out[0] = static_cast<char>(bits >> 8);
    out[1] = static_cast<char>(bits);
    return out + 2;
  }
  if (count == 2) {
    out[0] = static_cast<char>(bits >> 4);
    return out + 1;
  }
  return out;
}

}  // namespace

std::size_t Base64EncodeTo(std::string_view bytes, char* out, Base64Form form) {
  std::string_view chars = form.alphabet == Base64Alphabet::url ? kUrlChars : kStdChars;
  // Whole groups written through a pointer: a file chunk is 200 KiB, and four push_backs per group cost more
  // than the coding itself.
  const PairTable& pairs = form.alphabet == Base64Alphabet::url ? kUrlPairs : kStdPairs;
  char* to = out;
  std::size_t i = 0;
#ifdef BX_BASE64_AVX2
  if (form.alphabet == Base64Alphabet::standard && HasAvx2()) {
    i = EncodeStandardAvx2(bytes.data(), bytes.size(), to);
    to += i / 3 * 4;
  }
#endif
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t bits = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                         static_cast<unsigned char>(bytes[i + 2]);
    std::memcpy(to, pairs[bits >> 12].data(), 2);
    std::memcpy(to + 2, pairs[bits & 0xfff].data(), 2);
    to += 4;
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return static_cast<std::size_t>(to - out);
  std::uint32_t bits = static_cast<unsigned char>(bytes[i]) << 16;
  if (rest == 2) bits |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  *to++ = chars[bits >> 18 & 63];
  *to++ = chars[bits >> 12 & 63];
  if (rest == 2) *to++ = chars[bits >> 6 & 63];
  if (form.padding) {
    *to++ = '=';
    if (rest == 1) *to++ = '=';
  }
  return static_cast<std::size_t>(to - out);
}

std::string Base64Encode(std::string_view bytes, Base64Form form) {
  std::string out(Base64EncodedSize(bytes.size()), '\0');
  out.resize(Base64EncodeTo(bytes, out.data(), form));
  return out;
}

Base64DecodedTo Base64DecodeTo(std::string_view text, char* const out, Base64Form form) {
  const DecodeTable& table = form.alphabet == Base64Alphabet::url ? kUrlTable : kStdTable;
  const GroupTables& groups = form.alphabet == Base64Alphabet::url ? kUrlGroups : kStdGroups;
  char* to = out;
  auto fault = [&](std::size_t at) { return Base64DecodedTo{static_cast<std::size_t>(to - out), Corrupt(at)}; };
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Whole groups of four alphabet characters, the bulk of any text, skip the checks below. A group with
    // anything else in it (padding, a line break, a wrong byte) goes the careful way, which starts at the same
    // group boundary and so finds the same faults at the same positions; the fast way resumes after it.
#ifdef BX_BASE64_AVX2
    if (form.alphabet == Base64Alphabet::standard && HasAvx2()) {
      const std::size_t took = DecodeStandardAvx2(text.data() + i, n - i, to);
      i += took;
      to += took / 4 * 3;
    }
#endif
    for (; i + 4 <= n; i += 4, to += 3) {
      const std::uint32_t bits = groups.at[0][static_cast<unsigned char>(text[i])] |
                                 groups.at[1][static_cast<unsigned char>(text[i + 1])] |
                                 groups.at[2][static_cast<unsigned char>(text[i + 2])] |
                                 groups.at[3][static_cast<unsigned char>(text[i + 3])];
      if (bits >= kNotInAlphabet) break;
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
        if (count < 2) return fault(i);
        std::size_t needed = static_cast<std::size_t>(4 - count);
        for (std::size_t k = 0; k < needed; ++k) {
          if (i + k >= n) return fault(start);
          if (text[i + k] != '=') return fault(i + k);
        }
        if (i + needed != n) return fault(i + needed);
        to = Flush(to, bits, count);
        return {static_cast<std::size_t>(to - out), std::nullopt};
      }
      std::int8_t value = table[c];
      if (value < 0) return fault(i);
      bits = bits << 6 | static_cast<std::uint32_t>(value);
      last = i;
      ++count;
      ++i;
    }
    if (count == 0) break;  // only line breaks after the last group
    if (count < 4) {
      // The input ended inside a group: one sextet is never a byte, and the padded form needs its "=".
      if (count == 1 || form.padding) return fault(start);
      const std::uint32_t spare = count == 2 ? 0xf : 0x3;
      if (form.zero_spare_bits && (bits & spare) != 0) return fault(last);
    }
    to = Flush(to, bits, count);
  }
  return {static_cast<std::size_t>(to - out), std::nullopt};
}

Base64Decoded Base64Decode(std::string_view text, Base64Form form) {
  Base64Decoded result;
  result.bytes.resize(Base64DecodedSize(text.size()));
  Base64DecodedTo decoded = Base64DecodeTo(text, result.bytes.data(), form);
  if (decoded.error) return {{}, std::move(decoded.error)};
  result.bytes.resize(decoded.count);
  return result;
}

std::optional<std::string> Base64DecodeTo(std::string_view text, Base64Form form, std::string& out) {
  out.resize(Base64DecodedSize(text.size()));
  Base64DecodedTo decoded = Base64DecodeTo(text, out.data(), form);
  out.resize(decoded.count);
  return std::move(decoded.error);
}

}  // namespace bx::support
