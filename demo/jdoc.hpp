// The JSON shapes the business tier speaks: reading the parameters of a posted envelope, and building the
// jDocument replies, the application's error object and the envelope around them.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bx::demo {

namespace json = boost::json;

// One posted document request, taken apart.
struct DocRequest {
  json::object o;       // the envelope's "o" without "i": page_id and whatever the browser put there
  json::object params;  // the parameter list's "params"
  std::string document_id;

  // A parameter as text: a string as it stands, anything else (or nothing) as empty.
  std::string Text(std::string_view key) const;
};

// Nothing when the body is not an o/i envelope holding a parameter list.
std::optional<DocRequest> ReadRequest(const json::value& envelope);

struct Column {
  std::string name;
  std::string type = "String";  // "String", "Integer" or "Binary"
  std::string description;      // the column's title; the name when empty
};

// A jDocument of the given columns and rows (each row an array of cells in column order).
json::object Document(const std::vector<Column>& columns, json::array rows = {});

// The error object as the application shows it: a fresh id, the text a user reads and "{}". The page shows
// the text and the id, in the same way as the server's own error objects.
json::object AppError(std::string_view text);

// A reply envelope: the request's "o" (so page_id goes back) with the given "i".
std::string Reply(const DocRequest& request, json::object inner);

// A cell of row `row`, found by its column's name; nullptr when there is none.
const json::value* Cell(const json::object& document, std::string_view column, std::size_t row = 0);

// Random bytes as lower-case hexadecimal: session tokens, file tokens and ids.
std::string RandomHex(std::size_t bytes);
// A random GUID in its 36-character lower-case form (report file tokens must be GUIDs).
std::string RandomGuid();

}  // namespace bx::demo
