// The one way a document becomes text for a log line or an error text: compact JSON in which the values of
// members that carry session or file tokens are replaced, at any depth, so no token reaches a log.
#pragma once

#include "support/json_writer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace bx::bt {

inline constexpr std::string_view kRedacted = "*REDACTED*";

// True for the members whose values are never logged (sessionToken, SessionToken, Token, FileToken,
// MetaFileToken, DataFileToken). Case does not count, so a differently cased echo cannot slip through.
bool IsSecretMember(std::string_view key);

// Compact JSON text of the value with every secret member's value written as "*REDACTED*", and likewise
// every cell of a jDocument (an object with Columns and Rows) whose column's columnName is such a name.
std::string RedactedJson(const boost::json::value& value);
std::string RedactedJson(const boost::json::object& object);
// The same redaction in another layout, such as indented for a debug line.
std::string RedactedJson(const boost::json::object& object, const support::JsonStyle& style);

}  // namespace bx::bt
