// The SAML assertion consumer (/samlacs): the posted response is validated against the provider of the
// RelayState's login, each assertion is used once, and the verified identity goes to the business tier as
// "SAMLLoginResult" before the browser is sent to the start page.
#pragma once

#include "http/message.hpp"
#include "http/router.hpp"
#include "signon/saml_validation.hpp"
#include "signon/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bx::signon {

// The whole form; a response with thousands of attribute values stays well below it.
inline constexpr std::uint64_t kSamlAcsBodyLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kSamlResponseLimit = 2 * 1024 * 1024;  // after form decoding
inline constexpr std::size_t kSamlRelayStateLimit = 256 * 1024;
// The business tier's acknowledgement is a small envelope; a larger answer fails as not JSON.
inline constexpr std::size_t kSamlLoginResultAnswerLimit = 1024 * 1024;

// Steps 1 to 3 answer before any body is read, and a body that is too large gets the handler's own code.
inline const http::RouteOptions kSamlAcsRouteOptions{.stream_body = true};

struct SamlAcsFailure {
  std::string_view code;
  std::string_view message;
};

// The identity sent to the business tier.
struct samlValidatedResult {
  std::string state;
  std::string providerPk;
  std::string inResponseTo;
  std::string nameID;
  std::vector<samlAttributeStatementResult> attributeStatements;
};

// What steps 25 to 31 compare against: texts as written out after URL parsing.
struct SamlAssertionChecks {
  bool requireSignedAssertions = false;
  std::string_view entityId;
  std::string_view acsUrl;
  std::string_view authnRequestId;
  std::string_view idpEntityId;
  SamlClock::time_point now;
};

// Steps 25 to 31 on the validated tree; on success the result's inResponseTo, nameID and attribute
// statements are filled in, and usableUntil (when given) gets the first moment at which the assertion could
// pass no more: the earliest of both NotOnOrAfter and the age limit, plus the skew.
std::optional<SamlAcsFailure> CheckSamlAssertion(const ValidatedSamlResponse& validated,
                                                 const SamlAssertionChecks& checks, samlValidatedResult& result,
                                                 SamlClock::time_point* usableUntil = nullptr);

// Compact JSON with the members in the record's order; optional members left out when empty.
std::string WriteSamlValidatedResult(const samlValidatedResult& result);

// Sends the result as "SAMLLoginResult"; the error texts are never shown or logged.
boost::asio::awaitable<std::optional<std::string>> postSamlValidatedResult(const SignonState& state,
                                                                          const samlValidatedResult& result);

// The error object with the code as source tag, the message as cause and the request path as detail.
void sendSamlAcsError(http::Response& resp, const http::Request& req, std::string_view code,
                      std::string_view message);

// Route /samlacs.
boost::asio::awaitable<void> SamlResponse(http::Request& req, http::Response& resp);

}  // namespace bx::signon
