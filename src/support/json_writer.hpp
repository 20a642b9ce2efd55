// The project's one JSON writer: compact, or indented (one tab or a given text per level, "key": value),
// strings escaped as JSON requires, numbers in the shortest digits that read back as the same double,
// laid out as ECMAScript writes numbers; integers written exactly.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace bx::support {

struct JsonStyle {
  bool indent = false;
  std::string indent_text = "\t";  // one per level
  std::string prefix;              // before every line after the first
  bool sort_keys = true;           // object members in ascending byte order; false keeps the value's own order
};

// Streaming writer: callers emit members in the order they want (it does not sort).
class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view text);
  void Bool(bool value);
  void Null();
  void Double(double value);
  void Int64(std::int64_t value);
  void Uint64(std::uint64_t value);
  void NumberLiteral(std::string_view literal);  // written unchanged
  void Value(const boost::json::value& value);   // a whole value, sorted by the style

  void Reserve(std::size_t bytes);  // room for the text to come
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Level;
  void BeforeValue();
  void BreakAndIndent();
  void Open(char bracket);
  void Close(char bracket);

  JsonStyle style_;
  std::string out_;
  std::string levels_;        // one byte per open container: '{' or '['
  std::string counts_;        // members written per open container (0 or 1: "has members")
  bool after_key_ = false;
};

std::string WriteJson(const boost::json::value& value, const JsonStyle& style = {});
// The ECMAScript Number-to-String layout of the shortest round-trip digits ("1e+21", "1e-7", "0.5"); -0 is "0".
// NaN and the infinities have no JSON form: they are written as null, as JSON.stringify does.
std::string FormatNumber(double value);
// Appends text as a JSON string literal with its quotes; each byte that is not part of well-formed UTF-8
// becomes \ufffd so the output is always valid JSON.
void AppendJsonString(std::string& out, std::string_view text);

// The most bytes the escaped form of n bytes takes (a \u escape of six for each byte).
constexpr std::size_t JsonEscapedRoom(std::size_t n) { return 6 * n; }
// AppendJsonString's escaping, without the quotes, of text from `at` to `stop` onto out, which has room for
// JsonEscapedRoom(stop - at) bytes; moves `at` on and gives the end of what was written. A UTF-8 sequence that
// begins before stop is written whole, so `at` may end past stop; its well-formedness is judged on the whole text.
char* WriteJsonStringPart(char* out, std::string_view text, std::size_t& at, std::size_t stop);

namespace detail {
// The bytes of a word that end a plain run: a control byte, the quote, the backslash, a byte of a multi-byte
// sequence. Only the lowest set bit is exact (a borrow may set bits above it, never below).
inline std::uint64_t StopBytes(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  return (word & kHigh) | ((word - 0x20 * kOnes) & ~word & kHigh) | has_zero(word ^ (0x22 * kOnes)) |
         has_zero(word ^ (0x5C * kOnes));
}
// The low `bytes` bytes of a word (8 or more: all).
constexpr std::uint64_t LowBytes(std::size_t bytes) { return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1; }
}  // namespace detail

// The longest text WriteShortJsonString takes, and the room it needs at out (a short text's word is stored
// whole, past the text's end).
inline constexpr std::size_t kShortJsonString = 16;
inline constexpr std::size_t kShortJsonStringRoom = kShortJsonString + 2;

// The string literal of a text of at most kShortJsonString bytes, quotes included, when each byte stands as it
// is (printable ASCII other than the quote and the backslash, nearly every key and short value): the end of
// what was written at out, which has kShortJsonStringRoom bytes of room. Null when a byte needs more; the bytes
// at out are then scratch. A call costs a fraction of WriteJsonStringPart's on such texts.
inline char* WriteShortJsonString(char* out, std::string_view text) {
  const std::size_t n = text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (n >= 8) {
    // The first and the last eight bytes, overlapping: every byte is the text's, so any stop is a real one.
    std::uint64_t first, last;
    std::memcpy(&first, p, 8);
    std::memcpy(&last, p + n - 8, 8);
    if ((detail::StopBytes(first) | detail::StopBytes(last)) != 0) return nullptr;
    out[0] = '"';
    std::memcpy(out + 1, &first, 8);
    std::memcpy(out + 1 + n - 8, &last, 8);
    out[n + 1] = '"';
    return out + n + 2;
  }
  // Fewer than eight bytes gathered into one word the same way; the zeros above them are masked off.
  std::uint64_t word = 0;
  if (n >= 4) {
    std::uint32_t low, high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    word = low | (std::uint64_t{high} << (8 * (n - 4)));
  } else if (n > 0) {
    word = std::uint64_t{p[0]} | (std::uint64_t{p[n / 2]} << (8 * (n / 2))) |
           (std::uint64_t{p[n - 1]} << (8 * (n - 1)));
  }
  if ((detail::StopBytes(word) & detail::LowBytes(n)) != 0) return nullptr;
  out[0] = '"';
  std::memcpy(out + 1, &word, 8);
  out[n + 1] = '"';
  return out + n + 2;
}

}  // namespace bx::support
