// Checked JSON access for documents from outside (business-tier replies, JWT parts, sign-on state, report
// descriptions): decode into a value whose numbers keep their literal digits, then read typed values by a
// path of keys. Every operation returns a traced error beside its result; none throws.
#pragma once

#include "support/errs.hpp"

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bx::support::cloud {

// A JSON number as the digits it was written with; never rounded through a double.
struct Number {
  std::string literal;
  friend bool operator==(const Number&, const Number&) = default;
};

struct Value;
using Object = std::map<std::string, Value, std::less<>>;  // a repeated key keeps its last value
using Array = std::vector<Value>;
using Path = std::vector<std::string>;

struct Value {
  // Decoding gives null, bool, string, Number, Array and Object; callers may also store int64 and double.
  using Kind = std::variant<std::nullptr_t, bool, std::string, Number, std::int64_t, double, Array, Object>;

  Value() : kind(nullptr) {}
  Value(std::nullptr_t) : kind(nullptr) {}
  Value(bool b) : kind(b) {}
  Value(std::string s) : kind(std::move(s)) {}
  Value(const char* s) : kind(std::string(s)) {}
  Value(Number n) : kind(std::move(n)) {}
  Value(std::int64_t i) : kind(i) {}
  Value(int i) : kind(std::int64_t{i}) {}
  Value(double d) : kind(d) {}
  Value(Array a) : kind(std::move(a)) {}
  Value(Object o) : kind(std::move(o)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&kind);
  }
  friend bool operator==(const Value&, const Value&) = default;

  Kind kind;
};

// The type's name as used in error texts: "null", "bool", "string", "number", "int64", "double", "array",
// "object".
std::string_view TypeName(const Value& value);

template <class T>
struct Result {
  T value{};
  Err err;
};

// The first JSON value of the input, which must be an object; whatever follows it is not read.
Result<Object> Decode(std::istream& reader);
Result<Object> DecodeStr(std::string_view text);
// Compact, or indented one tab per level; members in ascending key order, number literals as written.
Result<std::string> Byteify(const Object& object, bool pretty);

// A null object reads like an empty one. GetMap's object points into the given one (or is the given one for
// an empty path) and is null on failure.
Result<const Object*> GetMap(const Object* object, const Path& path);
Result<Value> GetInterface(const Object* object, const Path& path);
Result<bool> GetBool(const Object* object, const Path& path);
Result<std::string> GetString(const Object* object, const Path& path);
Result<std::int64_t> GetInt64(const Object* object, const Path& path);

inline Result<const Object*> GetMap(const Object& object, const Path& path) { return GetMap(&object, path); }
inline Result<Value> GetInterface(const Object& object, const Path& path) { return GetInterface(&object, path); }
inline Result<bool> GetBool(const Object& object, const Path& path) { return GetBool(&object, path); }
inline Result<std::string> GetString(const Object& object, const Path& path) { return GetString(&object, path); }
inline Result<std::int64_t> GetInt64(const Object& object, const Path& path) { return GetInt64(&object, path); }

Result<std::int64_t> IfaceToInt64(const Value& value);
Result<bool> IfaceToBool(const Value& value);
Result<std::string> IfaceToString(const Value& value);

}  // namespace bx::support::cloud
