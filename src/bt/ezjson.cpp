/*
 * Looks up typed values in decoded JSON by path and moves JSON between files, text and objects.
 * Each typed lookup goes through getInterface, which walks the path, and then checks the kind of
 * the value found. FromFile chains ReadFile and Decode. Failures come back in the error member of
 * Found beside a placeholder value, so callers test ok() before relying on the value.
 */
#include "bt/ezjson.hpp"

#include "support/console.hpp"
#include "support/json_writer.hpp"
#include "support/whole_file.hpp"

#include <boost/json/parse.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace bx::bt::ezjson {

namespace {

// Deeper than any settings, report or business-tier document; bounds the parser's work on hostile input.
constexpr unsigned kMaxJsonDepth = 512;

const char* KindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "a number";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "a map";
  }
  return "unknown";
}

// The elements are views into path and last only as long as its characters. "a/b" gives "a" and
// "b", "a//b" gives "a", "" and "b", and an empty path gives one empty element. The result is
// never empty, which getInterface needs for its call of back().
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> elements;
  const std::string_view separator = EzJsonPathSeperator;
  // An empty separator is found at position 0 each time and removes nothing, so the loop below
  // would never end.
  if (separator.empty()) {
    elements.push_back(path);
    return elements;
  }
  while (true) {
    std::size_t at = path.find(separator);
    elements.push_back(path.substr(0, at));
    // Without a further separator, substr has already taken the whole remainder as the last
    // element.
    if (at == std::string_view::npos) return elements;
    path.remove_prefix(at + separator.size());
  }
}

// Found holds a reference for the map and array lookups, so a failed lookup needs an object that
// outlives the call. The static one serves all of them and must stay empty.
const boost::json::object& EmptyObject() {
  static const boost::json::object empty;
  return empty;
}

const boost::json::array& EmptyArray() {
  static const boost::json::array empty;
  return empty;
}

}  // namespace

Found<const boost::json::value*> getInterface(const boost::json::object& object, std::string_view path) {
  const std::vector<std::string_view> elements = SplitPath(path);
  const boost::json::object* current = &object;
  // The loop covers all elements but the last, each of which must be an object to step into. For
  // "locals/get_doc_url" it enters "locals" and leaves "get_doc_url" to the lookup below; a path
  // of one element skips it.
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    const boost::json::value* member = current->if_contains(elements[i]);
    if (!member) return {nullptr, std::string(elements[i]) + " is missing, not a map"};
    if (!member->is_object()) return {nullptr, std::string(elements[i]) + " is " + KindName(*member) + ", not a map"};
    current = &member->get_object();
  }
  const boost::json::value* found = current->if_contains(elements.back());
  if (!found) return {nullptr, std::string(elements.back()) + " not found"};
  // The pointer refers into the caller's object, so changing that object may leave it dangling.
  return {found, std::nullopt};
}

Found<std::string> KnownString(const boost::json::object& object, std::string_view path) {
  auto found = getInterface(object, path);
  if (!found.ok()) return {{}, std::move(found.error)};
  if (!found.value->is_string()) return {{}, "Value is not a string"};
  return {std::string(found.value->get_string()), std::nullopt};
}

Found<bool> KnownBool(const boost::json::object& object, std::string_view path) {
  auto found = getInterface(object, path);
  if (!found.ok()) return {false, std::move(found.error)};
  if (!found.value->is_bool()) return {false, "Value is not a bool"};
  return {found.value->get_bool(), std::nullopt};
}

// Gives a reference into the object rather than a copy, so a large map costs nothing to look up.
Found<const boost::json::object&> KnownMap(const boost::json::object& object, std::string_view path) {
  auto found = getInterface(object, path);
  if (!found.ok()) return {EmptyObject(), std::move(found.error)};
  if (!found.value->is_object()) return {EmptyObject(), "Value is not a map"};
  return {found.value->get_object(), std::nullopt};
}

Found<const boost::json::array&> KnownArray(const boost::json::object& object, std::string_view path) {
  auto found = getInterface(object, path);
  if (!found.ok()) return {EmptyArray(), std::move(found.error)};
  if (!found.value->is_array()) return {EmptyArray(), "Value is not aa array"};
  return {found.value->get_array(), std::nullopt};
}

