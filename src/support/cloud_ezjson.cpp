/*
 * Converts between JSON text and a tree of Value objects, and reads typed values out of such a
 * tree by a path of keys. Decode and DecodeStr feed Boost.JSON's incremental parser, whose events
 * Builder assembles on a stack of open containers; Decoded then checks that a complete object came
 * out. Byteify goes the other way through WriteValue. The typed getters share FindInterface, which
 * walks the parent objects with GetMap and leaves the type check to its caller. Failures come back
 * as the err of a Result, each with a short tag naming the place it arose.
 */
#include "support/cloud_ezjson.hpp"

#include "support/json_writer.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <exception>
#include <optional>

namespace bx::support::cloud {

namespace {

// Far deeper than any document we read; it bounds the recursion in copying, writing and destroying values
// that come from outside.
constexpr std::size_t kMaxDepth = 256;
// Bytes read from a stream per step of the parser.
constexpr std::size_t kReadChunk = 4096;

// Takes the place of a null object in GetMap. It is static because GetMap can return its address.
const Object& EmptyObject() {
  static const Object empty;
  return empty;
}

// Turns parser events into a Value; numbers arrive as the characters of their literal.
class Builder {
 public:
  // The parser reads these four limits from its handler. The largest size_t sets no bound, so
  // nesting depth is what ParseOptions limits.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  using ec_t = boost::system::error_code;
  using sv_t = boost::json::string_view;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) {
    stack_.push_back(Frame{true, {}, {}, {}});
    return true;
  }
  // The finished object is moved out before its frame is popped, since popping destroys the frame.
  // Emit then sees the enclosing container on top, or an empty stack for the root.
  bool on_object_end(std::size_t, ec_t&) {
    Object object = std::move(stack_.back().object);
    stack_.pop_back();
    Emit(std::move(object));
    return true;
  }
  bool on_array_begin(ec_t&) {
    stack_.push_back(Frame{false, {}, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    Array array = std::move(stack_.back().array);
    stack_.pop_back();
    Emit(std::move(array));
    return true;
  }
  // A key, string or number may arrive in pieces, for instance when it crosses a read chunk. The
  // parts gather in text_, and the closing event brings the last piece, which must be appended
  // too.
  bool on_key_part(sv_t s, std::size_t, ec_t&) { return Append(s); }
  bool on_key(sv_t s, std::size_t, ec_t&) {
    Append(s);
    // The key waits in its own frame until the value is complete, so a nested object with keys of
    // its own cannot overwrite it.
    stack_.back().key = Take();
    return true;
  }
  bool on_string_part(sv_t s, std::size_t, ec_t&) { return Append(s); }
  bool on_string(sv_t s, std::size_t, ec_t&) {
    Append(s);
    Emit(Take());
    return true;
  }
  bool on_number_part(sv_t s, ec_t&) { return Append(s); }
  // The converted number is ignored and its characters are kept: 1.0 stays "1.0", and an integer
  // too long for 64 bits loses no digits.
  bool on_int64(std::int64_t, sv_t s, ec_t&) { return EmitNumber(s); }
  bool on_uint64(std::uint64_t, sv_t s, ec_t&) { return EmitNumber(s); }
  bool on_double(double, sv_t s, ec_t&) { return EmitNumber(s); }
  bool on_bool(bool b, ec_t&) {
    Emit(b);
    return true;
  }
  bool on_null(ec_t&) {
    Emit(nullptr);
    return true;
  }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

  std::optional<Value>& root() { return root_; }

 private:
  // A container whose end has not been seen. is_object tells which of object and array is being
  // filled; key is used for objects alone.
  struct Frame {
    bool is_object;
    Object object;
    Array array;
    std::string key;
  };

  bool Append(sv_t s) {
    text_.append(s.data(), s.size());
    return true;
  }
  std::string Take() {
    std::string taken = std::move(text_);
    // A moved-from string has unspecified contents, so it is cleared before the next token appends
    // to it.
    text_.clear();
    return taken;
  }
  bool EmitNumber(sv_t s) {
    Append(s);
    Emit(Number{Take()});
    return true;
  }
  // Places a finished value where it belongs. For {"a":[1]}, the 1 goes into the array, the array
  // goes under "a" when it closes, and the outer object becomes the root.
  void Emit(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
    } else if (Frame& top = stack_.back(); top.is_object) {
      // A repeated key keeps its last value: {"a":1,"a":2} gives 2.
      top.object.insert_or_assign(std::move(top.key), std::move(value));
    } else {
      top.array.push_back(std::move(value));
    }
  }

  std::vector<Frame> stack_;
  std::string text_;
  std::optional<Value> root_;
};

using Parser = boost::json::basic_parser<Builder>;

boost::json::parse_options ParseOptions() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

// Failure is tested first, so the parser's own message wins over the general "incomplete JSON".
// The object is moved out of the parser, so this can be called once per parse.
Result<Object> Decoded(Parser& parser, const std::optional<std::string>& failure) {
  constexpr std::string_view tag = "w75lxygi4w";
  if (failure) return {{}, ErrIfErr(tag, failure)};
  std::optional<Value>& root = parser.handler().root();
  if (!parser.done() || !root) return {{}, ErrIfErr(tag, std::optional<std::string>("incomplete JSON"))};
  Object* object = std::get_if<Object>(&root->kind);
  if (!object) {
    std::string text = "JSON value is ";
    text.append(TypeName(*root)).append(", not an object");
    return {{}, ErrIfErr(tag, std::optional<std::string>(text))};
  }
  return {std::move(*object), std::nullopt};
}

// A JSON number: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    // A leading zero ends the integer part: for "01" the scan stops at index 1 of 2 and the last
    // comparison rejects it.
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The shortest text that reads back as the same double, used in error messages; infinities and NaN
// come out as words.
std::string Shortest(double d) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  return ec == std::errc{} ? std::string(buffer, end) : std::string("?");
}

// Writes the value; the text of the first value JSON cannot hold, if any.
std::optional<std::string> WriteValue(JsonWriter& writer, const Value& value) {
  // Recurses through arrays and objects and stops at the first failure, leaving containers open in
  // the writer, so its text must then be discarded.
  struct Visitor {
    JsonWriter& writer;
    std::optional<std::string> operator()(std::nullptr_t) const {
      writer.Null();
      return std::nullopt;
    }
    std::optional<std::string> operator()(bool b) const {
      writer.Bool(b);
      return std::nullopt;
    }
    std::optional<std::string> operator()(const std::string& s) const {
      writer.String(s);
      return std::nullopt;
    }
    std::optional<std::string> operator()(const Number& n) const {
      // The literal is written as it stands, so it is checked first; an empty one, "1." or "01"
      // would break the document.
      if (!IsJsonNumber(n.literal)) return "invalid number literal \"" + n.literal + "\"";
      writer.NumberLiteral(n.literal);
      return std::nullopt;
    }
    std::optional<std::string> operator()(std::int64_t i) const {
      writer.Int64(i);
      return std::nullopt;
    }
    std::optional<std::string> operator()(double d) const {
      if (!std::isfinite(d)) return "unsupported value: " + Shortest(d);
      writer.Double(d);
      return std::nullopt;
    }
    std::optional<std::string> operator()(const Array& array) const {
      writer.BeginArray();
      for (const Value& item : array) {
        if (auto failure = WriteValue(writer, item)) return failure;
      }
      writer.EndArray();
      return std::nullopt;
    }
    std::optional<std::string> operator()(const Object& object) const {
      writer.BeginObject();
      for (const auto& [key, item] : object) {
        writer.Key(key);
        if (auto failure = WriteValue(writer, item)) return failure;
      }
      writer.EndObject();
      return std::nullopt;
    }
  };
  return std::visit(Visitor{writer}, value.kind);
}

// The member at the end of the path; null with the error on failure.
Result<const Value*> FindInterface(const Object* object, const Path& path) {
  if (path.empty()) return {nullptr, NewClnErr("v6v3ai", "Path is required")};
  // The path is known not to be empty here, so end() - 1 is valid. For a, b, c the parents are a
  // and b; for a single key they are empty and GetMap returns the object itself.
  Path parents(path.begin(), path.end() - 1);
  auto [parent, err] = GetMap(object, parents);
  if (err) return {nullptr, TraceIfErr(err, "tmt0h6", "Getting interface.")};
  auto member = parent->find(path.back());
  if (member == parent->end()) return {nullptr, NewClnErr("gfj3n4", path.back() + " does not exist.")};
  // Points into the caller's tree, so it holds only while that member exists.
  return {&member->second, std::nullopt};
}

}  // namespace

