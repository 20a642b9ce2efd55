// Typed values out of decoded JSON objects by a slash-separated path such as "locals/get_doc_url",
// with JSON files read and written. Keeps no state; callers must not change an object while another
// task reads it.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bx::bt::ezjson {

// Process-wide, set before any lookup runs. An empty separator leaves the path as one element.
inline std::string EzJsonPathSeperator = "/";

// A result and its error; the error is none on success. With a reference T the value refers into the
// object looked up (or to a shared empty container on error), so it lives as long as that object.
template <class T>
struct Found {
  T value;
  std::optional<std::string> error;
  bool ok() const { return !error.has_value(); }
};

// The raw value at the path (which may be a JSON null), or nullptr and an error.
Found<const boost::json::value*> getInterface(const boost::json::object& object, std::string_view path);

Found<std::string> KnownString(const boost::json::object& object, std::string_view path);
Found<bool> KnownBool(const boost::json::object& object, std::string_view path);
Found<const boost::json::object&> KnownMap(const boost::json::object& object, std::string_view path);
Found<const boost::json::array&> KnownArray(const boost::json::object& object, std::string_view path);
// Rounded to the nearest whole number, halves to even; out of range gives the nearest 64-bit limit and an error.
Found<std::int64_t> KnownInt64(const boost::json::object& object, std::string_view path);

// A JSON number rounded to no decimals (halves to even) in decimal digits, whatever its size; none when the
// value is not a number. KnownInt64 parses this text.
std::optional<std::string> RoundedNumberText(const boost::json::value& value);

// A JSON file read whole: the largest JSON document the gateway takes elsewhere is a 16 MiB relay body, and
// a settings file is a few hundred bytes.
inline constexpr std::size_t kMaxJsonFileBytes = 16 * 1024 * 1024;

// A whole file of at most kMaxJsonFileBytes; the error names the path and the system's reason (or the cap),
// never the content.
Found<std::string> ReadFile(const std::string& path);
// Text decoded as one JSON object (trailing text is an error). A JSON null decodes as an empty object.
Found<std::optional<boost::json::object>> Decode(std::string_view text);
// A file decoded as by Decode; the error's text is also printed to standard output, with no line end.
Found<std::optional<boost::json::object>> FromFile(const std::string& path);

// The object as JSON: with pretty, one tab per level and no line prefix; otherwise compact. Keys sorted.
Found<std::string> Byteify(const boost::json::object& object, bool pretty);
Found<std::string> ToJStr(const boost::json::object& object);

}  // namespace bx::bt::ezjson
