/*
 * Reads cells out of a document that keeps its column descriptions in "Columns" and its cells in
 * "Rows", an array of arrays. IfaceFromDoc joins the two: ColNumFromDoc turns a column name into a
 * position, getRowFromDoc finds the row, and the position picks the cell. The typed readers build
 * on it and convert or check that cell. References in the results point into the document, or to
 * static empty values on failure, so the document must outlive them.
 */
#include "bt/fields.hpp"

#include "bt/redact.hpp"
#include "support/log.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace bx::bt {

namespace json = boost::json;
using support::StdLog;

namespace {

// A string rather than a null, so the placeholder cell is an empty text. It is static because
// results refer to it after the call.
const json::value& EmptyCell() {
  static const json::value empty = json::string();
  return empty;
}

const json::array& EmptyRow() {
  static const json::array empty;
  return empty;
}

const json::object& EmptyObject() {
  static const json::object empty;
  return empty;
}

std::string OutOfRange(long long index, std::size_t length) {
  return "index " + std::to_string(index) + " out of range for length " + std::to_string(length);
}

DocField<std::int64_t> IntegerError() { return {0, "value is not an integer."}; }

DocField<std::int64_t> FromDouble(double number) {
  // 2^63 is exact as a double; everything below it in magnitude converts without overflow.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // The lower bound is allowed because -2^63 fits in 64 signed bits, while 2^63 does not. 3.0
  // passes; 3.5 and 1e19 are errors, as converting an out-of-range double is undefined.
  if (!std::isfinite(number) || number != std::trunc(number) || number >= kTwoTo63 || number < -kTwoTo63)
    return IntegerError();
  return {static_cast<std::int64_t>(number), std::nullopt};
}

// Takes one optional sign and then digits up to the end of the text. "+5" gives 5 and "-7" gives
// -7, while "", "-", "+-5", " 5" and "12a" are errors.
DocField<std::int64_t> FromDigits(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return IntegerError();
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return IntegerError();
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    // The negative side reaches one further than the positive, so "-9223372036854775808" is
    // accepted while the same digits without the sign are not.
    if (magnitude > kMaxPositive + 1) return IntegerError();
    // Subtracting in unsigned arithmetic wraps instead of overflowing: a magnitude of 5 becomes
    // 2^64 - 5, which converts to -5. Negating a signed value would overflow for a magnitude of
    // 2^63.
    return {static_cast<std::int64_t>(0 - magnitude), std::nullopt};
  }
  if (magnitude > kMaxPositive) return IntegerError();
  return {static_cast<std::int64_t>(magnitude), std::nullopt};
}

}  // namespace

// Searches from the front, so the first of two equal names wins. A malformed column before the
// match ends the search with an error, while one after it goes unnoticed. The name is compared
// whole and exactly, not split as a path.
DocField<int> ColNumFromDoc(std::string_view column_name, const json::object& document) {
  auto columns = ezjson::KnownArray(document, "Columns");
  if (!columns.ok()) return {-1, columns.error};
  for (std::size_t index = 0; index < columns.value.size(); ++index) {
    const json::object* column = columns.value[index].if_object();
    if (!column) return {-1, "invalid column object"};
    auto name = ezjson::KnownString(*column, "columnName");
    if (!name.ok()) return {-1, name.error};
    if (name.value == column_name) return {static_cast<int>(index), std::nullopt};
  }
  return {-1, "Not Found"};
}

DocField<const json::array&> getRowFromDoc(int row_number, const json::object& document) {
  auto rows = ezjson::KnownArray(document, "Rows");
  if (!rows.ok()) return {EmptyRow(), rows.error};
  // The index counts from 0, so with three rows 2 is the last valid number and 3 gives "index 3
  // out of range for length 3".
  if (row_number < 0 || static_cast<std::size_t>(row_number) >= rows.value.size()) {
    std::string description = OutOfRange(row_number, rows.value.size());
    // The document's text goes into both the log line and the returned error, so it is redacted
    // once here for both.
    std::string text = RedactedJson(document);
    StdLog().Println("GetRowFromDoc", description, "l42pxrbexv", text);
    return {EmptyRow(), description + " l42pxrbexv " + text};
  }
  const json::array* row = rows.value[row_number].if_array();
  if (!row) return {EmptyRow(), "A row must be an array"};
  return {*row, std::nullopt};
}

// The column is looked up first, so when both the column and the row are wrong the caller gets the
// column's error.
DocField<const json::value&> IfaceFromDoc(int row_number, std::string_view column_name,
                                          const json::object& document) {
  auto column = ColNumFromDoc(column_name, document);
  if (!column.ok()) return {EmptyCell(), column.error};
  auto row = getRowFromDoc(row_number, document);
  if (!row.ok()) return {EmptyCell(), row.error};
  // A row may hold fewer cells than there are columns. With four columns and a row of two, the
  // third column has position 2 and ends here. The cast is sound because a successful lookup gives
  // no negative position.
  if (static_cast<std::size_t>(column.value) >= row.value.size()) {
    std::string description = OutOfRange(column.value, row.value.size());
    StdLog().Println("IfaceFromDoc", description, "bk7pcjlgoo");
    return {EmptyCell(), description + " bk7pcjlgoo"};
  }
  return {row.value[column.value], std::nullopt};
}

DocField<std::string> StrFieldFromDoc(int row_number, std::string_view column_name, const json::object& document) {
  auto cell = IfaceFromDoc(row_number, column_name, document);
  if (!cell.ok()) return {std::string(), cell.error};
  const json::string* text = cell.value.if_string();
  if (!text) return {std::string(), "value is not a string."};
  return {std::string(*text), std::nullopt};
}

DocField<const json::object&> MapFieldFromDoc(int row_number, std::string_view column_name,
                                              const json::object& document) {
  auto cell = IfaceFromDoc(row_number, column_name, document);
  if (!cell.ok()) return {EmptyObject(), cell.error};
  const json::object* object = cell.value.if_object();
  if (!object) return {EmptyObject(), "value is not a map."};
  return {*object, std::nullopt};
}

// Accepts a whole number in any JSON number form and also a string of digits. The number 3.0 gives
// 3, but the string "3.0" is an error because FromDigits stops at the point.
DocField<std::int64_t> IntFieldFromDoc(int row_number, std::string_view column_name, const json::object& document) {
  auto cell = IfaceFromDoc(row_number, column_name, document);
  if (!cell.ok()) return {0, cell.error};
  const json::value& value = cell.value;
  if (const std::int64_t* number = value.if_int64()) return {*number, std::nullopt};
  if (const std::uint64_t* number = value.if_uint64()) {
    // Without this test a value above 2^63 - 1 would turn negative in the cast.
    if (*number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return IntegerError();
    return {static_cast<std::int64_t>(*number), std::nullopt};
  }
  if (const double* number = value.if_double()) return FromDouble(*number);
  if (const json::string* text = value.if_string()) return FromDigits(*text);
  return IntegerError();
}

// Gives -1 when "Rows" is missing or not an array, which keeps that apart from a document with 0
// rows. Elements are counted without a check, so getRowFromDoc may still refuse one that is not an
// array.
DocField<int> docRowCount(const json::object& document) {
  auto rows = ezjson::KnownArray(document, "Rows");
  if (!rows.ok()) return {-1, rows.error};
  return {static_cast<int>(rows.value.size()), std::nullopt};
}

}  // namespace bx::bt