std::string_view TypeName(const Value& value) {
  // Indexed by the variant's position, so the order must match the alternatives of Value's kind.
  static constexpr std::string_view names[] = {"null",  "bool",   "string", "number",
                                               "int64", "double", "array",  "object"};
  return names[value.kind.index()];
}

Result<Object> Decode(std::istream& reader) {
  try {
    Parser parser(ParseOptions());
    boost::system::error_code ec;
    char buffer[kReadChunk];
    while (!parser.done()) {
      reader.read(buffer, sizeof buffer);
      auto got = static_cast<std::size_t>(reader.gcount());
      // A short last read is still parsed; the read after it gets nothing and lands here. The
      // empty final write tells the parser that no more input follows, which completes a finished
      // document and turns a truncated one into an error.
      if (got == 0) {
        if (reader.bad()) return Decoded(parser, std::string("read error"));
        parser.write_some(false, buffer, 0, ec);
        break;
      }
      parser.write_some(true, buffer, got, ec);
      if (ec) break;
    }
    return Decoded(parser, ec ? std::optional<std::string>(ec.message()) : std::nullopt);
  } catch (const std::exception& e) {
    return {{}, ErrIfErr("w75lxygi4w", std::optional<std::string>(e.what()))};
  }
}

Result<Object> DecodeStr(std::string_view text) {
  try {
    Parser parser(ParseOptions());
    boost::system::error_code ec;
    // The whole text is passed as the final piece, so input that ends early is an error at once.
    parser.write_some(false, text.data(), text.size(), ec);
    return Decoded(parser, ec ? std::optional<std::string>(ec.message()) : std::nullopt);
  } catch (const std::exception& e) {
    return {{}, ErrIfErr("w75lxygi4w", std::optional<std::string>(e.what()))};
  }
}

