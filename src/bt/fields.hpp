// Reading cells out of a jDocument reply: columns are looked up by columnName in Columns, cells by row
// number in Rows (both counted from 0). Every reader gives an error beside its value and never fails harder.
#pragma once

#include "bt/ezjson.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace bx::bt {

// Value and error; references point into the document (or to a shared empty value on error), so they live
// as long as the document.
template <class T>
using DocField = ezjson::Found<T>;

// Index of the first column whose columnName equals the name exactly; -1 and an error otherwise.
DocField<int> ColNumFromDoc(std::string_view column_name, const boost::json::object& document);

// The row, or an empty array and an error (an out-of-range row is also logged, with the document redacted).
DocField<const boost::json::array&> getRowFromDoc(int row_number, const boost::json::object& document);

// The cell, or the empty string and an error.
DocField<const boost::json::value&> IfaceFromDoc(int row_number, std::string_view column_name,
                                                 const boost::json::object& document);

DocField<std::string> StrFieldFromDoc(int row_number, std::string_view column_name,
                                      const boost::json::object& document);
DocField<const boost::json::object&> MapFieldFromDoc(int row_number, std::string_view column_name,
                                                     const boost::json::object& document);
// A whole JSON number or a text of decimal digits with an optional sign, within 64 bits.
DocField<std::int64_t> IntFieldFromDoc(int row_number, std::string_view column_name,
                                       const boost::json::object& document);

// The number of rows, or -1 and the error when Rows is missing or not an array.
DocField<int> docRowCount(const boost::json::object& document);

}  // namespace bx::bt
