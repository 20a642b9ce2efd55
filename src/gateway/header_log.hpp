// The HTTP header log: the headers of the latest answer of a kind, rewritten whole into a small text file in the
// folder of the setting HeaderLogPath. Session cookie values are written as "*REDACTED*".
#pragma once

#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace bx::gateway {

// Every failure is written to the debug log and swallowed. Concurrent calls for one file leave one whole text:
// the text goes to a fresh temporary file in the same folder that is then renamed over the old one.
void LogHttpHeader(const std::string& folder, const boost::beast::http::fields& headers, std::string_view fileName);

// The file's text: title, then one block per header name (first-appearance order) with its values.
std::string HeaderLogText(const boost::beast::http::fields& headers);

// The header names without regard to case, each once, in first-appearance order (views into headers).
std::vector<std::string_view> HeaderNames(const boost::beast::http::fields& headers);

// "content-security-policy" -> "Content-Security-Policy"; a name with bytes outside a token stays as it is.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace bx::gateway
