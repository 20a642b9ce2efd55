// The HTTP header log: the headers of the latest answer of a kind, rewritten whole into a small text file in the
// folder of the setting HeaderLogPath. Session cookie values are written as "*REDACTED*".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace bx::gateway {

// Every failure is written to the debug log and swallowed. The text is made from headers before the first
// suspension; the folder and file work runs on the blocking-work pool, and the call returns when it is done.
// Concurrent calls for one file leave one whole text: the text goes to a fresh temporary file in the same
// folder that is then renamed over the old one.
boost::asio::awaitable<void> LogHttpHeader(std::string folder, const boost::beast::http::fields& headers,
                                           std::string fileName);

// The file's text: title, then one block per header name (first-appearance order) with its values.
std::string HeaderLogText(const boost::beast::http::fields& headers);

// The header names without regard to case, each once, in first-appearance order (views into headers).
std::vector<std::string_view> HeaderNames(const boost::beast::http::fields& headers);

// "content-security-policy" -> "Content-Security-Policy"; a name with bytes outside a token stays as it is.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace bx::gateway
