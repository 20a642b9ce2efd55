#include "bt/redact.hpp"

#include "support/json_writer.hpp"

#include <array>

namespace bx::bt {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 6> kSecretMembers = {
    "sessionToken", "SessionToken", "Token", "FileToken", "MetaFileToken", "DataFileToken"};

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    unsigned char x = static_cast<unsigned char>(a[k]), y = static_cast<unsigned char>(b[k]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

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
    if (EqualNoCase(key, secret)) return true;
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