Result<std::string> Byteify(const Object& object, bool pretty) {
  std::string_view tag = pretty ? "awuw6r" : "y9xl0j";
  try {
    JsonStyle style;
    style.indent = pretty;
    style.indent_text = "\t";
    JsonWriter writer(style);
    if (auto failure = WriteValue(writer, Value(object))) return {{}, ErrIfErr(tag, failure)};
    return {writer.take(), std::nullopt};
  } catch (const std::exception& e) {
    return {{}, ErrIfErr(tag, std::optional<std::string>(e.what()))};
  }
}

// Each key must lead to an object. An empty path gives the object itself, and a null object counts
// as empty. The result points into the caller's tree.
Result<const Object*> GetMap(const Object* object, const Path& path) {
  const Object* current = object ? object : &EmptyObject();
  for (const std::string& key : path) {
    auto member = current->find(key);
    if (member == current->end()) return {nullptr, NewClnErr("d2v0h1", key + " does not exist")};
    current = member->second.get_if<Object>();
    if (!current) return {nullptr, NewClnErr("j3tprh", key + " not a map")};
  }
  return {current, std::nullopt};
}

Result<Value> GetInterface(const Object* object, const Path& path) {
  auto [found, err] = FindInterface(object, path);
  // On failure the value is an empty string, not null, so err has to be checked first.
  if (err) return {Value(std::string()), err};
  return {*found, std::nullopt};
}

Result<bool> GetBool(const Object* object, const Path& path) {
  auto [found, err] = FindInterface(object, path);
  if (err) return {false, TraceIfErr(err, "cdqmrr", "Getting bool.")};
  // No conversion is made: the string "true" or the number 1 is an error.
  const bool* b = found->get_if<bool>();
  if (!b) return {false, NewClnErr("z44u2v", path.back() + " is not a bool")};
  return {*b, std::nullopt};
}

Result<std::string> GetString(const Object* object, const Path& path) {
  auto [found, err] = FindInterface(object, path);
  if (err) return {{}, TraceIfErr(err, "l1752e", "Getting string")};
  const std::string* s = found->get_if<std::string>();
  if (!s) return {{}, NewClnErr("mu3n13", path.back() + " is not a string")};
  return {*s, std::nullopt};
}

Result<std::int64_t> GetInt64(const Object* object, const Path& path) {
  auto [found, err] = FindInterface(object, path);
  if (err) return {0, TraceIfErr(err, "tgldgx", "Getting int64")};
  auto converted = IfaceToInt64(*found);
  // IfaceToInt64 does not know the path, so the key is added to the error here.
  if (converted.err) return {0, TraceIfErr(converted.err, "rtoumf", "Key is " + path.back())};
  return converted;
}

Result<std::int64_t> IfaceToInt64(const Value& value) {
  if (const auto* i = value.get_if<std::int64_t>()) return {*i, std::nullopt};
  if (const auto* n = value.get_if<Number>()) {
    std::int64_t parsed = 0;
    const char* begin = n->literal.data();
    const char* end = begin + n->literal.size();
    auto [stop, ec] = std::from_chars(begin, end, parsed);
    // The whole literal must be consumed: "12.0" and "1e3" stop early and are refused, and
    // 9223372036854775808 is out of range. A stored double 12.0, by contrast, is accepted below.
    if (ec != std::errc{} || stop != end || begin == end) {
      return {0, NewClnErr("g2lcfi", "json.Number is not a int64.")};
    }
    return {parsed, std::nullopt};
  }
  if (const auto* d = value.get_if<double>()) {
    // 2^63 is exact as a double; every whole double below it in magnitude fits an int64.
    constexpr double kLimit = 9223372036854775808.0;
    // The range is tested before the cast, because casting a double outside int64 is undefined.
    // The lower bound is included, as -2^63 fits; the upper is not, as 2^63 does not. 12.5 fails
    // the trunc test.
    if (std::isfinite(*d) && *d == std::trunc(*d) && *d >= -kLimit && *d < kLimit) {
      auto whole = static_cast<std::int64_t>(*d);
      if (static_cast<double>(whole) == *d) return {whole, std::nullopt};
    }
    return {0, NewClnErr("jbx4yo", "json.Number is out of range: " + Shortest(*d))};
  }
  std::string text = "value is type ";
  text.append(TypeName(value)).append(", not an 40.");
  return {0, NewClnErr("wc7epu", text)};
}

// The value is false on failure too, so only err tells a wrong type from a stored false.
Result<bool> IfaceToBool(const Value& value) {
  if (const bool* b = value.get_if<bool>()) return {*b, std::nullopt};
  return {false, NewClnErr("dsb59k", "not a bool")};
}

Result<std::string> IfaceToString(const Value& value) {
  if (const auto* s = value.get_if<std::string>()) return {*s, std::nullopt};
  return {{}, NewClnErr("wrst3z", "not a string")};
}

}  // namespace bx::support::cloud
