#include "bt/redact.hpp"

#include "support/json_writer.hpp"

#include <boost/beast/core/string.hpp>

#include <array>

namespace bx::bt {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 6> kSecretMembers = {
    "sessionToken", "SessionToken", "Token", "FileToken", "MetaFileToken", "DataFileToken"};

void Redact(json::value& value) {
  if (json::object* object = value.if_object()) {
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

}  // namespace bx::bt
