// The project's one JSON writer: compact, or indented (one tab or a given text per level, "key": value),
// strings escaped as JSON requires, numbers in the shortest digits that read back as the same double,
// laid out as ECMAScript writes numbers; integers written exactly.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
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

}  // namespace bx::support
