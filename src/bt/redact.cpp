#include "bt/redact.hpp"

#include "support/json_writer.hpp"

#include <boost/beast/core/string.hpp>

#include <array>
#include <vector>

namespace bx::bt {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 6> kSecretMembers = {
    "sessionToken", "SessionToken", "Token", "FileToken", "MetaFileToken", "DataFileToken"};

// In a jDocument a token is a cell, not a member: its column's columnName names it, and every row holds
// it at that column's index.
void RedactTokenCells(json::object& document) {
  const json::value* columns = document.if_contains("Columns");
  json::value* rows = document.if_contains("Rows");
  if (!columns || !columns->is_array() || !rows || !rows->is_array()) return;
  std::vector<std::size_t> secret_columns;
  const json::array& descriptors = columns->get_array();
  for (std::size_t index = 0; index < descriptors.size(); ++index) {
    const json::object* column = descriptors[index].if_object();
    if (!column) continue;
    const json::value* name = column->if_contains("columnName");
    if (name && name->is_string() && IsSecretMember(name->get_string())) secret_columns.push_back(index);
  }
  if (secret_columns.empty()) return;
  for (json::value& row : rows->get_array()) {
    json::array* cells = row.if_array();
    if (!cells) continue;
    for (std::size_t index : secret_columns)
      if (index < cells->size()) (*cells)[index] = kRedacted;
  }
}

void Redact(json::value& value) {
  if (json::object* object = value.if_object()) {
    RedactTokenCells(*object);
    for (auto& member : *object) {
      if (IsSecretMember(member.key()))
        member.value() = kRedacted;
      else
        Redact(member.value());
    }
  } else if (json::array* array = value.if_array()) {
    for (auto& element : *array) Redact(element);
  }
}

}  // namespace

bool IsSecretMember(std::string_view key) {
  for (std::string_view secret : kSecretMembers)
    if (boost::beast::iequals(key, secret)) return true;
  return false;
}

std::string RedactedJson(const json::value& value) {
  json::value copy = value;
  Redact(copy);
  return support::WriteJson(copy);
}

std::string RedactedJson(const json::object& object) {
  json::value copy = object;
  Redact(copy);
  return support::WriteJson(copy);
}

std::string RedactedJson(const json::object& object, const support::JsonStyle& style) {
  json::value copy = object;
  Redact(copy);
  return support::WriteJson(copy, style);
}

}  // namespace bx::bt