// Integers are written directly, without passing through a double, so large ones keep all their
// digits. Doubles are rounded first: 2.5 gives "2", 3.5 gives "4" and -0.4 gives "-0", which
// KnownInt64 reads as 0.
std::optional<std::string> RoundedNumberText(const boost::json::value& value) {
  char buffer[512];  // the largest double has 309 digits
  std::to_chars_result result{};
  switch (value.kind()) {
    case boost::json::kind::int64:
      result = std::to_chars(buffer, buffer + sizeof buffer, value.get_int64());
      break;
    case boost::json::kind::uint64:
      result = std::to_chars(buffer, buffer + sizeof buffer, value.get_uint64());
      break;
    case boost::json::kind::double_:
      // nearbyint in the default rounding mode rounds halves to even; fixed notation prints every digit.
      result = std::to_chars(buffer, buffer + sizeof buffer, std::nearbyint(value.get_double()),
                             std::chars_format::fixed, 0);
      break;
    default:
      return std::nullopt;
  }
  return std::string(buffer, result.ptr);
}

// Goes through the decimal text so that integers and doubles share one range check. A string
// holding digits is refused, since RoundedNumberText gives none for it.
Found<std::int64_t> KnownInt64(const boost::json::object& object, std::string_view path) {
  auto found = getInterface(object, path);
  if (!found.ok()) return {0, std::move(found.error)};
  std::optional<std::string> text = RoundedNumberText(*found.value);
  if (!text) return {0, std::string("parsing ") + KindName(*found.value) + ": invalid syntax"};
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), number);
  if (ec == std::errc::result_out_of_range) {
    // On overflow from_chars leaves number untouched, so the limit is chosen here by the sign.
    // 1e19 becomes "10000000000000000000" and gives the largest 64-bit value together with an
    // error.
    number = text->front() == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return {number, "parsing \"" + *text + "\": value out of range"};
  }
  // Catches text that is not all digits, such as the "inf" or "nan" that to_chars writes for a
  // double that is not finite.
  if (ec != std::errc() || end != text->data() + text->size()) {
    return {0, "parsing \"" + *text + "\": invalid syntax"};
  }
  return {number, std::nullopt};
}

// An empty text is a parse error, unlike the text null, which succeeds with an empty object. On
// failure the value is none, so it can be told apart from a decoded {}.
Found<std::optional<boost::json::object>> Decode(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  boost::system::error_code ec;
  // With an error code passed in, malformed text and nesting beyond the limit are reported through
  // it instead of being thrown.
  boost::json::value value = boost::json::parse(text, ec, {}, options);
  if (ec) return {std::nullopt, ec.message()};
  if (value.is_null()) return {boost::json::object{}, std::nullopt};
  if (!value.is_object()) return {std::nullopt, std::string("cannot decode ") + KindName(value) + " into a map"};
  return {std::move(value.get_object()), std::nullopt};
}

Found<std::string> ReadFile(const std::string& path) {
  support::WholeFile file = support::ReadWholeFile(path, kMaxJsonFileBytes);
  if (!file.error) return {std::move(file.bytes), std::nullopt};
  // An error of any kind other than open is reported as a failed read.
  const char* step = file.error->kind == support::WholeFileError::Kind::open ? "open " : "read ";
  return {{}, step + path + ": " + file.error->Reason()};
}

// Starts with no value and no error, then takes over either Decode's result or the read error.
// Both kinds of failure therefore reach the one print below, and the caller still gets the error.
Found<std::optional<boost::json::object>> FromFile(const std::string& path) {
  Found<std::optional<boost::json::object>> result;
  auto content = ReadFile(path);
  if (content.ok()) {
    result = Decode(content.value);
  } else {
    result.error = std::move(content.error);
  }
  // Through the console's queue: a handler may read the file, and must not wait for the console.
  if (result.error) support::ConsolePrint(*result.error);
  return result;
}

// The error is none on every return; an exception thrown while writing would pass through to the
// caller.
Found<std::string> Byteify(const boost::json::object& object, bool pretty) {
  // The project's writer has no failure: numbers that JSON cannot hold are written as null. Its default
  // indent is one tab.
  support::JsonStyle style;
  style.indent = pretty;
  return {support::WriteJson(object, style), std::nullopt};
}

Found<std::string> ToJStr(const boost::json::object& object) { return Byteify(object, false); }

}  // namespace bx::bt::ezjson
