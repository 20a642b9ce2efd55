/*
 * Takes posted envelopes apart and builds the replies to them, and makes the random ids and tokens
 * used along the way. ReadRequest splits an envelope into its outer object and its parameters;
 * Reply later puts a new "i" into a copy of that outer object, so what the browser sent beside it
 * goes back unchanged. Document and AppError build objects that can serve as that "i", and Cell
 * reads a value back out of the column and row layout that Document writes.
 */
#include "jdoc.hpp"

#include <boost/json/serialize.hpp>
#include <openssl/rand.h>

#include <stdexcept>

namespace bx::demo {

namespace {

std::string Random(std::size_t count) {
  std::string bytes(count, '\0');
  // RAND_bytes returns 1 only on success. Anything else throws, so no token is ever made from the
  // zero-filled buffer.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("no random bytes");
  return bytes;
}

}  // namespace

std::string DocRequest::Text(std::string_view key) const {
  const json::value* v = params.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::optional<DocRequest> ReadRequest(const json::value& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  const json::value* o = envelope.as_object().if_contains("o");
  if (!o || !o->is_object()) return std::nullopt;
  DocRequest request;
  request.o = o->as_object();
  const json::value* i = request.o.if_contains("i");
  if (!i || !i->is_object()) return std::nullopt;
  const json::value* params = i->as_object().if_contains("params");
  if (!params || !params->is_object()) return std::nullopt;
  request.params = params->as_object();
  // `i` and `params` point into request.o, so the parameters have to be copied out before this
  // erase.
  request.o.erase("i");
  // Text looks in request.params, which must be filled by now. A missing or non-string id gives an
  // empty document_id, not a refusal.
  request.document_id = request.Text("requestedDocumentID");
  return request;
}

json::object Document(const std::vector<Column>& columns, json::array rows) {
  json::array descriptors;
  for (const Column& c : columns) {
    descriptors.push_back(json::object{{"T>", "jColumnInfo"},
                                       {"columnDescription", c.description.empty() ? c.name : c.description},
                                       {"columnName", c.name},
                                       {"dataType", c.type},
                                       {"isPrimaryKey", false},
                                       {"columnSortDirection", 0},
                                       {"maxLength", -1},
                                       {"editable", false},
                                       {"displayable", true},
                                       {"required", false},
                                       {"PasswordField", false}});
  }
  // Counted before the rows are moved into the reply below.
  const auto count = static_cast<std::int64_t>(rows.size());
  return json::object{{"T>", "jDocument"}, {"currentPage", 1},  {"totalPages", 1},
                      {"totalRecords", count}, {"Complete", true}, {"Success", true},
                      {"Columns", std::move(descriptors)}, {"Rows", std::move(rows)}};
}

json::object AppError(std::string_view text) {
  // Two random bytes give four digits, so an id looks like bt3f0a.
  return json::object{{"err_id", "bt" + RandomHex(2)}, {"err", text}, {"err_obj", "{}"}};
}

std::string Reply(const DocRequest& request, json::object inner) {
  json::object o = request.o;
  o["i"] = std::move(inner);
  return json::serialize(json::object{{"o", std::move(o)}});
}

// The column's position in "Columns" is also the cell's position in its row: with columns id and
// name, "name" reads cell 1. The first column of that name wins, and a row too short for it gives
// nullptr. The pointer leads into `document` and is good only while that lives unchanged.
const json::value* Cell(const json::object& document, std::string_view column, std::size_t row) {
  const json::value* columns = document.if_contains("Columns");
  const json::value* rows = document.if_contains("Rows");
  if (!columns || !columns->is_array() || !rows || !rows->is_array() || row >= rows->as_array().size())
    return nullptr;
  const json::value& cells = rows->as_array()[row];
  if (!cells.is_array()) return nullptr;
  const json::array& list = columns->as_array();
  for (std::size_t c = 0; c < list.size(); ++c) {
    const json::value* name = list[c].is_object() ? list[c].as_object().if_contains("columnName") : nullptr;
    if (name && name->is_string() && name->as_string() == column)
      return c < cells.as_array().size() ? &cells.as_array()[c] : nullptr;
  }
  return nullptr;
}

std::string RandomHex(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // Unsigned, so that both halves index 0 to 15: byte 0x3f becomes "3f". The text is twice as long
  // as the byte count.
  for (unsigned char b : Random(bytes)) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::string RandomGuid() {
  std::string hex = RandomHex(16);
  hex[12] = '4';  // version 4, variant 10xx: a GUID any parser takes
  // Takes the digit's character code modulo 4: 'a' is 97, which leaves 1 and picks '9'. Positions
  // 12 and 16 open the third and fourth groups of the 8-4-4-4-12 form cut below.
  hex[16] = "89ab"[hex[16] % 4];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace bx::demo
