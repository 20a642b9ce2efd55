// The SAML login request (route /samlreq): a login state blob from the business tier is checked, sealed into
// the RelayState, and the browser is sent to its identity provider with an unsigned AuthnRequest by the
// HTTP-Redirect binding.
#pragma once

#include "http/message.hpp"
#include "signon/saml_urls.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace bx::signon {

struct AuthnRequestFields {
  std::string ID;  // AuthnRequestId of the login state
  std::chrono::system_clock::time_point IssueInstant;
  std::string Destination;                  // the SSO URL's text
  std::string AssertionConsumerServiceURL;  // the ACS URL's text
  std::string Issuer;                       // the service provider entity ID
};

// UTC with exactly three decimals: "2026-12-30T10:00:00.123Z".
std::string SamlInstant(std::chrono::system_clock::time_point when);

// The request's XML, no declaration and no indentation; none when libxml2 cannot build or write it.
std::optional<std::string> MakeAuthnRequest(const AuthnRequestFields& fields);

// The SSO URL with its own query kept, then SAMLRequest (raw DEFLATE, standard Base64, query-escaped) and
// RelayState as given; none when the request cannot be compressed or the URL cannot take the query.
std::optional<std::string> SamlRedirectUrl(const SamlUrl& ssoUrl, std::string_view authnRequest,
                                           std::string_view relayState);

// The error object of a refused login: the code as source tag, the message as cause, the path as detail.
void sendSamlRequestError(http::Response& resp, const http::Request& req, std::string_view code,
                          std::string_view message);

boost::asio::awaitable<void> SamlInitiate(http::Request& req, http::Response& resp);

}  // namespace bx::signon
