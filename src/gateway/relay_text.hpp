// The relay's two JSON texts written straight from the parser's events, without a tree: the browser's envelope
// with the relay's edits (session token and client address in its params, "o" its only member), and the business
// tier's answer wrapped in the browser's "o" with its SessionToken taken out. Each text is what the project's
// writer gives for the decoded and edited document, tab-indented: keys in ascending byte order, a repeated key
// keeping its last value, numbers in the writer's form, bytes that are not UTF-8 as U+FFFD. Where the decoded
// value would be another value (a number no double holds, an escaped lone surrogate), the literal is kept or the
// character becomes U+FFFD, the rule for raw bytes that are not UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bx::gateway {

struct RequestEdits {
  std::string_view session_token;
  struct Address {
    std::string ip;
    std::string_view forwarding;  // the first X-Forwarded-For
    std::string_view url;         // the Host header
  };
  // None when the client's address is unknown: then only the session token is set, and a params that is not
  // an object is a failure.
  std::optional<Address> address;
};

// A member of the browser's "o" as it is written at that depth in both texts: "\n\t\t\"key\": value".
struct BrowserMember {
  std::string key;
  std::string text;
};

struct RelayText {
  std::string text;
  std::string error;            // the failure's text when source_tag is set
  std::string_view source_tag;  // empty on success
  bool ok() const { return source_tag.empty(); }
};

// What the answer needs of the request.
struct BrowserO {
  bool envelope = false;               // "o" and its "i" were objects
  std::vector<BrowserMember> members;  // the envelope's "o" without "i", in key order
  std::size_t bytes() const;
};

struct RelayRequest : RelayText {
  BrowserO browser;
};

// The document for the business tier; body is the browser's text, changed in place where an escape names a lone
// surrogate. Failures: "315se5zkta" (not a JSON object), "8eqvj6okm1" (params not an object, address unknown).
RelayRequest WriteRelayRequest(std::string& body, const RequestEdits& edits);

struct RelayAnswer : RelayText {
  std::string token;  // the SessionToken taken out, or empty
};

// The answer for the browser, from the business tier's text (changed in place as above). Failures:
// "sz257syxyy" (not a JSON object), "me8gyl24yy" (the request was not an envelope), "e0uxqpx3ty" (a
// CustomObject that is not an object).
RelayAnswer WriteRelayAnswer(std::string& body, const BrowserO& browser);

// Each \u escape of a surrogate without its partner becomes \ufffd; the text keeps its length.
void ReplaceLoneSurrogates(std::string& text);

}  // namespace bx::gateway
